// The diagnostics written out: status, history, calls and counters as text, JSON or
// Prometheus text, into a fixed buffer.
#include "diag/diag_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "diag/call_log.h"
#include "diag/flight_recorder.h"
#include "platform/framework.h"

namespace {

// Line numbers run from 0 to LINES - 1 in each loop below, and line_of turns away the rest.
constexpr int LINES = REC_LINES;

// Appends bytes as they are; a cut buffer takes nothing more.
void put(diag_out *o, const char *s, std::size_t n) {
    // All or nothing: the piece goes in whole or not at all, with one byte kept for the
    // terminator. With size 10 and len 6, three bytes fit (6 + 3 + 1 = 10) and four set cut. Cut
    // stays set, so a later, shorter piece cannot land after a gap.
    if (o->cut || o->len + n + 1 > o->size) {
        o->cut = true;
        return;
    }
    std::memcpy(o->buf + o->len, s, n);
    o->len += n;
    o->buf[o->len] = '\0';
}

// A JSON string: quotes, backslashes and control bytes escaped. Runs of plain bytes are copied
// at once; this is most of every answer.
void json_str(diag_out *o, const char *s) {
    // A null string comes out as an empty JSON string, since both the loop and the last copy test
    // s.
    put(o, "\"", 1);
    const char *run = s;
    for (; s && *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it came.
        if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7f) continue;
        // The plain bytes before the special one must go out first. For a"b this writes a, then
        // the escaped quote, and the copy after the loop writes b.
        put(o, run, std::size_t(s - run));
        char esc[8];
        int n = (c == '"' || c == '\\') ? std::snprintf(esc, sizeof esc, "\\%c", c)
                                        : std::snprintf(esc, sizeof esc, "\\u%04x", c);
        put(o, esc, std::size_t(n));
        run = s + 1;
    }
    if (s) put(o, run, std::size_t(s - run));
    put(o, "\"", 1);
}

// What an entry says, in words: the decoded request, the state change, the word.
const char *entry_text(const rec_entry &e, char *buf, std::size_t n) {
    // A request entry with code 0 has nothing to decode and falls through to its own text.
    if (e.kind == rec_kind::request && e.code) {
        if (!rec_request_text(e.code, e.value, e.value2, buf, n))
            std::snprintf(buf, n, "%#x", e.code);
        if (e.failed) {
            // The mark is appended at the end of what is already there and bounded by the room
            // left, so a long request text may lose part of it.
            std::size_t l = std::strlen(buf);
            std::snprintf(buf + l, n - l, " (failed)");
        }
        return buf;
    }
    if (e.kind == rec_kind::state) {
        std::size_t k = 0;
        // Joins the three parts by hand, "idle -> ringing" for instance, and stops one byte short
        // of n for the terminator. A missing state shows as "(none)".
        for (const char *part : {e.from ? e.from : "(none)", " -> ", e.to ? e.to : "(none)"})
            for (; *part && k + 1 < n; ++part) buf[k++] = *part;
        buf[k] = '\0';
        return buf;
    }
    return e.text;
}

// These two buffers are shared by all answers and overwritten by each history or calls request, so
// two such answers must not be built at the same time. What they hold has to be written out before
// the next fill.
rec_entry history_buf[REC_ENTRIES];
call_record calls_buf[CALLS_KEPT];

void put_str(diag_out *o, const char *s) {
    put(o, s, std::strlen(s));
}

