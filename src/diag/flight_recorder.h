// A flight recorder per line: the last happenings of each line in a fixed ring, stamped with the
// framework's monotonic milliseconds. Recording copies a few bytes and never allocates; it knows
// lines by number only, so every floor can record what it sees.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int REC_LINES = 8;
constexpr std::size_t REC_ENTRIES = 256;  // per line; the oldest is overwritten
constexpr std::size_t REC_TEXT = 40;      // report text, agent word or event, cut to fit

enum class rec_kind : uint8_t {
    state,      // the line changed state: from, to, the event that moved it
    report,     // what the line reported: ring, loop, reversal, caller ID, keys, busy tone
    request,    // a DSP request that matters to a call: code, value, value2, failed
    agent_in,   // a word from the agent (a relayed password key masked)
    agent_out,  // a word to the agent
    device,     // a DSP device lost or back
    recovery,   // the daemon's own recovery of the line or its DSP
};

struct rec_entry {
    int64_t ms;
    uint32_t code;    // request: the request code
    uint32_t value;   // request: the first 32 bits of its argument
    uint32_t value2;  // request: the next 32 bits
    rec_kind kind;
    uint8_t failed;    // request: the driver refused it
    const char *from;  // state: names with static storage, as the state tables have them
    const char *to;
    char text[REC_TEXT];  // state: the event; others: what happened
};

void rec_state(int line, const char *from, const char *to, const char *event);
// text and an optional detail joined by a blank ("caller ID", "5551234 ALICE").
void rec_note(int line, rec_kind kind, const char *text, const char *detail = nullptr);
void rec_request(int line, uint32_t code, const void *arg, std::size_t arg_size, int result);

// The entries of a line, oldest first: copies at most max into out, returns how many.
std::size_t rec_history(int line, rec_entry *out, std::size_t max);
// Entries recorded on the line since start (also those the ring has dropped).
uint64_t rec_count(int line);
// The line's state as the last state entry left it (null before any).
const char *rec_current_state(int line);

// Every ring empty again; for tests and ata_reset_globals.
void rec_reset();

// The name of a kind as history shows it ("state", "line", "dsp", "from agent", ...).
const char *rec_kind_name(rec_kind kind);
// A DSP request in words ("dial 5", "hook relay closed (off hook)", "tone detection on").
// Writes at most n bytes; returns out. Null when the request is not one the recorder keeps.
const char *rec_request_text(uint32_t code, uint32_t value, uint32_t value2, char *out,
                             std::size_t n);
// Whether the recorder keeps requests with this code.
bool rec_request_kept(uint32_t code);
