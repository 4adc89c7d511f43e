// The console's line commands: the exchange rings, the far end answers and hangs up, the party
// presses keys, the DSP hears tones, the cable comes and goes.
#include "console_line.h"

#include <cctype>

#include "console_words.h"
#include "national_tone_audio.h"
#include "tone_band_detector.h"

namespace sim {

using namespace cmdline;  // the words of a command line

// The handlers turn words into one call on board_, which holds the state of the lines; nothing is
// kept here between commands. Options are gathered in a local ring_spec, key_options or line_tone
// first, so a bad word late in the command leaves the line as it was.
std::span<const console::command> line_commands() {
    // The span returned refers to this array, so it has to outlive the call.
    static constexpr console::command part[] = {
        {"ring",
         "LINE [cid NUMBER [NAME]] [sdmf|mdmf|bell|etsi|etsi-dtas|etsi-rpas|dtmf] [early] "
         "[cadence CC] [bursts N] | LINE cidwav FILE [before|after] | LINE stop",
         "a call rings on the line (caller ID after the first ring, or before it with early; "
         "NUMBER private or unavailable: the exchange withholds it and says why); "
         "bell, etsi, etsi-dtas, etsi-rpas, dtmf: the exchange sends the caller ID as line audio "
         "in that standard, with its alerts and timing; cidwav: a recorded caller-ID signal "
         "before the first ring after a polarity reversal (before, the default) or in the first "
         "silence (after); stop: the caller gives up",
         &console::cmd_ring},
        {"far",
         "LINE answer | hangup [reversal|busy|both|open] | busy | reverse | auto DIGITS [MS] | "
         "auto off",
         "the far-end party: answers, hangs up (busy = hang-up with busy tone), reverses the "
         "polarity, "
         "answers by itself MS after the DIGITS-th digit dialled",
         &console::cmd_far},
        {"keys", "LINE KEYS [twice|voip] | LINE wav FILE [repeat MS]",
         "the party on the PSTN line presses keys (0-9 * # A-D); twice: the DSP reports each "
         "twice; voip: the VoIP caller presses them instead, and the DSP reports them only "
         "while it detects keys from the network side; wav: the DSP's DTMF receiver hears the "
         "file and reports each key, again every MS (100, 0: once) while its tone lasts",
         &console::cmd_keys},
        {"tone",
         "LINE busy [CC] | congestion CC | steady | silence | cadence ON OFF ... | wav FILE [loop]",
         "what the DSP's tone detector hears on the line (busy: the us cadence; busy CC, "
         "congestion CC: that tone of country CC's national tones, docs/disconnect-tones.md; "
         "wav: the file, 8 kHz or resampled, mono PCM or G.711, once or looped)",
         &console::cmd_tone},
        {"unplug", "LINE|all", "pull the line's cable (no loop current, no ringing)",
         &console::cmd_unplug},
        {"plug", "LINE|all", "plug the line's cable back in", &console::cmd_plug},
        {"teack", "LINE on|off",
         "the telephone on the line answers the call-waiting alert with its acknowledgement key "
         "(on, the default) or stays silent (off)",
         &console::cmd_teack},
    };
    return part;
}

// Reads the options from left to right into one ring_spec, then starts the ring, either with the
// caller ID built from the words or with a recorded signal. Words that change the caller ID must
// follow cid, since there is nothing to change before it.
console::result console::cmd_ring(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    if (w.size() < 2 || !parse_line(w[1], &line))
        return bad("ring needs a line 0-7: ring LINE [cid NUMBER [NAME]]");
    // Only as the sole word after the line: "ring 2 stop" ends the ring, while "ring 2 early stop"
    // goes to the loop below and is refused.
    if (w.size() == 3 && w[2] == "stop") {
        board_.stop_ring(line);
        return result::ok;
    }
    ring_spec calling;
    static const std::pair<const char *, cid_standard> standards[] = {
        {"bell", cid_standard::bell},           {"etsi", cid_standard::etsi},
        {"etsi-dtas", cid_standard::etsi_dtas}, {"etsi-rpas", cid_standard::etsi_rpas},
        {"dtmf", cid_standard::dtmf},
    };
    // Gives a pointer into the static table, or null for a word that is no standard. It serves
    // twice: to set the standard, and to tell a standard from a caller's name.
    auto standard_of = [&](const std::string &k) -> const cid_standard * {
        for (const auto &s : standards)
            if (k == s.first) return &s.second;
        return nullptr;
    };
    std::string wav;
    bool wav_before = true;
    // An option that takes a value moves i on to it with ++i, so the loop's own step then lands on
    // the next option. k still refers to the option word itself.
    for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string &k = w[i];
        if (k == "cid") {
            if (i + 1 >= w.size()) return bad("cid needs a number");
            caller_id c;
            c.number = w[++i];
            // A withheld or unavailable number is kept as a reason in absent with number left
            // empty, so the word "private" is not itself sent as digits.
            if (c.number == "private" || c.number == "unavailable") {
                c.absent = c.number == "private" ? cid_absence::withheld : cid_absence::unavailable;
                c.number.clear();
            } else if (c.number.find_first_not_of("0123456789") != std::string::npos) {
                return bad("caller number '" + c.number +
                           "' is not digits (or private, unavailable)");
            }
            // The name is optional, so the next word is taken as one unless it is an option listed
            // here. "cid 5551234 bell" sets the standard and no name; "cid 5551234 Ann bell" sets
            // both. A name is a single element of w.
            if (i + 1 < w.size() && w[i + 1] != "sdmf" && w[i + 1] != "mdmf" &&
                !standard_of(w[i + 1]) && w[i + 1] != "cadence" && w[i + 1] != "bursts" &&
                w[i + 1] != "early")
                c.name = w[++i];
            // Replaces the whole caller ID: a second cid drops the format, standard and early
            // setting given after the first.
            calling.cid = c;
        } else if (k == "cidwav") {
            if (i + 1 >= w.size()) return bad("cidwav needs a WAV file");
            wav = w[++i];
            // before or after is consumed only when it directly follows the file; otherwise
            // wav_before stays true.
            if (i + 1 < w.size() && (w[i + 1] == "before" || w[i + 1] == "after"))
                wav_before = w[++i] == "before";
        } else if (k == "sdmf" || k == "mdmf") {
            if (!calling.cid) return bad(k + " needs cid first");
            calling.cid->format = k == "sdmf" ? cid_format::sdmf : cid_format::mdmf;
        } else if (const cid_standard *st = standard_of(k)) {
            if (!calling.cid) return bad(k + " needs cid first");
            calling.cid->standard = *st;
        } else if (k == "early") {
            if (!calling.cid) return bad("early needs cid first");
            calling.cid->before_ring = true;
        } else if (k == "cadence") {
            if (i + 1 >= w.size()) return bad("cadence needs a country code");
            auto c = ring_cadence(w[++i]);
            // i already stands on the country code here, so w[i] names the code that was not
            // found.
            if (!c) {
                std::string known;
                for (const auto &n : ring_countries()) known += " " + n;
                return bad("no ring cadence for '" + w[i] + "'; known:" + known);
            }
            calling.pattern = *c;
        } else if (k == "bursts") {
            long n;
            if (i + 1 >= w.size() || !parse_int(w[++i], 1, 1000, &n))
                return bad("bursts needs a count 1-1000");
            calling.max_bursts = static_cast<int>(n);
        } else {
            return bad("ring: unexpected '" + k + "'");
        }
    }
    // Checked once all words are read, because the format and the name come from different words
    // and a later cid may replace both.
    if (calling.cid && calling.cid->format == cid_format::sdmf && !calling.cid->name.empty())
        return bad("SDMF caller ID carries no name");
    // An empty wav means no cidwav was given. The recorded signal takes the place of a built
    // caller ID, hence not both, but calling is still passed on because it carries the cadence and
    // the number of bursts.
    if (!wav.empty()) {
        if (calling.cid) return bad("ring takes cid or cidwav, not both");
        std::string err;
        if (!board_.ring_cid_wav(line, wav, wav_before, calling, &err)) return bad(err);
        return result::ok;
    }
    // The board decides whether the line can ring; this command does not test its state
    // beforehand.
    if (!board_.ring(line, calling))
        return bad(fmt("line %d cannot ring: it is seized or unplugged", line));
    return result::ok;
}

