#include "console.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "ctl_client.h"
#include "national_tone_audio.h"
#include "platform/vpdsp.h"
#include "timeline.h"
#include "timeline_svg.h"
#include "tone_band_detector.h"

namespace sim {

namespace {

using words_t = std::vector<std::string>;

words_t split(const std::string &line) {
    words_t w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The words from index i on, as typed (single blanks).
std::string rest(const words_t &w, std::size_t i) {
    std::string s;
    for (; i < w.size(); ++i) s += (s.empty() ? "" : " ") + w[i];
    return s;
}

bool parse_int(const std::string &s, long lo, long hi, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_line(const std::string &s, int *line) {
    long v;
    if (!parse_int(s, 0, NUM_LINES - 1, &v)) return false;
    *line = static_cast<int>(v);
    return true;
}

struct code_name {
    unsigned long code;
    const char *name;
};
constexpr code_name request_names[] = {
    {VPDSP_GEN_TONE, "GEN_TONE"},
    {VPDSP_GEN_DTMF, "GEN_DTMF"},
    {VPDSP_MUTE, "MUTE"},
    {VPDSP_PLAY_MODE, "PLAY_MODE"},
    {VPDSP_SET_GAIN, "SET_GAIN"},
    {VPDSP_SET_EC, "SET_EC"},
    {VPDSP_DTMF_DETECT, "DTMF_DETECT"},
    {VPDSP_RING_INPUT, "RING_INPUT"},
    {VPDSP_TONE_DETECT, "TONE_DETECT"},
    {VPDSP_TONE_DETECTOR, "TONE_DETECTOR"},
    {VPDSP_TONE_DESC, "TONE_DESC"},
    {VPDSP_INPUT_CTRL, "INPUT_CTRL"},
    {VPDSP_CID_RX, "CID_RX"},
    {VPDSP_GPIO_WRITE, "GPIO_WRITE"},
    {VPDSP_GPIO_CONFIG2, "GPIO_CONFIG2"},
    {VPDSP_GPIO_READ, "GPIO_READ"},
    {VPDSP_GPIO_CONFIG, "GPIO_CONFIG"},
};

std::string request_name(const request_record &r) {
    if (r.dev.kind == dev_kind::gpio) {
        if (r.code == GPIO_REQ_READ) return "read-pin";
        if (r.code == GPIO_REQ_WRITE) return "drive-pin";
    } else {
        for (const auto &c : request_names)
            if (c.code == r.code) return c.name;
    }
    char buf[24];
    std::snprintf(buf, sizeof buf, "%#lx", r.code);
    return buf;
}

std::string dev_name(dev_id d) {
    std::string p = device_path(d);
    return p.rfind("/dev/", 0) == 0 ? p.substr(5) : p;
}

// s left-aligned in width columns, at least one blank after it: too long, it ends in "~".
std::string pad(std::string s, std::size_t width) {
    if (s.size() >= width) s = s.substr(0, width - 2) + "~";
    s.resize(width, ' ');
    return s;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

const char *const prompt = "linesim> ";

// An LED blinks when its level changed at least twice in this window. It spans three of the
// slow blink's 1000 ms half-periods, so timer jitter never makes a slow LED look steady.
constexpr int64_t blink_window_ms = 3000;
// A median half-period below this is the fast (100 ms) blink, above it the slow (1000 ms) one.
constexpr int64_t fast_blink_ms = 400;

// changes: times of the LED's level changes, oldest first.
std::string led_text(int level, const std::vector<int64_t> &changes, int64_t now) {
    // Gaps that end at a change inside the window; the first reaches back before it.
    std::vector<int64_t> gaps;
    int recent = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i] < now - blink_window_ms) continue;
        ++recent;
        if (i > 0) gaps.push_back(changes[i] - changes[i - 1]);
    }
    if (recent < 2) return level < 0 ? "-" : level == 0 ? "lit" : "dark";
    // The median: a resynchronisation's one long dark phase does not decide.
    auto mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), mid, gaps.end());
    return *mid < fast_blink_ms ? "blink fast" : "blink slow";
}

std::string loop_text(const line_status &s) {
    if (!s.plugged) return "unplugged";
    std::string t = !s.loop.current ? "none" : s.loop.reversed ? "reversed" : "current";
    return t + fmt(" n%d p%d", s.loop.n, s.loop.p);
}

}  // namespace

