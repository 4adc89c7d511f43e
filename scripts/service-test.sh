#!/usr/bin/env bash
# Checks the service files of an unpacked installation: scripts/service-test.sh INSTALL_ROOT
# (a tree holding usr/sbin/ata, usr/bin/ata-linesim, ... as the packages lay them out; made by
# scripts/package-test.sh). The systemd unit goes through `systemd-analyze verify` where
# systemd is present; the init script starts, stops and watches the installed daemon on a
# simulated board under a temporary root.
set -euo pipefail
inst=$(cd "$1" && pwd)
unit=$inst/usr/lib/systemd/system/ata.service
init=$inst/etc/init.d/ata

work=$(mktemp -d /tmp/ata-svc.XXXXXX)
board_pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$board_pid" ]; then
    kill "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
  fi
  # The supervisor first, so that it does not start the daemon again.
  if [ -f "$work/ata.supervisor.pid" ]; then kill -KILL "$(cat "$work/ata.supervisor.pid")" 2>/dev/null || true; fi
  if [ -f "$work/ata.pid" ]; then kill -KILL "$(cat "$work/ata.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL $*" >&2
  exit 1
}

# ---- the systemd unit --------------------------------------------------------------------------
echo "== systemd unit"
value() { sed -n "s/^$1=//p" "$unit" | tail -1; }
seconds() { local v=${1%s}; echo "${v:-0}"; }
restart_sec=$(seconds "$(value RestartSec)")
interval=$(seconds "$(value StartLimitIntervalSec)")
burst=$(value StartLimitBurst)
[ "$(value Restart)" = on-failure ] || fail "ata.service: Restart is not on-failure"
[ "$(value LimitCORE)" = 0 ] || fail "ata.service: LimitCORE is not 0 (a core dump would hold the passwords)"
# A failing daemon is retried every RestartSec; the start limit must not end that (it would
# leave the gateway without its line daemon), so it must take longer than the interval.
[ "$restart_sec" -ge 2 ] || fail "ata.service: RestartSec $restart_sec s is shorter than a DSP reload"
[ $((burst * restart_sec)) -gt "$interval" ] ||
  fail "ata.service: $burst restarts $restart_sec s apart fit in StartLimitIntervalSec=$interval: a failing daemon would stay down"

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify wants ExecStart to exist: check a copy that names the unpacked daemon.
  mkdir -p "$work/units"
  sed "s#^ExecStart=/usr/sbin/ata#ExecStart=$inst/usr/sbin/ata#" "$unit" >"$work/units/ata.service"
  # It reports unknown keys and bad values on its output but still exits 0: any output fails.
  if ! systemd-analyze verify "$work/units/ata.service" >"$work/verify.log" 2>&1 ||
    [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify ata.service"
  fi
  echo "systemd-analyze verify: clean"
else
  echo "SKIP systemd-analyze verify (no systemd on this machine)"
fi

# After status 255 the stop command reloads both DSP groups; after anything else it does not.
# The device's /usr/bin/reload_dsp is replaced by the stand-in recording its calls.
stop_post=$(value ExecStopPost)
stop_post=${stop_post//\/usr\/bin\/reload_dsp/$inst/usr/libexec/ata-sim/reload_dsp --root $work/post}
mkdir -p "$work/post/tmp"
# systemd splits the command line with shell-like quoting: the same split here.
eval "set -- $stop_post"
for status in 0 1 255; do
  : >"$work/post/tmp/outside_programs.log"
  EXIT_STATUS=$status "$@" || fail "ExecStopPost failed after status $status"
  got=$(grep -c '^reload_dsp' "$work/post/tmp/outside_programs.log" || true)
  want=0
  [ "$status" = 255 ] && want=2
  [ "$got" = "$want" ] || fail "ExecStopPost after status $status: $got reloads, wanted $want"
done
for group in 1 2; do
  grep -qx "reload_dsp $group" "$work/post/tmp/outside_programs.log" ||
    fail "ExecStopPost did not reload group $group"
done
echo "ExecStopPost: both DSP groups reloaded after status 255 only"

# ---- the init script ---------------------------------------------------------------------------
echo "== init script"
pidfile=$work/ata.pid
defaults() {  # defaults ROOT: the init script's settings file for a daemon under ROOT
  cat >"$work/defaults" <<EOF
DAEMON=$inst/usr/sbin/ata
PIDFILE=$pidfile
ATA_OPTS="--root $1 --config $1/etc/ata.conf"
EOF
}
export ATA_DEFAULTS=$work/defaults
run_init() { "$init" "$@" >"$work/init.out" 2>&1; }

# status_is CODE: the status action answers CODE (0 running, 1 dead with pid file, 3 stopped).
status_is() {
  local rc=0
  run_init status || rc=$?
  [ "$rc" = "$1" ] || { cat "$work/init.out" >&2; fail "status answered $rc, wanted $1"; }
}

# Without a board the daemon finds no /dev/gpio and exits 255 at once: start says so.
mkdir -p "$work/empty"
defaults "$work/empty"
run_init start && fail "start reported success for a daemon that exits at once"
grep -q 'failed to start' "$work/init.out" || fail "start: no failure message"
[ -e "$pidfile" ] && fail "start left a pid file for a daemon that did not run"
status_is 3

# A simulated board without its own daemon: the init script starts the installed one on it.
board=$work/board
mkfifo "$work/console"
"$inst/usr/bin/ata-linesim" --root "$board" --script - <"$work/console" >"$work/board.log" 2>&1 &
board_pid=$!
exec 3>"$work/console"
echo "daemon stop" >&3
# The board is up once its daemon has logged in the line sockets; then it is stopped.
deadline=$((SECONDS + 30))
until grep -q '^> daemon stop' "$work/board.log" && [ -S "$board/tmp/.linesim" ] &&
  grep -q 'daemon exited\|daemon stopped\|daemon killed' "$work/board.log"; do
  [ $SECONDS -lt $deadline ] || { cat "$work/board.log" >&2; fail "the simulated board did not come up"; }
  sleep 0.1
done
defaults "$board"

run_init start || { cat "$work/init.out" >&2; fail "start"; }
pid=$(cat "$pidfile")
[ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$inst/usr/sbin/ata")" ] ||
  fail "the pid file does not name the daemon"
status_is 0
run_init start || fail "a second start failed"
grep -q 'already running' "$work/init.out" || fail "a second start did not see the running daemon"
[ "$(cat "$pidfile")" = "$pid" ] || fail "a second start changed the pid file"

# The daemon it started serves the board: the agent logs every line in.
cfg=("$inst/usr/bin/ata-cfg" --root "$board")
wait_login() {
  local deadline=$((SECONDS + 20))
  "${cfg[@]}" unset STATUS_LINE0 >/dev/null 2>&1 || true
  echo "agent all SVRD" >&3
  until [ "$("${cfg[@]}" get STATUS_LINE0 2>/dev/null)" = LOGIN ]; do
    [ $SECONDS -lt $deadline ] || fail "the daemon started by the init script did not log in"
    sleep 0.1
  done
}
wait_login

# Like the unit (Restart=on-failure), the script starts a daemon that crashed again.
kill -KILL "$pid"
deadline=$((SECONDS + 30))
until new=$(cat "$pidfile" 2>/dev/null) && [ "$new" != "$pid" ] && kill -0 "$new" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || fail "a daemon killed by SIGKILL was not started again"
  sleep 0.2
done
status_is 0
wait_login
pid=$new
echo "init script: a crashed daemon is started again"

run_init restart || { cat "$work/init.out" >&2; fail "restart"; }
new=$(cat "$pidfile")
[ "$new" != "$pid" ] || fail "restart kept the old daemon"
kill -0 "$pid" 2>/dev/null && fail "restart left the old daemon running"
status_is 0
wait_login

# A daemon that died leaves its pid file: status tells, stop cleans up.
kill -KILL "$new"
while kill -0 "$new" 2>/dev/null; do sleep 0.1; done
status_is 1
run_init stop || fail "stop after the daemon died"
[ -e "$pidfile" ] && fail "stop left the pid file"
status_is 3

run_init start || fail "start after stop"
pid=$(cat "$pidfile")
run_init stop || fail "stop"
kill -0 "$pid" 2>/dev/null && fail "stop left the daemon running"
[ -e "$pidfile" ] && fail "stop left the pid file"
status_is 3
run_init stop || fail "stop of a stopped daemon is not success"
# What ends the daemon decides whether it is started again; status 255 reloads both DSP
# groups first. A stand-in daemon (a copy of the shell, so that the pid file names it) ends
# with a chosen status after 2 s.
cp "$(readlink -f /bin/sh)" "$work/stand-in"
# shellcheck disable=SC2016 # $1 is the stand-in's own argument
printf '#!/bin/sh\necho "reload $1" >>"%s"\n' "$work/reloads" >"$work/reload"
chmod +x "$work/reload"
for status in 255 1 0 2; do
  : >"$work/runs"
  : >"$work/reloads"
  printf 'echo run >>"%s"\nsleep 2\nexit %s\n' "$work/runs" "$status" >"$work/stand-in.sh"
  printf 'DAEMON=%s\nPIDFILE=%s\nATA_OPTS=%s\nRESTART_SEC=1\nRELOAD_DSP=%s\n' \
    "$work/stand-in" "$pidfile" "$work/stand-in.sh" "$work/reload" >"$work/defaults"
  run_init start || { cat "$work/init.out" >&2; fail "start of the stand-in ending with $status"; }
  sleep 4  # ends 2 s after it started, started again 1 s later when it is to be
  runs=$(wc -l <"$work/runs")
  reloads=$(head -2 "$work/reloads" | tr '\n' ' ')
  case $status in
    255 | 1) [ "$runs" -ge 2 ] || fail "a daemon ending with status $status was not started again" ;;
    *) [ "$runs" = 1 ] || fail "a daemon ending with status $status was started again ($runs runs)" ;;
  esac
  want=
  [ "$status" = 255 ] && want="reload 1 reload 2 "
  [ "$reloads" = "$want" ] || fail "after status $status the DSP reloads were '$reloads', wanted '$want'"
  run_init stop || fail "stop of the stand-in"
  [ -e "$pidfile" ] && fail "stop left the pid file (status $status)"
  [ -e "$work/ata.supervisor.pid" ] && fail "stop left the supervisor's pid file (status $status)"
  runs=$(wc -l <"$work/runs")
  sleep 2
  [ "$(wc -l <"$work/runs")" = "$runs" ] || fail "the stand-in was started after stop (status $status)"
done
echo "init script: restarted after statuses 1 and 255 (DSPs reloaded), not after 0 and 2"

rc=0
run_init bogus || rc=$?
[ "$rc" = 2 ] || fail "an unknown action exits $rc, not 2"
echo "init script: start, stop, restart and status ok"

echo "quit" >&3
exec 3>&-
wait "$board_pid" || true
board_pid=
echo "service test passed"