// A number without printf: hundreds of these go into one answer.
void put_int(diag_out *o, long long v) {
    // Room for the 20 digits of the largest 64-bit value or for a sign and 19 digits.
    char digits[24];
    int n = 0;
    bool negative = v < 0;
    // Negating in unsigned arithmetic keeps the most negative value defined, where -v would
    // overflow.
    unsigned long long u = negative ? 0ull - (unsigned long long)v : (unsigned long long)v;
    // The body runs at least once so that 0 gives "0". Digits are laid down from the end of the
    // array backwards: -42 stores 2, 4 and then the sign, and the last three bytes are copied out.
    do {
        digits[sizeof digits - 1 - n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative) digits[sizeof digits - 1 - n++] = '-';
    put(o, digits + sizeof digits - n, std::size_t(n));
}

void call_json(diag_out *o, const call_record &c) {
    // One time buffer does for all three times, because put_str copies each before the next is
    // formatted.
    char t[32];
    put_str(o, "{\"line\":");
    put_int(o, c.line);
    put_str(o, ",\"direction\":\"");
    put_str(o, call_dir_name(c.dir));
    put_str(o, "\",\"start\":\"");
    put_str(o, format_wall_us(c.start_us, t, sizeof t));
    put_str(o, "\",\"answer\":\"");
    // A call never answered has answer_us 0, which shows as "-" here rather than as a JSON null.
    put_str(o, format_wall_us(c.answer_us, t, sizeof t));
    put_str(o, "\",\"end\":\"");
    put_str(o, format_wall_us(c.end_us, t, sizeof t));
    put_str(o, "\",\"duration_ms\":");
    // Microseconds to whole milliseconds, rounded towards zero: 1999 us gives 1. It runs from the
    // start of the call, not from the answer, so ringing is included.
    put_int(o, (c.end_us - c.start_us) / 1000);
    put_str(o, c.answered ? ",\"answered\":true,\"number\":" : ",\"answered\":false,\"number\":");
    // The two numbers come from outside and go through the escaping; the direction, the cause and
    // the times come from fixed forms and are copied as they are.
    json_str(o, c.number);
    put_str(o, ",\"caller\":");
    json_str(o, c.caller);
    put_str(o, ",\"cause\":\"");
    put_str(o, end_cause_name(c.cause));
    put_str(o, "\"}");
}

void call_text(diag_out *o, const call_record &c) {
    char t[2][32];
    // The length is in seconds from start to end, as in the JSON form: 12340000 us shows as 12.3
    // s. An empty number or caller shows as "-", which keeps the columns readable.
    diag_printf(o, "line %d  %-4s  %s  %8.1f s  %-9s  number %s  caller %s  %s\n", c.line,
                call_dir_name(c.dir), format_wall_us(c.start_us, t[0], 32),
                double(c.end_us - c.start_us) / 1e6, c.answered ? "answered" : "unanswered",
                c.number[0] ? c.number : "-", c.caller[0] ? c.caller : "-",
                end_cause_name(c.cause));
    (void)t[1];
}

// The counters of one line, by name, for each form.
struct counter_field {
    const char *name;  // as JSON and text show it; ata_<name>_total in Prometheus
    // A pointer to member, so that one table reads the same counter from whichever line is being
    // written.
    uint64_t line_counters::*field;
    const char *help;
};

// A new entry here appears at once in text, JSON, Prometheus and the log. Changing a name changes
// the JSON key and the metric name that readers look for. The counters that carry a direction,
// cause or reason are not in the table and are written by hand in each form. The help texts go
// into HELP lines unescaped, so they must hold no newline or backslash.
const counter_field FIELDS[] = {
    {"busy_tone_releases", &line_counters::busy_tone_releases,
     "Calls ended by the far end's busy tone."},
    {"reversals", &line_counters::reversals, "Polarity reversals the line reported."},
    {"loop_losses", &line_counters::loop_losses, "Losses of loop current on a seized line."},
    {"caller_ids_received", &line_counters::cid_received, "Caller IDs received and parsed."},
    {"dsp_hangs", &line_counters::dsp_hangs, "DSP requests that timed out (hung DSP)."},
    {"dsp_reloads", &line_counters::reloads, "DSP reloads started for the line."},
    {"device_losses", &line_counters::device_losses, "Losses of the line's DSP device."},
    {"agent_logins", &line_counters::agent_logins, "Agent logins (SVRD) on the line."},
    {"agent_logouts", &line_counters::agent_logouts, "Agent logouts (RSIP) on the line."},
    {"agent_send_failures", &line_counters::agent_send_failures,
     "Words to the agent that could not be sent."},
};

// The total is summed from the table of directions and causes each time, so it cannot drift from
// the single counts. It counts calls by their end cause, so one still going on is not in it.
uint64_t calls_total(const line_counters &k) {
    uint64_t n = 0;
    for (auto &dir : k.calls)
        for (uint64_t c : dir) n += c;
    return n;
}

void loop_json(diag_out *o) {
    fw_loop_figures f = fw_loop_stats();
    // The object is left open here: the CPU figures may follow, and the last line of the function
    // closes it.
    diag_printf(o,
                "{\"callbacks\":%llu,\"longest_callback_us\":%lld,\"longest_callback\":\"%s\","
                "\"longest_own_callback_us\":%lld,\"timers_armed\":%d",
                (unsigned long long)f.callbacks, (long long)(f.longest.duration_ns / 1000),
                f.longest.name ? f.longest.name : "", (long long)(f.longest_own.duration_ns / 1000),
                f.timers_armed);
    // The CPU-time figures once the daemon keeps them (--cpu-time).
    if (fw_cpu_time()) {
        // Durations are kept in nanoseconds and shown in whole microseconds, so 1500999 ns gives
        // 1500.
        diag_printf(o, ",\"longest_callback_cpu_us\":%lld,\"over_budget\":[",
                    (long long)(f.longest_cpu.duration_ns / 1000));
        fw_over_budget over[FW_OVER_BUDGET_KINDS];
        // The return value is taken as the number of entries filled; with none, the list is
        // written empty.
        int n = fw_over_budget_callbacks(over, FW_OVER_BUDGET_KINDS);
        for (int i = 0; i < n; ++i)
            diag_printf(
                o, "%s{\"callback\":\"%s\",\"timer\":%s,\"times\":%llu,\"longest_cpu_us\":%lld}",
                i ? "," : "", over[i].name ? over[i].name : "", over[i].timer ? "true" : "false",
                (unsigned long long)over[i].times, (long long)(over[i].longest_ns / 1000));
        diag_printf(o, "]");
    }
    diag_printf(o, "}");
}

void loop_text(diag_out *o) {
    fw_loop_figures f = fw_loop_stats();
    // Stays empty when no CPU time is kept, so the one format below serves both cases.
    char cpu[40] = "";
    if (fw_cpu_time())
        std::snprintf(cpu, sizeof cpu, ", CPU %lld us",
                      (long long)(f.longest_cpu.duration_ns / 1000));
    diag_printf(o, "loop: %llu callbacks, longest %lld us (%s), own %lld us%s, %d timers armed\n",
                (unsigned long long)f.callbacks, (long long)(f.longest.duration_ns / 1000),
                f.longest.name ? f.longest.name : "-",
                (long long)(f.longest_own.duration_ns / 1000), cpu, f.timers_armed);
    // One line for each callback kind that went over the budget, after the summary; with none,
    // nothing is added.
    fw_over_budget over[FW_OVER_BUDGET_KINDS];
    int n = fw_over_budget_callbacks(over, FW_OVER_BUDGET_KINDS);
    for (int i = 0; i < n; ++i)
        diag_printf(o, "over budget: %s (%s) over %lld us of CPU %llu times, longest %lld us\n",
                    over[i].name ? over[i].name : "-", over[i].timer ? "timer" : "descriptor",
                    (long long)(FW_CALLBACK_BUDGET_NS / 1000), (unsigned long long)over[i].times,
                    (long long)(over[i].longest_ns / 1000));
}

// The status and the counters both end with the loop's figures: JSON closes its list of lines
// first.
void end_with_loop(diag_out *o, bool json) {
    // The caller must have left its "lines" list and the outer object open: the bracket closes the
    // list, and the brace after the loop figures closes the object.
    if (json) {
        diag_printf(o, "],\"loop\":");
        loop_json(o);
        diag_printf(o, "}\n");
    } else {
        loop_text(o);
    }
}

}  // namespace