const std::vector<console::command> &console::commands() {
    static const std::vector<command> table = {
        {"help", "[COMMAND]", "list the commands, or explain one", &console::cmd_help},
        {"show", "",
         "table of every line: hook, login status, loop, LEDs, call, rings, tone, digits, agent "
         "words, daemon",
         &console::cmd_show},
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
        {"agent", "LINE|all WORD...",
         "the agent sends the rest of the line, as typed, to the daemon (\"agent 1 rg\", "
         "\"agent all SVRD\", \"agent 0 PDIAL 5551234\")",
         &console::cmd_agent},
        {"attach", "LINE|all", "the agent's socket of the line comes back", &console::cmd_attach},
        {"detach", "LINE|all", "the agent's socket of the line goes away (the daemon's sends fail)",
         &console::cmd_detach},
        {"unplug", "LINE|all", "pull the line's cable (no loop current, no ringing)",
         &console::cmd_unplug},
        {"plug", "LINE|all", "plug the line's cable back in", &console::cmd_plug},
        {"ipin", "TEXT...",
         "write the rest of the line, as typed, into /etc/ipin (NETDOWN, UNPLUG, PLUG, "
         "DSP1START ...)",
         &console::cmd_ipin},
        {"fault",
         "timeout [LINE] | reads LINE COUNT | gpio [COUNT] | led [COUNT] | missing DEV | back DEV "
         "| clear",
         "timeout: the next DSP request of the line (0) fails with ETIMEDOUT; reads: COUNT "
         "control-device reads "
         "fail; gpio: the next "
         "port reads fail; led: the next /dev/gpio requests fail; missing/back: a device (gpio, "
         "vpdspctl0, vpdsp3) "
         "goes away or comes back; clear: every fault off",
         &console::cmd_fault},
        {"teack", "LINE on|off",
         "the telephone on the line answers the call-waiting alert with its acknowledgement key "
         "(on, the default) or stays silent (off)",
         &console::cmd_teack},
        {"reload", "GROUP [MS]", "reload DSP group 1 (lines 0-3) or 2 (lines 4-7) on the board",
         &console::cmd_reload},
        {"requests", "[LINE|gpio|all] [N]", "the last N (20) requests the devices got",
         &console::cmd_requests},
        {"words", "[LINE] [N]", "the last N (20) words between the daemon and the agent",
         &console::cmd_words},
        {"log", "[N]", "the last N (20) lines of the daemon's log", &console::cmd_log},
        {"wav", "LINE FILE [mulaw]", "write what the line played to a WAV file", &console::cmd_wav},
        {"timeline", "LINE FILE.svg | LINE clear",
         "draw what happened on the line (since start or the last clear) as an SVG sequence "
         "diagram: the exchange, the DSP requests, the words with the agent",
         &console::cmd_timeline},
        {"daemon", "start|stop|restart|kill",
         "start, stop (SIGTERM), restart or kill (SIGKILL) the daemon", &console::cmd_daemon},
        {"watch", "on|off", "print board happenings and the daemon's words as they happen",
         &console::cmd_watch},
        {"wait-agent", "LINE TEXT [SECONDS]",
         "wait (10 s) until the daemon sends TEXT to the agent on the line",
         &console::cmd_wait_agent},
        {"wait-log", "TEXT [SECONDS]", "wait (10 s) until the daemon's log holds TEXT",
         &console::cmd_wait_log},
        {"ctl", "REQUEST...",
         "ask the daemon's control socket as ata-ctl does: status, history LINE, calls [LINE], "
         "counters, each optionally followed by json (counters also by prometheus)",
         &console::cmd_ctl},
        {"sleep", "MS", "pause the script", &console::cmd_sleep},
        {"quit", "", "stop the daemon (SIGTERM) and the board, and leave", &console::cmd_quit},
    };
    return table;
}

console::console(board &b, board_server &server, agent_peer *agent, daemon_child &daemon,
                 daemon_launch launch, std::string root, int lines, std::ostream &out)
    : board_(b),
      server_(server),
      agent_(agent),
      daemon_(daemon),
      launch_(std::move(launch)),
      root_(std::move(root)),
      cfg_(config_file(root_).c_str()),
      lines_(lines),
      out_(out),
      start_(std::chrono::steady_clock::now()) {
    if (agent_) {
        agent_->set_listener([this](const agent_line &l) {
            if (watching_)
                print(fmt("[%8.3f] line %d  ata -> agent: %s", seconds(), l.line, l.text.c_str()));
        });
    }
    watcher_ = std::thread([this] { watch_loop(); });
}

console::~console() {
    stop_watch_ = true;
    if (agent_) agent_->set_listener({});
    if (watcher_.joinable()) watcher_.join();
}

double console::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void console::print(const std::string &text) {
    std::lock_guard<std::mutex> lk(out_mu_);
    // Live output while the prompt waits: over the prompt, which is then shown again.
    if (at_prompt_) out_ << '\r';
    out_ << text;
    if (text.empty() || text.back() != '\n') out_ << '\n';
    if (at_prompt_) out_ << prompt;
    out_.flush();
}

void console::watch_loop() {
    uint64_t seen = board_.changes();
    while (!stop_watch_) {
        board_.wait_until([&] { return stop_watch_ || board_.changes() != seen; },
                          std::chrono::milliseconds(200));
        seen = board_.changes();
        auto notes = board_.take_notes();
        if (!watching_) continue;
        for (const auto &n : notes) print(fmt("[%8.3f] %s", seconds(), n.c_str()));
    }
}

void console::set_watch(bool on) {
    watching_ = on;
}

