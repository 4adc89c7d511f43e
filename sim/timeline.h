// A line's timeline on the simulated board: the board's notes, the daemon's DSP requests, the
// words with the agent and, when the daemon answers on its control socket, its states, drawn
// by the shared sequence-diagram renderer.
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
    std::string daemon_record;             // "history LINE raw" from the daemon, or empty
    int64_t record_offset_ms = 0;          // board time = daemon time + this
};

// The SVG text; events counts what it drew.
std::string timeline_svg(const timeline_input &in, std::size_t *events = nullptr);

// A VoIP caller's password dialogue on the board's clock: from the password tone to the seizure
// of the line, the daemon's "hu" or the agent's end of the call.
struct password_window {
    int64_t from_ms, to_ms;
};
std::vector<password_window> password_windows(int line, const std::vector<request_record> &requests,
                                              const std::vector<agent_line> &words,
                                              int64_t agent_offset_ms);
// The word as the daemon's log shows it: a relayed key inside a password dialogue becomes
// "DTMF *".
std::string shown_word(const agent_line &w, const std::vector<password_window> &windows,
                       int64_t agent_offset_ms);

}  // namespace sim