// Also used to start over in the same buffer, as the control socket does when an answer was cut
// and an error takes its place. The buffer stays the caller's and must outlive the diag_out.
void diag_out_init(diag_out *o, char *buf, std::size_t size) {
    o->buf = buf;
    o->size = size;
    o->len = 0;
    o->cut = false;
    // A buffer of size 0 is not touched at all.
    if (size) buf[0] = '\0';
}

void diag_printf(diag_out *o, const char *fmt, ...) {
    // With no room for even one character and the terminator the output counts as cut, even if the
    // format would have printed nothing.
    if (o->cut || o->len + 1 >= o->size) {
        o->cut = true;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf never writes past the room given, but returns the length the whole text needs,
    // which is how the cut is noticed.
    int n = std::vsnprintf(o->buf + o->len, o->size - o->len, fmt, ap);
    va_end(ap);
    // A length equal to the room left is already too long, because the terminator needs a byte.
    // With size 16 and len 10, five characters fit and six are cut.
    if (n < 0 || o->len + std::size_t(n) >= o->size) {
        // Cut at the last whole line, so that a reader never takes half a record for one.
        o->cut = true;
        // Takes back the part vsnprintf did write, so the buffer ends where the last complete
        // piece ended.
        o->buf[o->len] = '\0';
        return;
    }
    o->len += std::size_t(n);
}

// Whether the line has reported a state since start: the lines the daemon runs.
static bool diag_line_known(int line) {
    // Lines without a state are left out of status, counters, Prometheus and the log, so unused
    // ones do not show up as rows of zeros.
    return rec_current_state(line) != nullptr;
}

// Only JSON is told apart here; the raw form gives the same as text.
static void diag_status(diag_out *o, diag_form form) {
    bool json = form == diag_form::json;
    if (json)
        diag_printf(o, "{\"version\":\"%s\",\"lines\":[", ATA_VERSION);
    else
        diag_printf(o, "ata %s\n", ATA_VERSION);
    bool first = true;
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        // The pointer is used unchecked, here and in the other reports, so counters_of has to give
        // counters for each line below LINES that has a state.
        const line_counters &k = *counters_of(line);
        if (json) {
            diag_printf(o, "%s{\"line\":%d,\"state\":", first ? "" : ",", line);
            json_str(o, rec_current_state(line));
            diag_printf(o, ",\"in_call\":%s,\"calls\":%llu,\"recorded\":%llu}",
                        calls_active(line) ? "true" : "false", (unsigned long long)calls_total(k),
                        (unsigned long long)rec_count(line));
        } else {
            diag_printf(o, "line %d: %s%s, %llu calls, %llu happenings recorded\n", line,
                        rec_current_state(line), calls_active(line) ? " (in a call)" : "",
                        (unsigned long long)calls_total(k), (unsigned long long)rec_count(line));
        }
        first = false;
    }
    end_with_loop(o, json);
}