bool console::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!daemon_ready(daemon_.pid(), root_, lines_)) {
        if (interrupted()) return false;
        if (!daemon_.running()) {
            show_daemon(" (log shows why)");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            print(
                "the daemon has not opened its line sockets and /etc/ipin yet; input may be lost");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool console::pause_for(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (interrupted()) return false;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

std::string console::text_from(std::size_t i) const {
    auto blank = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(line_[k])); };
    std::size_t p = 0;
    for (;; --i) {
        while (p < line_.size() && blank(p)) ++p;
        if (i == 0) break;
        while (p < line_.size() && !blank(p)) ++p;
    }
    return line_.substr(p);
}

void console::show_daemon(const std::string &note) {
    shown_state_ = daemon_.state();
    print("daemon " + shown_state_ + note);
}

console::result console::bad(const std::string &why) {
    print("error: " + why);
    return result::error;
}

bool console::need_agent() {
    if (agent_) return true;
    bad("the agent is left out (--no-agent): another program plays it");
    return false;
}

console::result console::execute(const std::string &line) {
    line_ = line;
    words_t w = split(line);
    // A line starting with '#' is a comment; '#' inside a word is a key ("keys 0 12#").
    if (w.empty() || w[0][0] == '#') return result::ok;
    if (w[0] == "exit") w[0] = "quit";
    if (w[0] == "?") w[0] = "help";
    for (const auto &c : commands())
        if (w[0] == c.name) return (this->*c.fn)(w);
    return bad("unknown command '" + w[0] + "' (help lists them)");
}

int console::run(std::istream &in, bool interactive) {
    int failed = 0;
    shown_state_ = daemon_.state();
    for (;;) {
        if (interrupted()) break;
        // A change no command has reported (the daemon ended by itself).
        if (daemon_.state() != shown_state_) show_daemon();
        if (interactive) {
            std::lock_guard<std::mutex> lk(out_mu_);
            out_ << prompt << std::flush;
            at_prompt_ = true;
        }
        std::string line;
        bool got = static_cast<bool>(std::getline(in, line));
        {
            std::lock_guard<std::mutex> lk(out_mu_);
            at_prompt_ = false;
        }
        if (!got) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a script with CRLF lines
        if (!interactive && !line.empty() && line[0] != '#' &&
            line.find_first_not_of(' ') != std::string::npos)
            print("> " + line);
        result r = execute(line);
        if (r == result::error) ++failed;
        if (r == result::quit) break;
    }
    return failed;
}

std::string console::help(const std::string &name) const {
    std::string s;
    for (const auto &c : commands()) {
        if (!name.empty() && name != c.name) continue;
        std::string head = std::string(c.name) + (*c.args ? " " : "") + c.args;
        s += "  " + head + "\n      " + c.text + "\n";
    }
    if (name.empty()) s = "commands (LINE is 0-7; a line starting with # is a comment):\n" + s;
    return s;
}

console::result console::cmd_help(const words_t &w) {
    if (w.size() > 1) {
        std::string h = help(w[1]);
        if (h.empty()) return bad("no command '" + w[1] + "'");
        print(h);
        return result::ok;
    }
    print(help());
    return result::ok;
}

std::string console::cfg(const std::string &key) {
    std::lock_guard<std::mutex> lk(cfg_mu_);
    const char *v = cfg_.get(key.c_str());
    return v ? v : "-";
}

std::string console::show() {
    int64_t now = board_.now();
    // Level changes of each GPIO driven through "/dev/gpio", from the writes that took effect.
    std::map<uint32_t, std::vector<int64_t>> changes;
    {
        std::map<uint32_t, int> level;
        for (const auto &r : board_.requests(GPIO_LINE, GPIO_REQ_WRITE)) {
            if (r.arg.size() < 5 || r.result != 0) continue;
            uint32_t gpio = r.word();
            int lv = r.arg[4];
            auto it = level.find(gpio);
            if (it != level.end() && it->second != lv) changes[gpio].push_back(r.time_ms);
            level[gpio] = lv;
        }
    }
    std::map<int, std::string> last_in, last_out;
    if (agent_) {
        for (const auto &l : agent_->history(true))
            (l.from_daemon ? last_in : last_out)[l.line] = shown_text(l);
    }

    std::string s = fmt("daemon %s   board %.1f s   agent %s   WD_TIMER %s   root %s\n",
                        daemon_.state().c_str(), now / 1000.0, agent_ ? "simulated" : "left out",
                        cfg("WD_TIMER").c_str(), root_.c_str());
    // Widths keep a row within about 120 columns; the agent's last word takes the rest.
    auto row = [](const std::vector<std::string> &cells) {
        static constexpr std::size_t widths[] = {5, 5, 7, 15, 11, 11, 11, 6, 11, 12, 12};
        std::string r;
        for (std::size_t i = 0; i < cells.size(); ++i)
            r += i < std::size(widths) ? pad(cells[i], widths[i]) : cells[i];
        return r + "\n";
    };
    s += row({"line", "hook", "status", "loop", "led", "p-led", "call", "rings", "tone", "dialled",
              "ata->agent", "agent->ata"});
    for (int line = 0; line < NUM_LINES; ++line) {
        if (line >= lines_) continue;
        line_status st = board_.status(line);
        wiring wi = board_.get_wiring(line);
        std::string call = call_state_name(st.call);
        if (st.ringing) call += "*";
        std::string tone = st.last_tone ? fmt("%#" PRIx32, *st.last_tone) : "-";
        std::string in = "-", out = "-";
        if (agent_) {
            if (last_in.count(line)) in = last_in[line];
            if (last_out.count(line)) out = last_out[line];
            if (!agent_->attached(line)) in = "(away) " + in;
        }
        s += row({std::to_string(line), st.off_hook ? "OFF" : "on", cfg(fmt("STATUS_LINE%d", line)),
                  loop_text(st), led_text(st.led, changes[wi.led], now),
                  led_text(st.p_led, changes[wi.p_led], now), call,
                  std::to_string(board_.records_sent(line, DSP_EV_RING)), tone,
                  st.dialled.empty() ? "-" : st.dialled, in, out});
    }
    s += "hook OFF = seized; status = STATUS_LINE key; call * = ringing now; rings = ring records "
         "sent; LED blink fast/slow\n";
    return s;
}

console::result console::cmd_show(const words_t &w) {
    if (w.size() > 1) return bad("show takes no arguments");
    print(show());
    return result::ok;
}

console::result console::cmd_ring(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() < 2 || !parse_line(w[1], &line))
        return bad("ring needs a line 0-7: ring LINE [cid NUMBER [NAME]]");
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
    auto standard_of = [&](const std::string &k) -> const cid_standard * {
        for (const auto &s : standards)
            if (k == s.first) return &s.second;
        return nullptr;
    };
    std::string wav;
    bool wav_before = true;
    for (std::size_t i = 2; i < w.size(); ++i) {
        const std::string &k = w[i];
        if (k == "cid") {
            if (i + 1 >= w.size()) return bad("cid needs a number");
            caller_id c;
            c.number = w[++i];
            if (c.number == "private" || c.number == "unavailable") {
                c.absent = c.number == "private" ? cid_absence::withheld : cid_absence::unavailable;
                c.number.clear();
            } else if (c.number.find_first_not_of("0123456789") != std::string::npos) {
                return bad("caller number '" + c.number +
                           "' is not digits (or private, unavailable)");
            }
            if (i + 1 < w.size() && w[i + 1] != "sdmf" && w[i + 1] != "mdmf" &&
                !standard_of(w[i + 1]) && w[i + 1] != "cadence" && w[i + 1] != "bursts" &&
                w[i + 1] != "early")
                c.name = w[++i];
            calling.cid = c;
        } else if (k == "cidwav") {
            if (i + 1 >= w.size()) return bad("cidwav needs a WAV file");
            wav = w[++i];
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
    if (calling.cid && calling.cid->format == cid_format::sdmf && !calling.cid->name.empty())
        return bad("SDMF caller ID carries no name");
    if (!wav.empty()) {
        if (calling.cid) return bad("ring takes cid or cidwav, not both");
        std::string err;
        if (!board_.ring_cid_wav(line, wav, wav_before, calling, &err)) return bad(err);
        return result::ok;
    }
    if (!board_.ring(line, calling))
        return bad(fmt("line %d cannot ring: it is seized or unplugged", line));
    return result::ok;
}

console::result console::cmd_far(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() < 3 || !parse_line(w[1], &line))
        return bad("far needs a line and an action: far LINE answer|hangup|busy");
    const std::string &a = w[2];
    if (a == "answer" && w.size() == 3) {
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
        board_.far_hangup(line, hangup_mode::busy);
    } else if (a == "reverse" && w.size() == 3) {
        board_.reverse_polarity(line);
    } else if (a == "auto" && w.size() == 4 && w[3] == "off") {
        board_.far_auto_answer(line, 0);
    } else if (a == "auto" && (w.size() == 4 || w.size() == 5)) {
        long digits, delay = 500;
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

console::result console::cmd_keys(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() >= 3 && w[2] == "wav") {
        long repeat = KEY_REPEAT_MS;
        if (w.size() == 6 && w[4] == "repeat" && !parse_int(w[5], 0, 10000, &repeat))
            return bad("keys: repeat '" + w[5] + "' is not 0-10000 ms");
        if (w.size() != 4 && !(w.size() == 6 && w[4] == "repeat"))
            return bad("keys wav needs a file: keys LINE wav FILE [repeat MS]");
        std::string err, heard;
        if (!board_.play_keys_wav(line, w[3], &err, static_cast<int>(repeat), &heard))
            return bad(err);
        print(fmt("line %d hears keys %s from %s", line, heard.empty() ? "(none)" : heard.c_str(),
                  w[3].c_str()));
        return result::ok;
    }
    if (w.size() < 3 || w.size() > 4 || !parse_line(w[1], &line))
        return bad("keys needs a line and keys: keys LINE 123# (or keys LINE wav FILE)");
    const std::string &k = w[2];
    auto badkey = k.find_first_not_of("0123456789*#ABCDabcd");
    if (badkey != std::string::npos)
        return bad(std::string("'") + k[badkey] + "' is not a key (0-9 * # A-D)");
    key_options opt;
    bool voip = false;
    if (w.size() == 4) {
        if (w[3] != "twice" && w[3] != "voip")
            return bad("keys: unexpected '" + w[3] + "' (twice or voip?)");
        opt.twice = w[3] == "twice";
        voip = w[3] == "voip";
    }
    std::string keys = k;
    for (char &c : keys) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (voip)
        board_.voip_keys(line, keys, opt);
    else
        board_.far_keys(line, keys, opt);
    return result::ok;
}

console::result console::cmd_tone(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() < 3 || !parse_line(w[1], &line))
        return bad("tone needs a line and a kind: tone LINE busy|steady|silence");
    line_tone t;
    if (w[2] == "silence" && w.size() == 3) {
        t.kind = line_tone::silence;
    } else if (w[2] == "steady" && w.size() == 3) {
        t.kind = line_tone::steady;
    } else if ((w[2] == "busy" || w[2] == "congestion") && w.size() == 4 &&
               find_national_tones(w[3])) {
        return national_tone_command(line, w[2], w[3]);
    } else if (w[2] == "congestion") {
        return bad(
            "congestion needs a country of the tone table (docs/disconnect-tones.md): "
            "tone LINE congestion CC");
    } else if (w[2] == "busy" && w.size() <= 4) {
        std::string cc = w.size() == 4 ? w[3] : "us";
        auto c = busy_cadence(cc);
        if (!c) {
            std::string known;
            std::size_t count;
            const national_tones *table = national_tone_table(&count);
            for (std::size_t i = 0; i < count; ++i) known += std::string(" ") + table[i].code;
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
            if (!parse_int(w[i], 1, 60000, &v))
                return bad("cadence time '" + w[i] + "' is not 1-60000 ms");
            t.pattern.push_back(static_cast<int>(v));
        }
        if (t.pattern.size() % 2) return bad("a cadence needs on and off times in pairs");
    } else if (w[2] == "wav") {
        if (w.size() < 4 || w.size() > 5 || (w.size() == 5 && w[4] != "loop"))
            return bad("tone wav needs a file: tone LINE wav FILE [loop]");
        std::string err;
        if (!board_.play_tone_wav(line, w[3], w.size() == 5, &err)) return bad(err);
        print(fmt("line %d hears %s%s", line, w[3].c_str(), w.size() == 5 ? ", looped" : ""));
        return result::ok;
    } else {
        return bad("tone: unknown kind '" + rest(w, 2) + "'");
    }
    board_.set_tone(line, t);
    return result::ok;
}

// The busy or congestion tone of the country's national tones, looped: as audio through the
// DSP's detector, or as its cadence where the simulator has no line audio.
console::result console::national_tone_command(int line, const std::string &kind,
                                               const std::string &cc) {
    const national_tones *t = find_national_tones(cc);
    const national_tone &tone = kind == "busy" ? t->busy : t->congestion;
    std::vector<int16_t> audio = national_tone_audio(tone, national_tone_loop_ms(tone));
    std::string name = std::string(t->country) + " " + kind;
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

console::result console::cmd_agent(const words_t &w) {
    if (!need_agent()) return result::error;
    if (w.size() < 3) return bad("agent needs a line (or all) and a word: agent 1 rg");
    // The word is sent as typed after the line, blanks kept ("PDIAL  0123").
    std::string word = text_from(2);
    std::vector<int> targets;
    if (w[1] == "all") {
        for (int l = 0; l < lines_; ++l) targets.push_back(l);
    } else {
        int line;
        if (!parse_line(w[1], &line)) return bad("agent: '" + w[1] + "' is not a line 0-7 or all");
        targets.push_back(line);
    }
    bool ok = true;
    for (int l : targets) {
        // A key the VoIP caller sends while the PSTN line is on hook has nothing to be relayed
        // to: it is a key of the line's password, and shown masked.
        bool secret = word.compare(0, 5, "DTMF ") == 0 && !board_.off_hook(l);
        int e = agent_->send(l, word, secret);
        if (e) {
            ok = false;
            print(fmt("error: line %d: the daemon's socket does not take it: %s", l,
                      std::strerror(e)));
        }
    }
    return ok ? result::ok : result::error;
}

namespace {

bool parse_targets(const words_t &w, int lines, std::vector<int> *out, std::string *why) {
    if (w.size() != 2) {
        *why = w[0] + " needs a line 0-7 or all";
        return false;
    }
    if (w[1] == "all") {
        for (int l = 0; l < lines; ++l) out->push_back(l);
        return true;
    }
    int line;
    if (!parse_line(w[1], &line)) {
        *why = w[0] + ": '" + w[1] + "' is not a line 0-7 or all";
        return false;
    }
    out->push_back(line);
    return true;
}

}  // namespace

console::result console::cmd_attach(const words_t &w) {
    if (!need_agent()) return result::error;
    std::vector<int> t;
    std::string why;
    if (!parse_targets(w, lines_, &t, &why)) return bad(why);
    for (int l : t) {
        std::string error;
        if (!agent_->attach(l, &error)) return bad(error);
    }
    return result::ok;
}

console::result console::cmd_detach(const words_t &w) {
    if (!need_agent()) return result::error;
    std::vector<int> t;
    std::string why;
    if (!parse_targets(w, lines_, &t, &why)) return bad(why);
    for (int l : t) agent_->detach(l);
    return result::ok;
}

console::result console::cmd_unplug(const words_t &w) {
    std::vector<int> t;
    std::string why;
    if (!parse_targets(w, NUM_LINES, &t, &why)) return bad(why);
    for (int l : t) board_.set_plugged(l, false);
    return result::ok;
}

console::result console::cmd_plug(const words_t &w) {
    std::vector<int> t;
    std::string why;
    if (!parse_targets(w, NUM_LINES, &t, &why)) return bad(why);
    for (int l : t) board_.set_plugged(l, true);
    return result::ok;
}

console::result console::cmd_ipin(const words_t &w) {
    if (w.size() < 2) return bad("ipin needs a text: ipin NETDOWN");
    std::string path = root_ + "/etc/ipin";
    // Non-blocking: with no reader (the daemon not running) the open fails instead of hanging.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bad(path + ": " + std::strerror(errno) +
                   (errno == ENXIO ? " (nobody reads the pipe)" : ""));
    // As typed: "DSP1START " with its blank is not "DSP1START".
    std::string text = text_from(1) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = errno;
    ::close(fd);
    if (n < 0) return bad(path + ": " + std::strerror(e));
    if (n != static_cast<ssize_t>(text.size()))
        return bad(fmt("%s: only %zd of %zu bytes went in (the pipe is full)", path.c_str(), n,
                       text.size()));
    return result::ok;
}

console::result console::cmd_fault(const words_t &w) {
    if (w.size() < 2)
        return bad("fault needs a kind: timeout, reads, gpio, led, missing, back, clear");
    const std::string &k = w[1];
    if (k == "timeout" && w.size() <= 3) {
        // Line 0 by default: the GPIO monitor asks its DSP every half second, so the hang shows
        // at once.
        int line = 0;
        if (w.size() == 3 && !parse_line(w[2], &line))
            return bad("fault timeout: '" + w[2] + "' is not a line 0-7");
        board_.fail_next(line, ETIMEDOUT);
        print(fmt("the next DSP request on line %d fails with ETIMEDOUT", line));
    } else if (k == "reads" && w.size() == 4) {
        int line;
        long count;
        if (!parse_line(w[2], &line)) return bad("fault reads: '" + w[2] + "' is not a line 0-7");
        if (!parse_int(w[3], 1, 100000, &count))
            return bad("fault reads: '" + w[3] + "' is not a count");
        board_.fail_reads(line, static_cast<int>(count));
    } else if ((k == "gpio" || k == "led") && w.size() <= 3) {
        long count = 1;
        if (w.size() == 3 && !parse_int(w[2], 1, 100000, &count))
            return bad("fault " + k + ": '" + w[2] + "' is not a count");
        if (k == "gpio")
            board_.fail_next(ANY_LINE, EIO, VPDSP_GPIO_READ, static_cast<int>(count));
        else
            board_.fail_next(GPIO_LINE, EIO, std::nullopt, static_cast<int>(count));
    } else if ((k == "missing" || k == "back") && w.size() == 3) {
        dev_id d;
        std::string name = w[2].rfind("/dev/", 0) == 0 ? w[2] : "/dev/" + w[2];
        if (!parse_device(name, &d))
            return bad("no device '" + w[2] + "' (gpio, vpdspctl0-7, vpdsp0-7)");
        board_.set_missing(d, k == "missing");
    } else if (k == "clear" && w.size() == 2) {
        board_.clear_faults();
        for (int l = 0; l < NUM_LINES; ++l) {
            board_.set_missing({dev_kind::control, l}, false);
            board_.set_missing({dev_kind::data, l}, false);
        }
        board_.set_missing({dev_kind::gpio, GPIO_LINE}, false);
    } else {
        return bad("fault: cannot read '" + rest(w, 1) + "' (help fault)");
    }
    return result::ok;
}

console::result console::cmd_teack(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() != 3 || !parse_line(w[1], &line) || (w[2] != "on" && w[2] != "off"))
        return bad("teack needs a line and on or off: teack 7 off");
    board_.set_te_ack(line, w[2] == "on");
    print(fmt("line %d: the telephone %s the call-waiting alert", line,
              w[2] == "on" ? "acknowledges" : "does not acknowledge"));
    return result::ok;
}

