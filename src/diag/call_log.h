// Call records and counters per line: one record per call with its end cause, the last 64 kept
// per line, and the line's counters since start. Fed by the state changes and the few
// happenings diag_events passes on; knows lines by number only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t CALLS_KEPT = 64;  // per line
constexpr std::size_t CALL_NUMBER = 32;

enum class call_dir : uint8_t { pstn, voip };  // from the PSTN line, from VoIP
constexpr int CALL_DIRS = 2;

// Why a call ended; the names below are the fixed list the records and counters use.
enum class end_cause : uint8_t {
    agent_ended,
    far_busy_tone,
    far_reversal,
    loop_lost,
    unplugged,
    no_answer,
    timeout,
    wrong_password,
    line_failure,
    dsp_recovery,
    agent_gone,
};
constexpr int END_CAUSES = 11;

struct call_record {
    call_dir dir;
    end_cause cause;
    bool answered;
    int line;
    int64_t start_us, answer_us, end_us;  // wall clock; answer_us 0 when never answered
    char number[CALL_NUMBER];             // sent to the agent or dialled, after rewriting
    char caller[CALL_NUMBER];             // the caller's number, when known
};

struct line_counters {
    uint64_t calls[CALL_DIRS][END_CAUSES];
    uint64_t answered[CALL_DIRS];
    uint64_t busy_tone_releases, reversals, loop_losses;
    uint64_t cid_received, cid_refused_checksum, cid_refused_format;
    uint64_t dsp_hangs, reloads, device_losses;
    uint64_t agent_logins, agent_logouts, agent_send_failures;
};

// A state change of the line: a call starts when the line leaves idle, ends when it returns
// to idle or to line-failure supervision; event names the cause.
void calls_state_changed(int line, const char *from, const char *to, const char *event);
void calls_number(int line, const char *number);  // for the call starting or going on
void calls_caller(int line, const char *number);
// The line stopped ringing: a caller ID kept for a call that never started is dropped.
void calls_ring_over(int line);
void calls_answered(int line);
// A reversal in a call to the PSTN is the far end's answer.
void calls_reversed(int line);
// A cause the next end takes instead of the one its event names (a DSP recovery, the agent
// gone), when a call is going on.
void calls_cause_hint(int line, end_cause cause);
bool calls_active(int line);

// The line's records, oldest first; copies at most max, returns how many.
std::size_t calls_of(int line, call_record *out, std::size_t max);
// The counters of a line, for reading and for the hooks that count.
line_counters *counters_of(int line);

const char *call_dir_name(call_dir dir);      // "pstn", "voip"
const char *end_cause_name(end_cause cause);  // "agent_ended", "far_busy_tone", ...
// "2026-12-25T18:00:01.250Z"; "-" for 0.
const char *format_wall_us(int64_t us, char *out, std::size_t n);

void calls_reset();
