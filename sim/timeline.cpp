// The board's view of a line turned into rows for the shared sequence-diagram renderer.
#include "timeline.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "diag/flight_recorder.h"
#include "platform/vpdsp.h"
#include "timeline_svg.h"

namespace sim {

namespace {

using timeline::AGENT;
using timeline::DAEMON;
using timeline::DSP;
using timeline::EXCHANGE;
using timeline::row;
using timeline::style;

constexpr uint32_t PASSWORD_TONE_CODE = 0x80808006;
constexpr std::size_t DTMF_KEY_AT = 5;  // "DTMF", a blank, the key

bool after_line(const std::string &note, const char *what) {
    // "line 2 ringing", "line 2: far end answered"
    std::size_t at = note.find(' ', 5);
    if (at == std::string::npos) return false;
    return note.find(what, at + 1) != std::string::npos;
}

// What the exchange did (arrow to the DSP) or what the board saw the daemon do (on the DSP).
row from_note(const timed_note &n) {
    static const char *exchange[] = {"ringing",   "caller gave up", "caller-ID transmission",
                                     "caller ID", "caller keys",    "far end",
                                     "polarity",  "hears",          "plugged",
                                     "unplugged"};
    std::size_t sp = n.text.find(' ', 5);
    std::string text = sp == std::string::npos ? n.text : n.text.substr(sp + 1);
    if (!text.empty() && text[0] == ':') text = text.substr(2);
    for (const char *e : exchange)
        if (after_line(n.text, e)) return {n.time_ms, EXCHANGE, DSP, text, style::exchange};
    // The exchange heard a digit the daemon dialled, the relay moved: the line itself.
    if (after_line(n.text, "dialled") || after_line(n.text, "seized") ||
        after_line(n.text, "released"))
        return {n.time_ms, DSP, EXCHANGE, text, style::line};
    return {n.time_ms, DSP, DSP, text, style::board};
}

// The DSP requests that matter to a call, in words; others (gains, GPIO reads) are left out.
bool from_request(const request_record &r, row *out) {
    if (r.null_arg || !rec_request_kept(uint32_t(r.code))) return false;
    uint32_t value2 = r.arg.size() >= 8 ? uint32_t(r.half(2)) | (uint32_t(r.half(3)) << 16) : 0;
    char buf[96];
    if (!rec_request_text(uint32_t(r.code), r.word(), value2, buf, sizeof buf)) return false;
    std::string text = buf;
    if (r.result < 0) text += std::string(" failed: ") + std::strerror(r.error);
    *out = {r.time_ms, DAEMON, DSP, text, r.result < 0 ? style::trouble : style::request};
    return true;
}

// The board's own echo of a request drawn already ("tone 0x80000000", "caller-ID receiver
// on"): one row for one happening.
bool echoes_request(const timed_note &n) {
    std::size_t sp = n.text.find(' ', 5);
    if (sp == std::string::npos) return false;
    std::string text = n.text.substr(sp + 1);
    return text.rfind("caller-ID receiver ", 0) == 0 ||
           (text.rfind("tone ", 0) == 0 && text.size() > 5 && std::isdigit((unsigned char)text[5]));
}

bool hook_closed(const request_record &r) {
    return r.code == VPDSP_GPIO_WRITE && !r.null_arg && (r.half(2) & r.half(1));
}

}  // namespace

std::vector<password_window> password_windows(int line, const std::vector<request_record> &requests,
                                              const std::vector<agent_line> &words,
                                              int64_t agent_offset_ms) {
    // Where a dialogue can end: the line seized, "hu" from the daemon, the agent's idle or busy.
    std::vector<int64_t> ends;
    for (const auto &r : requests)
        if (hook_closed(r)) ends.push_back(r.time_ms);
    for (const auto &w : words) {
        if (w.line != line) continue;
        bool end = w.from_daemon ? w.text.rfind("hu", 0) == 0
                                 : (w.text.rfind("idle", 0) == 0 || w.text.rfind("bz", 0) == 0);
        if (end) ends.push_back(w.time_ms + agent_offset_ms);
    }
    std::sort(ends.begin(), ends.end());
    std::vector<password_window> out;
    for (const auto &r : requests) {
        if (r.code != VPDSP_GEN_TONE || r.null_arg || r.word() != PASSWORD_TONE_CODE) continue;
        auto end = std::upper_bound(ends.begin(), ends.end(), r.time_ms);
        int64_t to = end == ends.end() ? std::numeric_limits<int64_t>::max() : *end;
        // A second password tone in the same dialogue (a repeat) extends nothing.
        if (!out.empty() && out.back().to_ms >= r.time_ms) continue;
        out.push_back({r.time_ms, to});
    }
    return out;
}

std::string shown_word(const agent_line &w, const std::vector<password_window> &windows,
                       int64_t agent_offset_ms) {
    if (w.secret) return shown_text(w);  // the console's own knowledge of the key
    if (w.from_daemon || w.text.rfind("DTMF", 0) != 0 || w.text.size() <= DTMF_KEY_AT)
        return w.text;
    int64_t t = w.time_ms + agent_offset_ms;
    for (const auto &p : windows) {
        // The key that ends a dialogue ("#") comes in before the seizure or "hu": inclusive.
        if (t >= p.from_ms && t <= p.to_ms) {
            std::string masked = w.text;
            for (std::size_t i = DTMF_KEY_AT; i < masked.size(); ++i) masked[i] = '*';
            return masked;
        }
    }
    return w.text;
}

std::string timeline_svg(const timeline_input &in, std::size_t *events) {
    // Within one millisecond: the daemon's request before what the board made of it.
    timeline::drawing d;
    d.line = in.line;
    d.from_ms = in.from_ms;
    for (const auto &r : in.requests) {
        row out;
        if (r.time_ms >= in.from_ms && from_request(r, &out)) d.rows.push_back(out);
    }
    // The daemon's states, from its own flight record, on its lifeline; its password states
    // also say when the exchange's keys are a password.
    auto states = timeline::rows_from_record(in.daemon_record, in.record_offset_ms, true);
    std::vector<password_window> auth;
    for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i].text.find("AUTH STATE") != std::string::npos)
            auth.push_back({states[i].t_ms, i + 1 < states.size()
                                                ? states[i + 1].t_ms
                                                : std::numeric_limits<int64_t>::max()});
    for (const auto &n : in.notes) {
        if (n.time_ms < in.from_ms || echoes_request(n)) continue;
        d.rows.push_back(from_note(n));
        std::string &text = d.rows.back().text;
        bool secret = std::any_of(auth.begin(), auth.end(), [&](const password_window &p) {
            return n.time_ms >= p.from_ms && n.time_ms <= p.to_ms;
        });
        if (secret && text.rfind("caller keys ", 0) == 0) text = "caller keys *";
    }
    auto windows = password_windows(in.line, in.requests, in.words, in.agent_offset_ms);
    windows.insert(windows.end(), auth.begin(), auth.end());
    for (const auto &w : in.words) {
        if (w.line != in.line || w.time_ms < in.agent_from_ms) continue;
        int64_t t = std::max(w.time_ms + in.agent_offset_ms, in.from_ms);
        std::string text = shown_word(w, windows, in.agent_offset_ms);
        if (w.from_daemon)
            d.rows.push_back({t, DAEMON, AGENT, text, style::to_agent});
        else
            d.rows.push_back({t, AGENT, DAEMON, text, style::from_agent});
    }
    // The daemon's times come in whole ms of its own clock, put on the board's through an offset
    // read once: a state entered within a millisecond of "timeline N clear" can land just
    // before it and is drawn at the start instead of being lost.
    constexpr int64_t CLOCK_SLACK_MS = 2;
    for (auto &r : states) {
        if (r.t_ms < in.from_ms - CLOCK_SLACK_MS) continue;
        r.t_ms = std::max(r.t_ms, in.from_ms);
        d.rows.push_back(std::move(r));
    }
    return timeline::svg(d, events);
}

}  // namespace sim
