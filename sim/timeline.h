// A line's timeline as an SVG sequence diagram: the exchange, the DSP, the daemon and the agent
// as four lifelines on one time axis, with what passed between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent_peer.h"
#include "board.h"

namespace sim {

struct timeline_input {
    int line = 0;
    int64_t from_ms = 0;                   // board time: nothing earlier is drawn
    int64_t agent_from_ms = 0;             // the same moment on the agent's clock
    int64_t agent_offset_ms = 0;           // board time = agent time + this
    std::vector<timed_note> notes;         // the board's notes of the line
    std::vector<request_record> requests;  // the line's DSP requests
    std::vector<agent_line> words;         // both ways, every line (filtered here)
};

// The SVG text; events counts what it drew.
std::string timeline_svg(const timeline_input &in, std::size_t *events = nullptr);

}  // namespace sim