// raw: one entry per line, fields split by tabs: ms, kind, from, to, code, value, value2,
// failed, text (the form ata-ctl draws from).
static void diag_history(diag_out *o, int line, diag_form form) {
    // Copies the entries first, and the clock is read afterwards, so that none of them is later
    // than now.
    std::size_t n = rec_history(line, history_buf, REC_ENTRIES);
    int64_t now = fw_now_ms();
    if (form == diag_form::json)
        diag_printf(o, "{\"line\":%d,\"now_ms\":%lld,\"entries\":[", line, (long long)now);
    // Raw times are not relative; the reader needs this first line to work out how old an entry
    // is.
    if (form == diag_form::raw) diag_printf(o, "now\t%lld\n", (long long)now);
    if (form == diag_form::text && n > 0)
        diag_printf(o, "line %d: %zu happenings, seconds before now\n", line, n);
    for (std::size_t i = 0; i < n; ++i) {
        const rec_entry &e = history_buf[i];
        // Reused for each entry, so text must be written out before the next round of the loop.
        char buf[96];
        const char *text = entry_text(e, buf, sizeof buf);
        switch (form) {
            case diag_form::json:
                // By pieces rather than printf: 256 of these go into one answer.
                put_str(o, i ? ",{\"ms\":" : "{\"ms\":");
                put_int(o, e.ms);
                put_str(o, ",\"kind\":\"");
                put_str(o, rec_kind_name(e.kind));
                put_str(o, "\"");
                // A state entry carries its parts as fields of their own beside the joined text,
                // so a reader need not split "idle -> ringing" again. Its e.text holds the event
                // that caused the change.
                if (e.kind == rec_kind::state) {
                    put_str(o, ",\"from\":");
                    json_str(o, e.from ? e.from : "");
                    put_str(o, ",\"to\":");
                    json_str(o, e.to ? e.to : "");
                    put_str(o, ",\"event\":");
                    json_str(o, e.text);
                }
                put_str(o, ",\"text\":");
                json_str(o, text);
                put_str(o, "}");
                break;
            case diag_form::raw: {
                // Tabs and newlines cannot be in a field: they are shown as blanks.
                char clean[96];
                // At most 95 bytes are kept, and each tab or newline becomes one blank, so the
                // text cannot start a new field or line.
                std::size_t k = 0;
                for (const char *s = text; *s && k + 1 < sizeof clean; ++s)
                    clean[k++] = (*s == '\t' || *s == '\n') ? ' ' : *s;
                clean[k] = '\0';
                // The order and number of the nine fields is what the reader splits by, so missing
                // states are written as empty fields rather than left out. The last field of a
                // state entry is its event, since from and to already have their columns; for
                // other kinds it is the cleaned text.
                diag_printf(o, "%lld\t%s\t%s\t%s\t%u\t%u\t%u\t%d\t%s\n", (long long)e.ms,
                            rec_kind_name(e.kind), e.from ? e.from : "", e.to ? e.to : "",
                            unsigned(e.code), unsigned(e.value), unsigned(e.value2), int(e.failed),
                            e.kind == rec_kind::state ? e.text : clean);
                break;
            }
            case diag_form::text: {
                // The event follows a state change when there is one, as in "idle -> ringing  on
                // ring"; for other kinds e.text is already in the text.
                bool on = e.kind == rec_kind::state && e.text[0];
                // Milliseconds become seconds before now, so past entries are negative: one from
                // 2500 ms ago shows as -2.500.
                diag_printf(o, "%10.3f  %-10s  %s%s%s\n", double(e.ms - now) / 1000.0,
                            rec_kind_name(e.kind), text, on ? "  on " : "", on ? e.text : "");
                break;
            }
        }
    }
    if (form == diag_form::json) diag_printf(o, "]}\n");
    // An empty history is said in words in the text form only; JSON gives an empty list, and raw
    // just its "now" line.
    if (form == diag_form::text && n == 0) diag_printf(o, "line %d: nothing recorded\n", line);
}