console::result console::cmd_reload(const words_t &w) {
    long group, ms = 100;
    if (w.size() < 2 || w.size() > 3 || !parse_int(w[1], 1, 2, &group))
        return bad("reload needs a group 1 or 2");
    if (w.size() == 3 && !parse_int(w[2], 0, 600000, &ms))
        return bad("reload: '" + w[2] + "' is not ms");
    board_.reload(static_cast<int>(group), static_cast<int>(ms));
    return result::ok;
}

console::result console::cmd_requests(const words_t &w) {
    std::optional<int> line;
    long n = 20;
    std::size_t i = 1;
    int l;
    if (i < w.size() && w[i] == "gpio") {
        line = GPIO_LINE;
        ++i;
    } else if (i < w.size() && w[i] == "all") {
        ++i;
    } else if (i < w.size() && parse_line(w[i], &l)) {
        line = l;
        ++i;
    }
    if (i < w.size() && !parse_int(w[i], 1, 100000, &n))
        return bad("requests: '" + w[i] + "' is not a count");
    if (i + 1 < w.size()) return bad("requests takes [LINE|gpio|all] [N]");

    auto all = line ? board_.requests(*line) : board_.requests();
    std::size_t first = all.size() > static_cast<std::size_t>(n) ? all.size() - n : 0;
    std::string s;
    for (std::size_t k = first; k < all.size(); ++k) {
        const auto &r = all[k];
        std::string arg = r.null_arg ? "(null)" : "";
        for (std::size_t b = 0; b < r.arg.size() && b < 12; ++b) arg += fmt("%02x", r.arg[b]);
        std::string err = r.result < 0 ? std::string("-> ") + std::strerror(r.error) : "";
        s += fmt("%9.3f  %-10s %-13s %-24s %s\n", r.time_ms / 1000.0, dev_name(r.dev).c_str(),
                 request_name(r).c_str(), arg.c_str(), err.c_str());
    }
    print(s.empty() ? "no requests" : s);
    return result::ok;
}

