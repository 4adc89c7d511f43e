// Call records, their log record at the end of each call, and the counters.
#include "diag/call_log.h"

#include <cstdio>
#include <cstring>

#include "platform/framework.h"

namespace {

// Turns the state changes of each line into call records, counters and one log record per finished
// call. calls_state_changed opens a record when a line leaves rest and has end_call close it when
// the line comes back or fails; in between, the other calls_ functions fill in numbers, answer
// time and cause. Numbers that arrive before the call opens wait in the pending buffers.
// Everything lives in the lines array, where all-zero means no call and no history.
constexpr int LINES = 8;

struct line_calls {
    // A ring: the record numbered i, counting from 0, sits in slot i % CALLS_KEPT, so count gives
    // both the next slot and the number of valid records.
    call_record kept[CALLS_KEPT];
    uint64_t count;  // records ever ended on the line
    bool active;
    bool hinted;
    end_cause hint;
    call_record now;                   // the call going on
    char pending_number[CALL_NUMBER];  // seen before the line left idle
    char pending_caller[CALL_NUMBER];
    line_counters counters;
};

line_calls lines[LINES];

// The range check for line numbers, which count from 0; functions taking a line do nothing, or
// return an empty result, when this gives null.
line_calls *of(int line) {
    return line >= 0 && line < LINES ? &lines[line] : nullptr;
}

bool named(const char *s, const char *name) {
    return s && std::strcmp(s, name) == 0;
}

// A null state counts as rest, so a line's first change into a working state can open a call.
bool at_rest(const char *state) {
    return !state || named(state, "FXO IDLE STATE");
}

bool line_failed(const char *state) {
    return named(state, "FXO HW FAILE STATE");
}

// The event that brought the line back names how the call ended.
end_cause cause_of(const char *event, const char *to) {
    // The loop gone and the line check finding no line: the cable is out.
    if (line_failed(to))
        return named(event, "LineDiscnt") ? end_cause::unplugged : end_cause::line_failure;
    struct row {
        const char *event;
        end_cause cause;
    };
    // Reached only when the line did not fail, so LineDiscnt means loop_lost here but unplugged
    // above. Names are compared with case.
    static const row rows[] = {
        {"IPPINFO_IDLE", end_cause::agent_ended},
        {"IPPINFO_BZ_TONE", end_cause::agent_ended},
        {"IPPINFO_HU", end_cause::agent_ended},
        {"BZ_TONE_DETECTED", end_cause::far_busy_tone},
        {"PSTNCallDrop", end_cause::far_reversal},
        {"LineRvs", end_cause::far_reversal},
        {"LineDiscnt", end_cause::loop_lost},
        {"PSTNReleaseCall", end_cause::no_answer},
        {"OnTimedOut", end_cause::timeout},
        {"AuthFail", end_cause::wrong_password},
        {"PoundKeyPress", end_cause::wrong_password},
        {"IPPINFO_RSIP", end_cause::agent_gone},
    };
    for (const row &r : rows)
        if (named(event, r.event)) return r.cause;
    // Also the answer for a null event or one missing from the table.
    return end_cause::line_failure;
}

void copy(char *to, const char *from) {
    std::size_t n = 0;
    // Cuts a number at CALL_NUMBER - 1 characters to leave room for the terminator; null gives an
    // empty string.
    for (; from && from[n] && n + 1 < CALL_NUMBER; ++n) to[n] = from[n];
    to[n] = '\0';
}

// A number as a log collector can take it in key=value form: no blanks, nothing unprintable.
const char *field(const char *s, char *out, std::size_t n) {
    // Returns a literal and leaves out unwritten, so callers must use the return value, not their
    // buffer.
    if (!s || !*s) return "-";
    std::size_t i = 0;
    for (; *s && i + 1 < n; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // One underscore per byte replaced: "12 34=5" becomes "12_34_5".
        out[i++] = (c <= ' ' || c >= 0x7f || c == '=' || c == '"') ? '_' : char(c);
    }
    out[i] = '\0';
    return out;
}

void log_call(const call_record &c) {
    char start[32], answer[32], end[32], number[CALL_NUMBER], caller[CALL_NUMBER];
    long long duration_ms = (c.end_us - c.start_us) / 1000;
    // All the texts are arguments of one call, hence a buffer for each. An unanswered call has
    // answer_us 0, which prints as "-".
    ATA_LOG(3,
            "CALL line=%d direction=%s start=%s answer=%s end=%s duration_ms=%lld number=%s "
            "caller=%s cause=%s",
            c.line, call_dir_name(c.dir), format_wall_us(c.start_us, start, sizeof start),
            format_wall_us(c.answer_us, answer, sizeof answer),
            format_wall_us(c.end_us, end, sizeof end), duration_ms,
            field(c.number, number, sizeof number), field(c.caller, caller, sizeof caller),
            end_cause_name(c.cause));
}

void end_call(line_calls &l, end_cause cause) {
    call_record &c = l.now;
    c.end_us = fw_wall_time_us();
    c.cause = cause;
    // Stored before count goes up; once the ring is full this overwrites the oldest record.
    l.kept[l.count % CALLS_KEPT] = c;
    ++l.count;
    line_counters &k = l.counters;
    ++k.calls[int(c.dir)][int(cause)];
    if (c.answered) ++k.answered[int(c.dir)];
    if (cause == end_cause::far_busy_tone) ++k.busy_tone_releases;
    l.active = false;
    l.hinted = false;
    // Without this the next call on the line would start with this call's numbers.
    l.pending_number[0] = l.pending_caller[0] = '\0';
    log_call(c);
}

}  // namespace