// line -1: every line, oldest first per line.
static void diag_calls(diag_out *o, int line, diag_form form) {
    bool json = form == diag_form::json;
    if (json) diag_printf(o, "{\"calls\":[");
    bool first = true;
    for (int l = 0; l < LINES; ++l) {
        if (line >= 0 && l != line) continue;
        // calls_buf is filled anew for each line, so the records of one line are written before
        // the next is fetched.
        std::size_t n = calls_of(l, calls_buf, CALLS_KEPT);
        for (std::size_t i = 0; i < n; ++i) {
            if (json) {
                if (!first) diag_printf(o, ",");
                call_json(o, calls_buf[i]);
            } else {
                call_text(o, calls_buf[i]);
            }
            // Serves both forms: in JSON it places the commas across all lines, and in text it
            // tells at the end whether any call was written.
            first = false;
        }
    }
    if (json)
        diag_printf(o, "]}\n");
    else if (first)
        diag_printf(o, "no calls yet\n");
}

static void diag_counters(diag_out *o, diag_form form) {
    bool json = form == diag_form::json;
    if (json) diag_printf(o, "{\"lines\":[");
    bool first = true;
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        const line_counters &k = *counters_of(line);
        if (json) {
            diag_printf(o, "%s{\"line\":%d,\"calls\":[", first ? "" : ",", line);
            bool first_call = true;
            for (int d = 0; d < CALL_DIRS; ++d)
                for (int c = 0; c < END_CAUSES; ++c) {
                    // Pairs of direction and cause that never happened are left out, here and in
                    // the text form, so a reader must take a missing pair as 0.
                    if (!k.calls[d][c]) continue;
                    diag_printf(o, "%s{\"direction\":\"%s\",\"cause\":\"%s\",\"count\":%llu}",
                                first_call ? "" : ",", call_dir_name(call_dir(d)),
                                end_cause_name(end_cause(c)), (unsigned long long)k.calls[d][c]);
                    first_call = false;
                }
            // Index 0 is pstn and 1 is voip, the order of call_dir; reordering that enum would
            // swap these labels silently.
            diag_printf(o, "],\"answered\":{\"pstn\":%llu,\"voip\":%llu}",
                        (unsigned long long)k.answered[0], (unsigned long long)k.answered[1]);
            for (const counter_field &f : FIELDS)
                diag_printf(o, ",\"%s\":%llu", f.name, (unsigned long long)(k.*f.field));
            // The first closing brace ends the refusals, the second the object of this line.
            diag_printf(o, ",\"caller_ids_refused\":{\"checksum\":%llu,\"format\":%llu}}",
                        (unsigned long long)k.cid_refused_checksum,
                        (unsigned long long)k.cid_refused_format);
        } else {
            diag_printf(o, "line %d: calls %llu (answered: pstn %llu, voip %llu)", line,
                        (unsigned long long)calls_total(k), (unsigned long long)k.answered[0],
                        (unsigned long long)k.answered[1]);
            for (int d = 0; d < CALL_DIRS; ++d)
                for (int c = 0; c < END_CAUSES; ++c)
                    if (k.calls[d][c])
                        diag_printf(o, ", %s %s %llu", call_dir_name(call_dir(d)),
                                    end_cause_name(end_cause(c)),
                                    (unsigned long long)k.calls[d][c]);
            // Starts a second, indented row: one blank here, and each field brings its own leading
            // blank.
            diag_printf(o, "\n ");
            for (const counter_field &f : FIELDS)
                diag_printf(o, " %s %llu", f.name, (unsigned long long)(k.*f.field));
            diag_printf(o, " caller_ids_refused checksum %llu format %llu\n",
                        (unsigned long long)k.cid_refused_checksum,
                        (unsigned long long)k.cid_refused_format);
        }
        first = false;
    }
    end_with_loop(o, json);
}