console::result console::cmd_words(const words_t &w) {
    if (!need_agent()) return result::error;
    std::optional<int> line;
    long n = 20;
    if (w.size() >= 2) {
        int l;
        if (!parse_line(w[1], &l)) return bad("words: '" + w[1] + "' is not a line 0-7");
        line = l;
    }
    if (w.size() == 3 && !parse_int(w[2], 1, 100000, &n))
        return bad("words: '" + w[2] + "' is not a count");
    if (w.size() > 3) return bad("words takes a line and a count");
    std::vector<agent_line> sel;
    auto all = agent_->history(true);
    int64_t offset = board_.now() - agent_->now_ms();
    for (auto &l : all) {
        if (line && l.line != *line) continue;
        sel.push_back(l);
        // A VoIP caller's password keys are shown as the daemon's log shows them.
        auto windows = password_windows(l.line, board_.requests(l.line), all, offset);
        sel.back().text = shown_word(l, windows, offset);
    }
    std::size_t first = sel.size() > static_cast<std::size_t>(n) ? sel.size() - n : 0;
    std::string s;
    for (std::size_t i = first; i < sel.size(); ++i)
        s += fmt("%9.3f  line %d  %s %s%s\n", sel[i].time_ms / 1000.0, sel[i].line,
                 sel[i].from_daemon ? "ata -> agent:" : "agent -> ata:", shown_text(sel[i]).c_str(),
                 sel[i].newline ? "" : "   (no newline)");
    print(s.empty() ? "no words yet" : s);
    return result::ok;
}

