// A line's timeline as an SVG sequence diagram, one row per happening in time order.
#include "timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/vpdsp.h"

namespace sim {

namespace {

enum lane { EXCHANGE = 0, DSP = 1, DAEMON = 2, AGENT = 3 };
constexpr int LANE_X[] = {110, 330, 550, 770};
constexpr const char *LANE_NAME[] = {"exchange (PSTN line)", "DSP (board)", "ata", "VoIP agent"};
constexpr int TOP = 70;
constexpr int ROW = 22;
constexpr int WIDTH = 900;

struct row {
    int64_t t;
    int from, to;  // lanes; from == to: a happening on that lifeline
    std::string text;
    const char *colour;
};

std::string xml(const std::string &s) {
    std::string o;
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
                o += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
        }
    }
    return o;
}

bool starts_after_line(const std::string &note, const char *what) {
    // "line 2 ringing", "line 2: far end answered"
    std::size_t at = note.find(' ', 5);
    if (at == std::string::npos) return false;
    std::string rest = note.substr(at + 1);
    return rest.find(what) != std::string::npos;
}

// What the exchange did (arrow to the DSP) or what the board saw the daemon do (on the DSP).
row from_note(const timed_note &n) {
    static const char *exchange[] = {"ringing", "caller gave up", "caller-ID transmission",
                                     "far end", "polarity",       "hears",
                                     "plugged", "unplugged"};
    std::size_t sp = n.text.find(' ', 5);
    std::string text = sp == std::string::npos ? n.text : n.text.substr(sp + 1);
    if (!text.empty() && text[0] == ':') text = text.substr(2);
    for (const char *e : exchange)
        if (starts_after_line(n.text, e)) return {n.time_ms, EXCHANGE, DSP, text, "#1f6fb2"};
    // The exchange heard a digit the daemon dialled, the relay moved: the line itself.
    if (starts_after_line(n.text, "dialled") || starts_after_line(n.text, "seized") ||
        starts_after_line(n.text, "released"))
        return {n.time_ms, DSP, EXCHANGE, text, "#1f6fb2"};
    return {n.time_ms, DSP, DSP, text, "#555555"};
}

// The DSP requests that matter to a call; others (gains, GPIO reads) are left out.
bool from_request(const request_record &r, row *out) {
    char buf[80];
    const char *what = nullptr;
    switch (r.code) {
        case VPDSP_GPIO_WRITE:
            std::snprintf(buf, sizeof buf, "hook relay %s",
                          (r.half(2) & r.half(1)) ? "closed (off hook)" : "open (on hook)");
            break;
        case VPDSP_GEN_TONE:
            std::snprintf(buf, sizeof buf, "tone %#x", r.word());
            break;
        case VPDSP_GEN_DTMF:
            std::snprintf(buf, sizeof buf, "DTMF %#x", r.word());
            break;
        case VPDSP_DTMF_DETECT:
            what = "DTMF detection";
            break;
        case VPDSP_TONE_DETECT:
            what = "tone detection";
            break;
        case VPDSP_CID_RX:
            what = "caller-ID receiver";
            break;
        case VPDSP_PLAY_MODE:
            what = "play mode (prompt)";
            break;
        case VPDSP_MUTE:
            what = "mute";
            break;
        case VPDSP_SET_EC:
            what = "echo canceller";
            break;
        default:
            return false;
    }
    if (what) std::snprintf(buf, sizeof buf, "%s %#x", what, r.word());
    std::string text = buf;
    if (r.result < 0) text += std::string(" failed: ") + std::strerror(r.error);
    *out = {r.time_ms, DAEMON, DSP, text, "#8a4b08"};
    return true;
}

void arrow(std::string &svg, int y, const row &r) {
    char buf[512];
    int x1 = LANE_X[r.from], x2 = LANE_X[r.to];
    std::string text = xml(r.text);
    if (x1 == x2) {
        std::snprintf(buf, sizeof buf,
                      "<circle cx=\"%d\" cy=\"%d\" r=\"4\" fill=\"%s\"/>"
                      "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n",
                      x1, y, r.colour, x1 + 8, y + 4, r.colour, text.c_str());
    } else {
        int tip = x2 > x1 ? x2 - 2 : x2 + 2;
        int head = x2 > x1 ? -8 : 8;
        int tx = std::min(x1, x2) + 6;
        std::snprintf(buf, sizeof buf,
                      "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" "
                      "stroke-width=\"1.5\"/><polygon points=\"%d,%d %d,%d %d,%d\" fill=\"%s\"/>"
                      "<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n",
                      x1, y, tip, y, r.colour, tip, y, tip + head, y - 4, tip + head, y + 4,
                      r.colour, tx, y - 4, r.colour, text.c_str());
    }
    svg += buf;
}

}  // namespace

std::string timeline_svg(const timeline_input &in, std::size_t *events) {
    // Within one millisecond: the daemon's request before what the board made of it.
    std::vector<row> rows;
    for (const auto &r : in.requests) {
        row out;
        if (r.time_ms >= in.from_ms && from_request(r, &out)) rows.push_back(out);
    }
    for (const auto &n : in.notes)
        if (n.time_ms >= in.from_ms) rows.push_back(from_note(n));
    for (const auto &w : in.words) {
        if (w.line != in.line || w.time_ms < in.agent_from_ms) continue;
        int64_t t = std::max(w.time_ms + in.agent_offset_ms, in.from_ms);
        if (w.from_daemon)
            rows.push_back({t, DAEMON, AGENT, w.text, "#2e7d32"});
        else
            rows.push_back({t, AGENT, DAEMON, w.text, "#6a1b9a"});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const row &a, const row &b) { return a.t < b.t; });
    if (events) *events = rows.size();

    int height = TOP + int(rows.size() + 1) * ROW + 30;
    std::string svg;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
                  "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                  "<text x=\"10\" y=\"20\" font-size=\"15\" font-weight=\"bold\">line %d: %zu "
                  "happenings</text>\n",
                  WIDTH, height, WIDTH, height, in.line, rows.size());
    svg += buf;
    for (int l = 0; l < 4; ++l) {
        std::snprintf(buf, sizeof buf,
                      "<text x=\"%d\" y=\"%d\" text-anchor=\"middle\" font-weight=\"bold\">%s"
                      "</text><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#bbbbbb\" "
                      "stroke-dasharray=\"4 3\"/>\n",
                      LANE_X[l], TOP - 24, LANE_NAME[l], LANE_X[l], TOP - 14, LANE_X[l],
                      height - 20);
        svg += buf;
    }
    int y = TOP;
    for (const auto &r : rows) {
        y += ROW;
        double s = double(r.t - in.from_ms) / 1000.0;
        std::snprintf(buf, sizeof buf,
                      "<text x=\"8\" y=\"%d\" fill=\"#777777\" font-size=\"11\">%8.3f s</text>\n",
                      y + 4, s);
        svg += buf;
        arrow(svg, y, r);
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace sim