void diag_prometheus(diag_out *o) {
    // The Prometheus text format wants all samples of a metric together under its HELP and TYPE
    // lines. That is why the lines are looped over again for each metric instead of once for
    // everything.
    diag_printf(o,
                "# HELP ata_calls_total Calls ended, by line, direction and end cause.\n"
                "# TYPE ata_calls_total counter\n");
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        const line_counters &k = *counters_of(line);
        // Zeros are written too, unlike in the other forms: 2 directions times 11 causes make 22
        // samples per line. A series thus exists before its first call, and the step from 0 to 1
        // can be seen.
        for (int d = 0; d < CALL_DIRS; ++d)
            for (int c = 0; c < END_CAUSES; ++c)
                diag_printf(o, "ata_calls_total{line=\"%d\",direction=\"%s\",cause=\"%s\"} %llu\n",
                            line, call_dir_name(call_dir(d)), end_cause_name(end_cause(c)),
                            (unsigned long long)k.calls[d][c]);
    }
    diag_printf(o,
                "# HELP ata_calls_answered_total Calls answered, by line and direction.\n"
                "# TYPE ata_calls_answered_total counter\n");
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        const line_counters &k = *counters_of(line);
        for (int d = 0; d < CALL_DIRS; ++d)
            diag_printf(o, "ata_calls_answered_total{line=\"%d\",direction=\"%s\"} %llu\n", line,
                        call_dir_name(call_dir(d)), (unsigned long long)k.answered[d]);
    }
    // The metric name is built from the table, so "reversals" becomes ata_reversals_total.
    for (const counter_field &f : FIELDS) {
        diag_printf(o, "# HELP ata_%s_total %s\n# TYPE ata_%s_total counter\n", f.name, f.help,
                    f.name);
        for (int line = 0; line < LINES; ++line)
            if (diag_line_known(line))
                diag_printf(o, "ata_%s_total{line=\"%d\"} %llu\n", f.name, line,
                            (unsigned long long)(counters_of(line)->*f.field));
    }
    diag_printf(o,
                "# HELP ata_caller_ids_refused_total Caller IDs refused, by reason.\n"
                "# TYPE ata_caller_ids_refused_total counter\n");
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        const line_counters &k = *counters_of(line);
        // Both reasons share one metric and differ by label, so they can be summed.
        diag_printf(o, "ata_caller_ids_refused_total{line=\"%d\",reason=\"checksum\"} %llu\n", line,
                    (unsigned long long)k.cid_refused_checksum);
        diag_printf(o, "ata_caller_ids_refused_total{line=\"%d\",reason=\"format\"} %llu\n", line,
                    (unsigned long long)k.cid_refused_format);
    }
    fw_loop_figures f = fw_loop_stats();
    // Times are in seconds, the Prometheus base unit, with six decimals: 1500000 ns shows as
    // 0.001500. The longest times and the armed timers are gauges, the number of callbacks a
    // counter.
    diag_printf(o,
                "# HELP ata_loop_callbacks_total Callbacks the event loop has run.\n"
                "# TYPE ata_loop_callbacks_total counter\n"
                "ata_loop_callbacks_total %llu\n"
                "# HELP ata_loop_longest_callback_seconds The longest single callback.\n"
                "# TYPE ata_loop_longest_callback_seconds gauge\n"
                "ata_loop_longest_callback_seconds %.6f\n"
                "# HELP ata_loop_longest_own_callback_seconds The longest callback without waits "
                "for a simulated board.\n"
                "# TYPE ata_loop_longest_own_callback_seconds gauge\n"
                "ata_loop_longest_own_callback_seconds %.6f\n"
                "# HELP ata_loop_timers_armed Timers armed now.\n"
                "# TYPE ata_loop_timers_armed gauge\n"
                "ata_loop_timers_armed %d\n",
                (unsigned long long)f.callbacks, double(f.longest.duration_ns) / 1e9,
                double(f.longest_own.duration_ns) / 1e9, f.timers_armed);
    // Without CPU timing the metric is absent rather than 0, which would read as a measured value.
    if (fw_cpu_time())
        diag_printf(o,
                    "# HELP ata_loop_longest_callback_cpu_seconds The longest callback in the loop "
                    "thread's CPU time.\n"
                    "# TYPE ata_loop_longest_callback_cpu_seconds gauge\n"
                    "ata_loop_longest_callback_cpu_seconds %.6f\n",
                    double(f.longest_cpu.duration_ns) / 1e9);
}