console::result console::cmd_log(const words_t &w) {
    long n = 20;
    if (w.size() > 2 || (w.size() == 2 && !parse_int(w[1], 1, 100000, &n)))
        return bad("log takes a line count");
    std::ifstream f(launch_.output_file);
    if (!f) return bad("no daemon log at " + launch_.output_file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0;
    std::string s;
    for (std::size_t i = first; i < lines.size(); ++i) s += lines[i] + "\n";
    print(s.empty() ? "(the log is empty)" : s);
    return result::ok;
}

console::result console::cmd_wav(const words_t &w) {
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() < 3 || w.size() > 4 || !parse_line(w[1], &line))
        return bad("wav needs a line and a file: wav 0 out.wav");
    wav_format f = wav_format::pcm16;
    if (w.size() == 4) {
        if (w[3] != "mulaw") return bad("wav: unexpected '" + w[3] + "' (mulaw?)");
        f = wav_format::mulaw;
    }
    if (!board_.write_wav(line, w[2], f)) return bad("cannot write " + w[2]);
    std::size_t samples = board_.audio(line).size();
    print(fmt("%s: %zu samples (%.2f s) played on line %d", w[2].c_str(), samples, samples / 8000.0,
              line));
    return result::ok;
}

console::result console::cmd_timeline(const words_t &w) {
    int line;
    if (w.size() != 3 || !parse_line(w[1], &line))
        return bad("timeline needs a line and a file (or clear): timeline 0 call.svg");
    if (w[2] == "clear") {
        timeline_from_[line] = board_.now();
        timeline_agent_from_[line] = agent_ ? agent_->now_ms() : 0;
        print(fmt("line %d: timeline starts afresh", line));
        return result::ok;
    }
    timeline_input in;
    in.line = line;
    in.from_ms = timeline_from_[line];
    in.agent_from_ms = timeline_agent_from_[line];
    in.notes = board_.notes_of(line);
    in.requests = board_.requests(line);
    if (agent_) {
        in.words = agent_->history(true);
        in.agent_offset_ms = board_.now() - agent_->now_ms();
    }
    // The daemon's states from its flight record, when it answers on its control socket.
    std::string raw, why;
    if (ctl::ask(ctl::socket_path(root_), "history " + std::to_string(line) + " raw", &raw, &why,
                 1000)) {
        int64_t daemon_now = 0;
        timeline::rows_from_record(raw, 0, true, &daemon_now);
        in.daemon_record = raw;
        in.record_offset_ms = board_.now() - daemon_now;
    }
    std::size_t events = 0;
    std::string svg = timeline_svg(in, &events);
    std::ofstream f(w[2], std::ios::binary | std::ios::trunc);
    if (!f || !(f << svg) || !f.flush()) return bad("cannot write " + w[2]);
    print(fmt("%s: %zu happenings on line %d", w[2].c_str(), events, line));
    return result::ok;
}

