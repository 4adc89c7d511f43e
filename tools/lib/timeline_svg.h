// A line's timeline as an SVG sequence diagram: the exchange, the DSP, the daemon and the agent
// as four lifelines on one time axis, with what passed between them and the daemon's states on
// its own lifeline. One renderer for ata-linesim's timeline and ata-ctl's flight record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace timeline {

enum lane : int { EXCHANGE = 0, DSP = 1, DAEMON = 2, AGENT = 3 };

enum class style {
    exchange,    // what the exchange did
    line,        // the line itself: a digit dialled, the relay moving
    board,       // the board's own notes
    request,     // a DSP request of the daemon
    to_agent,    // a word from the daemon to the agent
    from_agent,  // a word from the agent
    state,       // the daemon entered a state (text: the state's name)
    trouble,     // device lost, recovery, a failed request
};

struct row {
    int64_t t_ms = 0;
    int from = DAEMON, to = DAEMON;  // lanes; from == to: a happening on that lifeline
    std::string text;
    style kind = style::board;
};

struct drawing {
    int line = 0;
    int64_t from_ms = 0;  // the time axis starts here
    std::vector<row> rows;
};

// Gaps longer than this between two rows are folded into one marked band.
constexpr int64_t FOLD_MS = 5000;

// The SVG text. Rows are drawn in time order (stable for equal times); a row equal to the one
// before it (lanes, kind and text) within a second is drawn once with a count. events: rows
// drawn.
std::string svg(const drawing &d, std::size_t *events = nullptr);

// Rows from the daemon's flight record as the control socket's "history LINE raw" gives it
// (the first line "now\t<ms>", then one entry per line). offset_ms is added to every time;
// states_only keeps the state changes alone. Lines that do not parse are skipped.
std::vector<row> rows_from_record(const std::string &raw, int64_t offset_ms, bool states_only,
                                  int64_t *now_ms = nullptr);

// Text escaped for SVG character data and attribute values; control bytes shown as '?'.
std::string xml(const std::string &s);

}  // namespace timeline
