// The sequence diagram: rows in time order, equal neighbours merged, idle gaps folded, every
// text escaped whole before it goes into the drawing.
#include "timeline_svg.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "diag/flight_recorder.h"

namespace timeline {

namespace {

// Both tables are indexed by the lane enum, so their order must follow EXCHANGE, DSP, DAEMON,
// AGENT, and a new lane needs an entry in each as well as a higher bound in the loop that draws
// the lifelines.
constexpr int LANE_X[] = {110, 330, 550, 770};
constexpr const char *LANE_NAME[] = {"exchange (PSTN line)", "DSP (board)", "ata", "VoIP agent"};
constexpr int TOP = 70;
constexpr int ROW = 22;
constexpr int WIDTH = 900;
constexpr int64_t MERGE_MS = 1000;

const char *colour_of(style s) {
    switch (s) {
        case style::exchange:
        case style::line:
            return "#1f6fb2";
        case style::board:
            return "#555555";
        case style::request:
            return "#8a4b08";
        case style::to_agent:
            return "#2e7d32";
        case style::from_agent:
            return "#6a1b9a";
        case style::state:
            return "#00897b";
        case style::trouble:
            return "#c62828";
    }
    return "#000000";
}

// The attribute makes the compiler check the arguments against the format; it stands on a separate
// declaration because GCC does not accept it there on a definition.
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    // Output beyond 511 bytes is cut silently, so text of unknown length must be appended outside
    // this function, as draw_row does.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Picks one of three shapes: a box for a state, a dot for a happening on one lane, an arrow
// between two lanes. Each branch leaves a text element open, which the shared end fills and
// closes.
void draw_row(std::string &svg, int y, const row &r) {
    const char *colour = colour_of(r.kind);
    int x1 = LANE_X[r.from], x2 = LANE_X[r.to];
    std::string text = xml(r.text);
    if (r.kind == style::state) {
        // A box on the lifeline: the state the daemon is in from here on.
        int w = int(r.text.size()) * 7 + 12;
        // The width is estimated at 7 units a byte plus 12 of padding, from the unescaped text so
        // that an "&" counts once and not as "&amp;". "idle" gives 40, so the box starts 20 left
        // of the lifeline.
        svg +=
            fmt("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"16\" rx=\"3\" fill=\"#e0f2f1\" "
                "stroke=\"%s\"/>",
                x1 - w / 2, y - 8, w, colour);
        svg +=
            fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"%s\">", x1, y + 4, colour);
    } else if (x1 == x2) {
        svg += fmt("<circle cx=\"%d\" cy=\"%d\" r=\"4\" fill=\"%s\"/>", x1, y, colour);
        svg += fmt("<text x=\"%d\" y=\"%d\" fill=\"%s\">", x1 + 8, y + 4, colour);
    } else {
        // The tip stops 2 units short of the target lifeline and the head's base lies 8 behind it.
        // From DAEMON (550) to DSP (330) the tip is at 332 and the base at 340, so the arrow
        // points left.
        int tip = x2 > x1 ? x2 - 2 : x2 + 2;
        int head = x2 > x1 ? -8 : 8;
        int tx = std::min(x1, x2) + 6;
        svg +=
            fmt("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" "
                "stroke-width=\"1.5\"/><polygon points=\"%d,%d %d,%d %d,%d\" fill=\"%s\"/>",
                x1, y, tip, y, colour, tip, y, tip + head, y - 4, tip + head, y + 4, colour);
        svg += fmt("<text x=\"%d\" y=\"%d\" fill=\"%s\">", tx, y - 4, colour);
    }
    // Appended directly and not through fmt, whose buffer could cut a long text in the middle of
    // an entity.
    svg += text;
    svg += "</text>\n";
}

// The time is left out on purpose; the caller checks the distance itself.
bool same(const row &a, const row &b) {
    return a.from == b.from && a.to == b.to && a.kind == b.kind && a.text == b.text;
}

// Splits a line at tabs.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
        std::size_t tab = line.find('\t', at);
        // Empty fields are kept, so the count is the number of tabs plus one and positions stay
        // fixed: "a\t\tb" gives "a", "" and "b".
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return f;
        at = tab + 1;
    }
}

// Reports the line made: the exchange's doing, seen by the daemon through the DSP.
bool from_exchange(const std::string &text) {
    // Searching backwards from position 0 can match only at the start, so this is a case-sensitive
    // prefix test: "ringing" passes, "no ring" does not.
    for (const char *what : {"ring", "caller ID", "key", "reversal", "loop", "busy tone"})
        if (text.rfind(what, 0) == 0) return true;
    return false;
}

}  // namespace

std::string xml(const std::string &s) {
    std::string o;
    o.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                o += "&amp;";
                break;
            case '<':
                o += "&lt;";
                break;
            case '>':
                o += "&gt;";
                break;
            case '"':
                o += "&quot;";
                break;
            default:
                // The cast keeps UTF-8 bytes from 0x80 up intact; where char is signed they would
                // be negative and turn into '?'.
                o += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
        }
    }
    return o;
}