console::result console::cmd_ctl(const words_t &w) {
    if (w.size() < 2) return bad("ctl needs a request: ctl history 0");
    std::string answer, why;
    if (!ctl::ask(ctl::socket_path(root_), rest(w, 1), &answer, &why)) return bad(why);
    if (answer.rfind("error: ", 0) == 0) return bad(answer.substr(7, answer.find('\n') - 7));
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    print(answer);
    return result::ok;
}

console::result console::cmd_daemon(const words_t &w) {
    if (w.size() != 2) return bad("daemon needs start, stop, restart or kill");
    const std::string &a = w[1];
    auto start = [&]() -> result {
        std::string error;
        if (!daemon_.start(launch_.program, launch_.args, launch_.output_file, &error))
            return bad(error);
        show_daemon();
        return wait_ready(std::chrono::seconds(10)) ? result::ok : result::error;
    };
    if (a == "start") {
        if (daemon_.running()) return bad("the daemon is already " + daemon_.state());
        return start();
    }
    if (a == "stop" || a == "restart") {
        if (daemon_.running()) {
            daemon_.stop();
            show_daemon();
        } else if (a == "stop") {
            return bad("the daemon is not running: " + daemon_.state());
        }
        return a == "restart" ? start() : result::ok;
    }
    if (a == "kill") {
        if (!daemon_.kill(SIGKILL)) return bad("the daemon is not running: " + daemon_.state());
        daemon_.wait_exit(std::chrono::seconds(5));
        show_daemon();
        return result::ok;
    }
    return bad("daemon: '" + a + "' is not start, stop, restart or kill");
}