// Each action is matched with its exact word count, so "far 0 busy now" is refused as unknown
// instead of having its extra word ignored.
console::result console::cmd_far(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    if (w.size() < 3 || !parse_line(w[1], &line))
        return bad("far needs a line and an action: far LINE answer|hangup|busy");
    const std::string &a = w[2];
    if (a == "answer" && w.size() == 3) {
        // Only answer asks for a seized line. The other actions go to the board whatever the hook
        // state.
        if (!board_.off_hook(line))
            return bad(fmt("line %d is not seized: nobody to answer", line));
        board_.far_answer(line);
    } else if (a == "hangup" && w.size() <= 4) {
        hangup_mode m = hangup_mode::reversal;
        if (w.size() == 4) {
            if (w[3] == "reversal")
                m = hangup_mode::reversal;
            else if (w[3] == "busy")
                m = hangup_mode::busy;
            else if (w[3] == "both")
                m = hangup_mode::reversal_busy;
            else if (w[3] == "open")
                m = hangup_mode::open;
            else
                return bad("hang-up mode '" + w[3] + "': reversal, busy, both or open");
        }
        board_.far_hangup(line, m);
    } else if (a == "busy" && w.size() == 3) {
        // Short for "hangup busy"; a plain hangup uses the polarity reversal.
        board_.far_hangup(line, hangup_mode::busy);
    } else if (a == "reverse" && w.size() == 3) {
        // Swaps the polarity alone, without a hang-up mode.
        board_.reverse_polarity(line);
    } else if (a == "auto" && w.size() == 4 && w[3] == "off") {
        // A digit count of 0 turns the automatic answer off. This branch must stand before the
        // next one, which would try to read "off" as a number and refuse it.
        board_.far_auto_answer(line, 0);
    } else if (a == "auto" && (w.size() == 4 || w.size() == 5)) {
        long digits, delay = 500;
        // 0 is kept out of the range because it means off. "far 3 auto 7" answers 500 ms after the
        // seventh digit; "far 3 auto 7 0" answers without delay.
        if (!parse_int(w[3], 1, 64, &digits)) return bad("auto needs a digit count 1-64");
        if (w.size() == 5 && !parse_int(w[4], 0, 600000, &delay))
            return bad("auto delay '" + w[4] + "' is not ms");
        board_.far_auto_answer(line, static_cast<int>(digits), static_cast<int>(delay));
    } else {
        return bad("far: unknown action '" + rest(w, 2) +
                   "' (answer, hangup [mode], busy, reverse, auto N [MS])");
    }
    return result::ok;
}