std::string svg(const drawing &d, std::size_t *events) {
    std::vector<row> rows = d.rows;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row &a, const row &b) { return a.t_ms < b.t_ms; });
    // Equal neighbours within a second: one row, counted.
    std::vector<row> drawn;
    std::vector<int> repeats;
    for (const row &r : rows) {
        // The window runs from the first row of a group, not from the latest repeat: equal rows at
        // 0, 900 and 1800 ms become one row counted twice and a new row at 1800.
        if (!drawn.empty() && same(drawn.back(), r) && r.t_ms - drawn.back().t_ms <= MERGE_MS) {
            ++repeats.back();
            continue;
        }
        drawn.push_back(r);
        repeats.push_back(1);
    }
    // The counts are added only after merging, because same() compares the text and a suffix would
    // stop further repeats from matching.
    for (std::size_t i = 0; i < drawn.size(); ++i)
        if (repeats[i] > 1) drawn[i].text += fmt(" (x%d)", repeats[i]);
    if (events) *events = drawn.size();

    // Folds are counted ahead because the height goes into the opening tag; the test must stay the
    // same as the one in the drawing loop below.
    int folds = 0;
    for (std::size_t i = 1; i < drawn.size(); ++i)
        if (drawn[i].t_ms - drawn[i - 1].t_ms > FOLD_MS) ++folds;
    // Ten rows and two folds give 70 + 13 * 22 + 30 = 386, while the last row sits at 334; no rows
    // at all still give 122.
    int height = TOP + int(drawn.size() + folds + 1) * ROW + 30;
    std::string out;
    out +=
        fmt("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
            "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n"
            "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
            "<text x=\"10\" y=\"20\" font-size=\"15\" font-weight=\"bold\">line %d: %zu "
            "happenings</text>\n",
            WIDTH, height, WIDTH, height, d.line, drawn.size());
    // SVG paints in document order, so the lifelines go first to lie beneath the rows.
    for (int l = 0; l < 4; ++l)
        out +=
            fmt("<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" font-weight=\"bold\">%s"
                "</text><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#bbbbbb\" "
                "stroke-dasharray=\"4 3\"/>\n",
                LANE_X[l], TOP - 24, xml(LANE_NAME[l]).c_str(), LANE_X[l], TOP - 14, LANE_X[l],
                height - 20);
    int y = TOP;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        const row &r = drawn[i];
        // A fold takes one extra row height however long the gap is; a gap of exactly FOLD_MS is
        // not folded.
        if (i > 0 && r.t_ms - drawn[i - 1].t_ms > FOLD_MS) {
            y += ROW;
            out +=
                fmt("<rect x=\"0\" y=\"%d\" width=\"%d\" height=\"12\" fill=\"#f3f3f3\"/>"
                    "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" fill=\"#777777\" "
                    "font-size=\"11\">%.1f s without a happening</text>\n",
                    y - 6, WIDTH, WIDTH / 2, y + 4, double(r.t_ms - drawn[i - 1].t_ms) / 1000.0);
        }
        y += ROW;
        out += fmt("<text x=\"8\" y=\"%d\" fill=\"#777777\" font-size=\"11\">%8.3f s</text>\n",
                   y + 4, double(r.t_ms - d.from_ms) / 1000.0);
        draw_row(out, y, r);
    }
    out += "</svg>\n";
    return out;
}

std::vector<row> rows_from_record(const std::string &raw, int64_t offset_ms, bool states_only,
                                  int64_t *now_ms) {
    std::vector<row> rows;
    std::istringstream in(raw);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f = fields(line);
        // The daemon's clock is handed back as it was read, without offset_ms; *now_ms stays
        // untouched if no such line comes.
        if (f.size() == 2 && f[0] == "now") {
            if (now_ms) *now_ms = std::strtoll(f[1].c_str(), nullptr, 10);
            continue;
        }
        // An entry has exactly nine fields: time, kind, one not read here, state name, request
        // code, its two arguments, failure flag and text. A tab inside the text would raise the
        // count and drop the entry.
        if (f.size() != 9) continue;
        row r;
        r.t_ms = std::strtoll(f[0].c_str(), nullptr, 10) + offset_ms;
        const std::string &kind = f[1], &text = f[8];
        if (kind == "state") {
            r.from = r.to = DAEMON;
            r.kind = style::state;
            r.text = f[3];
            rows.push_back(r);
            continue;
        }
        if (states_only) continue;
        if (kind == "dsp") {
            r.from = DAEMON;
            r.to = DSP;
            r.kind = f[7] == "1" ? style::trouble : style::request;
            uint32_t code = uint32_t(std::strtoul(f[4].c_str(), nullptr, 10));
            char buf[96];
            const char *decoded =
                code ? rec_request_text(code, uint32_t(std::strtoul(f[5].c_str(), nullptr, 10)),
                                        uint32_t(std::strtoul(f[6].c_str(), nullptr, 10)), buf,
                                        sizeof buf)
                     : nullptr;
            // A zero code or a null result falls back to the recorded text. The assignment copies
            // the decoded string, which may lie in buf, before buf goes out of scope.
            r.text = decoded ? decoded : text;
            if (f[7] == "1") r.text += " (failed)";
        } else if (kind == "line") {
            r.from = from_exchange(text) ? EXCHANGE : DSP;
            r.to = DAEMON;
            r.kind = style::exchange;
            r.text = text;
        } else if (kind == "to agent") {
            r.from = DAEMON;
            r.to = AGENT;
            r.kind = style::to_agent;
            r.text = text;
        } else if (kind == "from agent") {
            r.from = AGENT;
            r.to = DAEMON;
            r.kind = style::from_agent;
            r.text = text;
        } else {
            // Every remaining kind lands here, unknown ones included, and is shown as trouble on a
            // single lifeline, with the kind put before the text to tell them apart.
            r.from = r.to = kind == "device" ? DSP : DAEMON;
            r.kind = style::trouble;
            r.text = kind + ": " + text;
        }
        rows.push_back(r);
    }
    return rows;
}

}  // namespace timeline