console::result console::cmd_watch(const words_t &w) {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return bad("watch needs on or off");
    set_watch(w[1] == "on");
    return result::ok;
}

namespace {

bool parse_seconds(const std::string &s, std::chrono::milliseconds *out) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end || v <= 0 || v > 3600) return false;
    *out = std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
    return true;
}

}  // namespace

console::result console::cmd_wait_agent(const words_t &w) {
    if (!need_agent()) return result::error;
    int line;
    if (w.size() >= 2 && !parse_line(w[1], &line))
        return bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
    if (w.size() < 3 || !parse_line(w[1], &line)) return bad("wait-agent needs a line and a text");
    std::chrono::milliseconds timeout(10000);
    std::size_t end = w.size();
    if (w.size() >= 4 && parse_seconds(w.back(), &timeout)) --end;
    std::string text;
    for (std::size_t i = 2; i < end; ++i) text += (i > 2 ? " " : "") + w[i];
    // In slices, so that an interruption or the daemon's end cuts the wait short.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool ended = !daemon_.running();  // what it sent before its end still counts
        if (agent_->wait_for(line, text,
                             std::clamp(left, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(100))) >= 0)
            return result::ok;
        if (interrupted()) return bad("wait-agent: interrupted");
        if (ended)
            return bad(fmt("line %d: the daemon did not send '%s': daemon %s", line, text.c_str(),
                           daemon_.state().c_str()));
        if (left.count() <= 0)
            return bad(fmt("line %d: the daemon did not send '%s' within %.1f s", line,
                           text.c_str(), timeout.count() / 1000.0));
    }
}

console::result console::cmd_wait_log(const words_t &w) {
    if (w.size() < 2) return bad("wait-log needs a text");
    std::chrono::milliseconds timeout(10000);
    std::size_t end = w.size();
    if (w.size() >= 3 && parse_seconds(w.back(), &timeout)) --end;
    std::string text;
    for (std::size_t i = 1; i < end; ++i) text += (i > 1 ? " " : "") + w[i];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at once more after the daemon ended: its last words are in the file.
        bool ended = !daemon_.running();
        std::ifstream f(launch_.output_file);
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().find(text) != std::string::npos) return result::ok;
        if (ended)
            return bad(fmt("the daemon's log does not show '%s': daemon %s", text.c_str(),
                           daemon_.state().c_str()));
        if (std::chrono::steady_clock::now() >= deadline)
            return bad(fmt("the daemon's log did not show '%s' within %.1f s", text.c_str(),
                           timeout.count() / 1000.0));
        if (!pause_for(std::chrono::milliseconds(50))) return bad("wait-log: interrupted");
    }
}

console::result console::cmd_sleep(const words_t &w) {
    long ms;
    if (w.size() != 2 || !parse_int(w[1], 0, 600000, &ms))
        return bad("sleep needs a time in ms (0-600000)");
    if (!pause_for(std::chrono::milliseconds(ms))) return bad("sleep: interrupted");
    return result::ok;
}

console::result console::cmd_quit(const words_t &w) {
    if (w.size() > 1) return bad("quit takes no arguments");
    return result::quit;
}

}  // namespace sim