// Has two forms: a recording whose keys the board detects, or typed keys that are checked here and
// handed over as pressed by the PSTN party or the VoIP caller.
console::result console::cmd_keys(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    // Tried first, because "wav" would otherwise be taken for the keys and fail the check of their
    // characters.
    if (w.size() >= 3 && w[2] == "wav") {
        long repeat = KEY_REPEAT_MS;
        if (w.size() == 6 && w[4] == "repeat" && !parse_int(w[5], 0, 10000, &repeat))
            return bad("keys: repeat '" + w[5] + "' is not 0-10000 ms");
        // The form is either 4 words or exactly 6 with repeat in the fifth place, so "repeat"
        // without its time is refused.
        if (w.size() != 4 && !(w.size() == 6 && w[4] == "repeat"))
            return bad("keys wav needs a file: keys LINE wav FILE [repeat MS]");
        std::string err, heard;
        if (!board_.play_keys_wav(line, w[3], &err, static_cast<int>(repeat), &heard))
            return bad(err);
        // The keys found come back through heard. Hearing none is no error: the command succeeds
        // and shows "(none)".
        print(fmt("line %d hears keys %s from %s", line, heard.empty() ? "(none)" : heard.c_str(),
                  w[3].c_str()));
        return result::ok;
    }
    if (w.size() < 3 || w.size() > 4 || !parse_line(w[1], &line))
        return bad("keys needs a line and keys: keys LINE 123# (or keys LINE wav FILE)");
    const std::string &k = w[2];
    // The whole string is checked before any key is sent, so "12x3" presses nothing rather than
    // stopping after 12.
    auto badkey = k.find_first_not_of("0123456789*#ABCDabcd");
    if (badkey != std::string::npos)
        return bad(std::string("'") + k[badkey] + "' is not a key (0-9 * # A-D)");
    key_options opt;
    bool voip = false;
    if (w.size() == 4) {
        if (w[3] != "twice" && w[3] != "voip")
            return bad("keys: unexpected '" + w[3] + "' (twice or voip?)");
        // There is room for one of the two words only, so VoIP keys always go out with twice off.
        opt.twice = w[3] == "twice";
        voip = w[3] == "voip";
    }
    std::string keys = k;
    // Keys A to D may be typed in either case, and "12a#" is sent as "12A#". The cast is needed
    // because toupper is undefined for negative char values.
    for (char &c : keys) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (voip)
        board_.voip_keys(line, keys, opt);
    else
        board_.far_keys(line, keys, opt);
    return result::ok;
}

