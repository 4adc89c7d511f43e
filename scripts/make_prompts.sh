#!/usr/bin/env bash
# Regenerates the prompt files under share/au (the tree installed as /usr/au).
#
# Every file is raw 8 kHz G.711 mu-law, one byte per sample, no header. The ".au" files are
# the language-neutral ones; NAME.en_US and NAME.zh_CN are the English and Mandarin variants.
# Needs espeak-ng and sox (Debian packages espeak-ng, sox); run as root it installs them.
# The generated files are kept in the repository, so a build needs neither tool.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/share/au}

"$top/scripts/setup.sh" espeak-ng sox

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pad_frames FILE: mu-law silence (0xFF) up to a whole number of 80-byte frames. The daemon
# fills a short last frame with zero bytes, and a zero mu-law byte is a full-scale click.
pad_frames() {
  local size pad
  size=$(stat -c %s "$1")
  pad=$(( (80 - size % 80) % 80 ))
  [ "$pad" -gt 0 ] && head -c "$pad" /dev/zero | tr '\0' '\377' >> "$1"
  return 0
}

# to_mulaw IN.wav OUT: 8 kHz mono, trimmed of leading/trailing silence, cut at 2.5 s,
# headerless mu-law bytes.
to_mulaw() {
  sox -V1 "$1" -r 8000 -c 1 "$work/trim.wav" silence 1 0.02 0.5% reverse silence 1 0.02 0.5% \
    reverse norm -3 trim 0 2.5
  sox -V1 "$work/trim.wav" -t raw -e mu-law -b 8 -r 8000 -c 1 "$2"
  pad_frames "$2"
}

# say VOICE TEXT OUT (Mandarin a little faster so every prompt stays under two seconds)
say() {
  local speed=165
  [ "$1" = cmn ] && speed=175
  espeak-ng -v "$1" -s "$speed" -w "$work/say.wav" "$2"
  to_mulaw "$work/say.wav" "$3"
}

# speak NAME ENGLISH MANDARIN: NAME.en_US, NAME.zh_CN, and NAME.au (the English one)
speak() {
  say en-us "$2" "$1.en_US"
  cp "$1.en_US" "$1.au"
  say cmn "$3" "$1.zh_CN"
}

# The spoken prompts: file name, English text, Mandarin text.
prompts=(
  "enter|Please enter the number.|请输入号码"
  "passwd|Please enter the password.|请输入密码"
  "wrong_pw|Wrong password.|密码错误"
  "login_fail|The line is not registered.|线路未注册"
)
digits_en=(zero one two three four five six seven eight nine)
digits_zh=(零 一 二 三 四 五 六 七 八 九)

mkdir -p "$out/digit"
for row in "${prompts[@]}"; do
  IFS='|' read -r name en zh <<<"$row"
  speak "$out/$name" "$en" "$zh"
done
for d in 0 1 2 3 4 5 6 7 8 9; do
  speak "$out/digit/$d" "${digits_en[$d]}" "${digits_zh[$d]}"
done
speak "$out/digit/dot" "dot" "点"

# Hold music: a short four-note phrase, the same for every language (no language variants,
# so the daemon falls back to music.au whatever "LANG" says).
notes=(523.25 659.25 783.99 659.25)
parts=()
for i in "${!notes[@]}"; do
  sox -V1 -n -r 8000 -c 1 "$work/n$i.wav" synth 0.4 pluck "${notes[$i]}" fade 0 0.4 0.1 vol 0.5
  parts+=("$work/n$i.wav")
done
sox -V1 "${parts[@]}" -t raw -e mu-law -b 8 -r 8000 -c 1 "$out/music.au"
pad_frames "$out/music.au"

find "$out" -maxdepth 2 -type f -name '*.au' -exec stat -c %s {} + |
  awk '{ total += $1 } END { print "prompt bytes:", total }'
