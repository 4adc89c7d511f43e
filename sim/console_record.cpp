// The console's recording commands: what the devices got, the words with the agent, the daemon's
// log, the line's audio and its timeline.
#include "console_record.h"

#include <cstring>
#include <fstream>
#include <optional>

#include "console_words.h"
#include "ctl_client.h"
#include "platform/vpdsp.h"
#include "timeline.h"
#include "timeline_svg.h"

namespace sim {

using namespace cmdline;  // the words of a command line

namespace {

// Reads back what a session has recorded and prints it or writes it to a file. The table from
// record_commands() leads the console to the handlers, which check their words, arguments starting
// at w[1], before they gather any data. The requests, words and log commands collect every
// matching entry first and then show the last N. The agent and the daemon have clocks of their
// own, so words and timeline work out offsets from the board's clock. A timeline clear stores
// marks that later drawings of the same line start from.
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

// A GPIO code is never looked up in request_names, which holds only the DSP's codes. A code
// without a name, on either kind of device, is shown in hex.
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

// Drops the leading "/dev/", so "/dev/gpio" becomes "gpio"; any other path stays whole.
std::string dev_name(dev_id d) {
    std::string p = device_path(d);
    return p.rfind("/dev/", 0) == 0 ? p.substr(5) : p;
}

}  // namespace

std::span<const console::command> record_commands() {
    // Static, because the returned span only points at the table and must stay valid after the
    // return.
    static constexpr console::command part[] = {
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
    };
    return part;
}

console::result console::cmd_requests(const words_t &w) {
    // Stays empty for "all" or when no device is named, which selects the requests of every
    // device.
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
    // Here i is at the first word not taken as a device. "requests 20" gets this far because 20 is
    // no line number, so it becomes the count.
    if (i < w.size() && !parse_int(w[i], 1, 100000, &n))
        return bad("requests: '" + w[i] + "' is not a count");
    if (i + 1 < w.size()) return bad("requests takes [LINE|gpio|all] [N]");

    auto all = line ? board_.requests(*line) : board_.requests();
    // The comparison comes first because the sizes are unsigned and a short list would wrap
    // around. With 50 requests and n = 20 the output starts at index 30; with 8 it starts at 0.
    std::size_t first = all.size() > static_cast<std::size_t>(n) ? all.size() - n : 0;
    std::string s;
    for (std::size_t k = first; k < all.size(); ++k) {
        const auto &r = all[k];
        std::string arg = r.null_arg ? "(null)" : "";
        // Twelve bytes make 24 hex digits, just the width of the argument column below; longer
        // arguments are cut there.
        for (std::size_t b = 0; b < r.arg.size() && b < 12; ++b) arg += fmt("%02x", r.arg[b]);
        std::string err = r.result < 0 ? std::string("-> ") + std::strerror(r.error) : "";
        s += fmt("%9.3f  %-10s %-13s %-24s %s\n", r.time_ms / 1000.0, dev_name(r.dev).c_str(),
                 request_name(r).c_str(), arg.c_str(), err.c_str());
    }
    print(s.empty() ? "no requests" : s);
    return result::ok;
}

// The words are positional: a count is accepted only after a line, as in "words 3 50".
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
    // What to add to an agent time to get board time: with the board at 5000 ms and the agent at
    // 4200 ms, 800.
    int64_t offset = board_.now() - agent_->now_ms();
    for (auto &l : all) {
        if (line && l.line != *line) continue;
        // Only this copy gets the masked text. The list in all keeps the original words, which
        // password_windows is given again for each later entry.
        sel.push_back(l);
        // A VoIP caller's password keys are shown as the daemon's log shows them.
        auto windows = password_windows(l.line, board_.requests(l.line), all, offset);
        sel.back().text = shown_word(l, windows, offset);
    }
    // Trimmed after the line filter, so N counts the chosen line's words and not those of all
    // lines.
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
    // The whole file has been read by now, since the number of lines is known only at its end.
    std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - n : 0;
    std::string s;
    for (std::size_t i = first; i < lines.size(); ++i) s += lines[i] + "\n";
    print(s.empty() ? "(the log is empty)" : s);
    return result::ok;
}

console::result console::cmd_wav(const words_t &w) {
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    // The size tests stand before parse_line so that w[1] exists when it is read.
    if (w.size() < 3 || w.size() > 4 || !parse_line(w[1], &line))
        return bad("wav needs a line and a file: wav 0 out.wav");
    wav_format f = wav_format::pcm16;
    if (w.size() == 4) {
        if (w[3] != "mulaw") return bad("wav: unexpected '" + w[3] + "' (mulaw?)");
        f = wav_format::mulaw;
    }
    if (!board_.write_wav(line, w[2], f)) return bad("cannot write " + w[2]);
    std::size_t samples = board_.audio(line).size();
    // The audio has 8000 samples a second, so 12000 samples are reported as 1.50 s.
    print(fmt("%s: %zu samples (%.2f s) played on line %d", w[2].c_str(), samples, samples / 8000.0,
              line));
    return result::ok;
}

console::result console::cmd_timeline(const words_t &w) {
    int line;
    if (w.size() != 3 || !parse_line(w[1], &line))
        return bad("timeline needs a line and a file (or clear): timeline 0 call.svg");
    if (w[2] == "clear") {
        // Clearing deletes no records; it only moves the line's starting marks, one on each clock.
        // The requests and words commands still show the earlier entries.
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
    // The daemon's record is optional: if the call fails, the drawing is made without it and the
    // reason in why is not shown.
    if (ctl::ask(ctl::socket_path(root_), "history " + std::to_string(line) + " raw", &raw, &why,
                 1000)) {
        int64_t daemon_now = 0;
        // Called only for daemon_now, the daemon's clock reading, which gives the offset below;
        // the rows it returns are not used here.
        timeline::rows_from_record(raw, 0, true, &daemon_now);
        in.daemon_record = raw;
        in.record_offset_ms = board_.now() - daemon_now;
    }
    std::size_t events = 0;
    std::string svg = timeline_svg(in, &events);
    std::ofstream f(w[2], std::ios::binary | std::ios::trunc);
    // The flush brings out write errors still hidden in the stream's buffer, such as a full disk,
    // before success is reported.
    if (!f || !(f << svg) || !f.flush()) return bad("cannot write " + w[2]);
    print(fmt("%s: %zu happenings on line %d", w[2].c_str(), events, line));
    return result::ok;
}

}  // namespace sim