// Most kinds fill a line_tone that is set at the end. The wav and national tones return early,
// because they reach the board by their own calls and print what the line hears.
console::result console::cmd_tone(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    if (w.size() < 3 || !parse_line(w[1], &line))
        return bad("tone needs a line and a kind: tone LINE busy|steady|silence");
    line_tone t;
    if (w[2] == "silence" && w.size() == 3) {
        t.kind = line_tone::silence;
    } else if (w[2] == "steady" && w.size() == 3) {
        // A steady tone has no pattern; on and off times go only with the cadenced kind.
        t.kind = line_tone::steady;
    } else if ((w[2] == "busy" || w[2] == "congestion") && w.size() == 4 &&
               find_national_tones(w[3])) {
        // A country in the national table wins for both kinds. What falls through is congestion
        // without a usable country, which is refused, and busy with no country or one that only
        // busy_cadence() may know.
        return national_tone_command(line, w[2], w[3]);
    } else if (w[2] == "congestion") {
        return bad(
            "congestion needs a country of the tone table (docs/disconnect-tones.md): "
            "tone LINE congestion CC");
    } else if (w[2] == "busy" && w.size() <= 4) {
        // Plain "busy" means the us cadence and does not go through the national tones, whereas
        // "busy us" would if the table holds that code.
        std::string cc = w.size() == 4 ? w[3] : "us";
        auto c = busy_cadence(cc);
        if (!c) {
            std::string known;
            std::size_t count;
            const national_tones *table = national_tone_table(&count);
            for (std::size_t i = 0; i < count; ++i) known += std::string(" ") + table[i].code;
            // The list joins two sources. The codes of the table are already in it, so a busy
            // country is added only if the table lacks it, and none is shown twice for being in
            // both.
            for (const auto &n : busy_countries())
                if (!find_national_tones(n)) known += " " + n;
            return bad("no busy cadence for '" + cc + "'; known:" + known);
        }
        t.kind = line_tone::cadenced;
        t.pattern = *c;
    } else if (w[2] == "cadence") {
        if (w.size() < 4)
            return bad("cadence needs on and off times in ms: tone LINE cadence 500 500");
        t.kind = line_tone::cadenced;
        for (std::size_t i = 3; i < w.size(); ++i) {
            long v;
            // A time of 0 is refused, so each on and off phase lasts at least 1 ms.
            if (!parse_int(w[i], 1, 60000, &v))
                return bad("cadence time '" + w[i] + "' is not 1-60000 ms");
            t.pattern.push_back(static_cast<int>(v));
        }
        // Times alternate on, off, on, off: "cadence 500 500 100" has three and is refused, as its
        // last tone would have no silence after it.
        if (t.pattern.size() % 2) return bad("a cadence needs on and off times in pairs");
    } else if (w[2] == "wav") {
        if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "loop"))
            return bad("tone wav needs a file: tone LINE wav FILE [loop]");
        std::string err;
        // The word count alone tells looped from once, since the check above allows a fifth word
        // only if it is "loop".
        if (!board_.play_tone_wav(line, w[3], w.size() == 5, &err)) return bad(err);
        print(fmt("line %d hears %s%s", line, w[3].c_str(), w.size() == 5 ? ", looped" : ""));
        return result::ok;
    } else {
        return bad("tone: unknown kind '" + rest(w, 2) + "'");
    }
    board_.set_tone(line, t);
    return result::ok;
}

console::result console::cmd_unplug(const words_t &w) {
    return set_plugged(w, false);
}

console::result console::cmd_plug(const words_t &w) {
    return set_plugged(w, true);
}

// The common body of plug and unplug. The targets are resolved before the first cable is moved, so
// a wrong line word changes nothing.
console::result console::set_plugged(const words_t &w, bool plugged) {
    std::vector<int> t;
    if (!targets_of(w, NUM_LINES, &t)) return result::error;
    for (int l : t) board_.set_plugged(l, plugged);
    return result::ok;
}

console::result console::cmd_teack(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    // With the word limited to on and off here, the comparisons below can treat anything that is
    // not "on" as off.
    if (w.size() != 3 || !parse_line(w[1], &line) || (w[2] != "on" && w[2] != "off"))
        return bad("teack needs a line and on or off: teack 7 off");
    board_.set_te_ack(line, w[2] == "on");
    print(fmt("line %d: the telephone %s the call-waiting alert", line,
              w[2] == "on" ? "acknowledges" : "does not acknowledge"));
    return result::ok;
}

// The busy or congestion tone of the country's national tones, looped: as audio through the
// DSP's detector, or as its cadence where the simulator has no line audio.
console::result console::national_tone_command(int line, const std::string &kind,
                                               const std::string &cc) {
    // The country must be in the table, as cmd_tone checks before it calls: the pointer is used
    // without a test. Any kind other than "busy" selects the congestion tone.
    const national_tones *t = find_national_tones(cc);
    const national_tone &tone = kind == "busy" ? t->busy : t->congestion;
    // The length comes from the tone itself, since the same piece of audio is played over and
    // over.
    std::vector<int16_t> audio = national_tone_audio(tone, national_tone_loop_ms(tone));
    std::string name = std::string(t->country) + " " + kind;
    // No band samples means there is no audio for the detector to work on, so the board gets the
    // on and off times instead.
    if (tone_band_samples(audio).empty()) {
        line_tone typed{line_tone::cadenced,
                        cadence(tone.cadence.ms, tone.cadence.ms + tone.cadence.steps)};
        board_.set_tone(line, typed);
    } else {
        board_.play_tone_audio(line, audio, true, name);
    }
    print(fmt("line %d hears the %s tone", line, name.c_str()));
    return result::ok;
}

}  // namespace sim