// True means the request was understood, false that an error text was written instead; either way
// the buffer holds something to send. Whether the answer fitted is told by o->cut, not by the
// result.
bool diag_answer(diag_out *o, const char *request) {
    // Each array holds 15 characters and the terminator, matching the %15s widths. Words not given
    // stay empty, which the tests below rely on.
    char what[16] = {}, a[16] = {}, b[16] = {};
    // An empty or null request makes sscanf return EOF, which is negative, so no branch matches
    // and the unknown-request error answers it.
    int n = std::sscanf(request ? request : "", "%15s %15s %15s", what, a, b);
    // No word at all means text. The form is written only when the word is known, so a refused
    // word leaves the default in place.
    auto form_of = [](const char *s, diag_form *f) {
        if (!*s || std::strcmp(s, "text") == 0)
            *f = diag_form::text;
        else if (std::strcmp(s, "json") == 0)
            *f = diag_form::json;
        else if (std::strcmp(s, "raw") == 0)
            *f = diag_form::raw;
        else
            return false;
        return true;
    };
    diag_form form = diag_form::text;
    auto line_of = [](const char *s, int *line) {
        char *end = nullptr;
        // strtol gives 0 for an empty word, so that is tested apart; "2x" fails on the rest left
        // at end. Negative numbers are refused as well, which keeps the -1 for all lines out of
        // reach of a request.
        long v = std::strtol(s, &end, 10);
        if (!*s || *end || v < 0 || v >= LINES) return false;
        *line = int(v);
        return true;
    };
    int line = -1;
    // The test on b refuses a third word, so "status json x" ends in the error below.
    if (n >= 1 && std::strcmp(what, "status") == 0 && form_of(a, &form) && !b[0]) {
        diag_status(o, form);
    } else if (n >= 2 && std::strcmp(what, "history") == 0 && line_of(a, &line) &&
               form_of(b, &form)) {
        diag_history(o, line, form);
    } else if (n >= 1 && std::strcmp(what, "calls") == 0) {
        // "calls", "calls json", "calls 2", "calls 2 json"
        const char *f = a;
        // The first word after "calls" is tried as a line. "calls 2 json" takes its form from b;
        // "calls json" is no line, so a itself is the form. In "calls json 2" something follows
        // the form, and "?" is put in its place because form_of refuses it.
        if (a[0] && line_of(a, &line))
            f = b;
        else if (b[0])
            f = "?";
        if (!form_of(f, &form)) {
            diag_printf(o, "error: calls takes a line 0-7 and a form\n");
            return false;
        }
        // Without a line given, line is still -1 and the calls of all lines are written.
        diag_calls(o, line, form);
    } else if (n >= 1 && std::strcmp(what, "counters") == 0 && !b[0]) {
        // Tested before the forms, because prometheus is not a diag_form and form_of would refuse
        // it.
        if (std::strcmp(a, "prometheus") == 0)
            diag_prometheus(o);
        else if (form_of(a, &form))
            diag_counters(o, form);
        else {
            diag_printf(o, "error: counters takes text, json or prometheus\n");
            return false;
        }
    } else {
        diag_printf(o,
                    "error: unknown request '%s' (status, history LINE, calls [LINE], counters)\n",
                    request ? request : "");
        return false;
    }
    return true;
}

// Writes one log entry for each known line, with the total of calls but without the split by
// cause.
void diag_log_counters() {
    for (int line = 0; line < LINES; ++line) {
        if (!diag_line_known(line)) continue;
        const line_counters &k = *counters_of(line);
        char text[512];
        // The log text is built with the same writer as the answers, in a small buffer on the
        // stack. Should it fill up, the entry shows the pieces that fitted, each whole.
        diag_out o;
        diag_out_init(&o, text, sizeof text);
        diag_printf(&o, "line %d counters: calls %llu, answered pstn %llu voip %llu", line,
                    (unsigned long long)calls_total(k), (unsigned long long)k.answered[0],
                    (unsigned long long)k.answered[1]);
        for (const counter_field &f : FIELDS)
            diag_printf(&o, ", %s %llu", f.name, (unsigned long long)(k.*f.field));
        diag_printf(&o, ", caller_ids_refused checksum %llu format %llu",
                    (unsigned long long)k.cid_refused_checksum,
                    (unsigned long long)k.cid_refused_format);
        ATA_LOG(4, "%s", text);
    }
}