void calls_state_changed(int line, const char *from, const char *to, const char *event) {
    line_calls *l = of(line);
    if (!l) return;
    bool back = at_rest(to) || line_failed(to);
    // Leaving the failure state opens no call, since that state is not at rest; nor does going
    // from idle to failure.
    if (!l->active && at_rest(from) && !back) {
        call_record &c = l->now;
        // Clears answered and answer_us from the previous call, which calls_answered relies on.
        std::memset(&c, 0, sizeof c);
        c.line = line;
        c.dir = named(event, "IPPINFO_RG") ? call_dir::voip : call_dir::pstn;
        c.start_us = fw_wall_time_us();
        copy(c.number, l->pending_number);
        copy(c.caller, l->pending_caller);
        l->active = true;
        l->hinted = false;
    } else if (l->active && back) {
        // A hint given during the call outranks whatever the closing event suggests.
        end_call(*l, l->hinted ? l->hint : cause_of(event, to));
    }
}

void calls_number(int line, const char *number) {
    line_calls *l = of(line);
    if (!l || !number) return;
    copy(l->active ? l->now.number : l->pending_number, number);
}

void calls_caller(int line, const char *number) {
    line_calls *l = of(line);
    if (!l || !number) return;
    copy(l->active ? l->now.caller : l->pending_caller, number);
}

void calls_ring_over(int line) {
    line_calls *l = of(line);
    // Only the waiting number is dropped; once a call is open its caller is already in the record.
    if (l && !l->active) l->pending_caller[0] = '\0';
}

void calls_answered(int line) {
    line_calls *l = of(line);
    // The first answer counts; a repeat must not move answer_us.
    if (!l || !l->active || l->now.answered) return;
    l->now.answered = true;
    l->now.answer_us = fw_wall_time_us();
}

void calls_reversed(int line) {
    line_calls *l = of(line);
    // On a pstn call a reversal is not taken as an answer.
    if (l && l->active && l->now.dir == call_dir::voip) calls_answered(line);
}

void calls_cause_hint(int line, end_cause cause) {
    line_calls *l = of(line);
    if (!l || !l->active) return;
    l->hinted = true;
    l->hint = cause;
}

bool calls_active(int line) {
    line_calls *l = of(line);
    return l && l->active;
}

std::size_t calls_of(int line, call_record *out, std::size_t max) {
    line_calls *l = of(line);
    if (!l || !out) return 0;
    uint64_t held = l->count < CALLS_KEPT ? l->count : CALLS_KEPT;
    std::size_t n = held < max ? std::size_t(held) : max;
    // Picks the newest n records and hands them out oldest first. With count at CALLS_KEPT + 3 and
    // ample room, first is 3, the slot of the oldest survivor.
    uint64_t first = l->count - n;
    for (std::size_t i = 0; i < n; ++i) out[i] = l->kept[(first + i) % CALLS_KEPT];
    return n;
}

line_counters *counters_of(int line) {
    line_calls *l = of(line);
    return l ? &l->counters : nullptr;
}

const char *call_dir_name(call_dir dir) {
    return dir == call_dir::voip ? "voip" : "pstn";
}

const char *end_cause_name(end_cause cause) {
    // The order must follow the values of end_cause, which index this array.
    static const char *const names[END_CAUSES] = {
        "agent_ended", "far_busy_tone",  "far_reversal", "loop_lost",    "unplugged",  "no_answer",
        "timeout",     "wrong_password", "line_failure", "dsp_recovery", "agent_gone",
    };
    int i = int(cause);
    return i >= 0 && i < END_CAUSES ? names[i] : "?";
}

const char *format_wall_us(int64_t us, char *out, std::size_t n) {
    // The text takes 24 characters and a terminator. Zero stands for a time never set.
    if (n < 25 || us <= 0) {
        if (n) std::snprintf(out, n, "-");
        return out;
    }
    // By hand rather than gmtime and printf: a list of 512 calls has 1536 of these in one
    // callback. Days to the civil date as in Howard Hinnant's algorithm.
    int64_t ms = us / 1000;
    int64_t days = ms / 86400000, in_day = ms % 86400000;
    // Counts days from 1 March of year 0 in eras of 400 years (146097 days). Starting years in
    // March puts the leap day last. Day 11016 gives era 4, doe 146096, yoe 399, doy 365, mp 11: 29
    // February 2000.
    int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int day = int(doy - (153 * mp + 2) / 5 + 1), month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, hence the added 1.
    int year = int(yoe + era * 400 + (month <= 2));
    auto put = [](char *at, int64_t v, int width) {
        // Fills from the right with leading zeros and writes no terminator: 7 at width 3 is "007".
        for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = char('0' + v % 10);
    };
    put(out, year, 4);
    out[4] = '-';
    put(out + 5, month, 2);
    out[7] = '-';
    put(out + 8, day, 2);
    out[10] = 'T';
    // For in_day 45296789 the fields come out as 12:34:56.789.
    put(out + 11, in_day / 3600000, 2);
    out[13] = ':';
    put(out + 14, in_day / 60000 % 60, 2);
    out[16] = ':';
    put(out + 17, in_day / 1000 % 60, 2);
    out[19] = '.';
    put(out + 20, in_day % 1000, 3);
    out[23] = 'Z';
    out[24] = '\0';
    return out;
}

void calls_reset() {
    // Calls still open are forgotten without a record or log line; pointers from counters_of stay
    // valid and read zero.
    std::memset(lines, 0, sizeof lines);
}
