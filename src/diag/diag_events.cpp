// The diagnostics' hooks: a recorder entry, and the call record and counters that go with it.
#include "diag/diag_events.h"

#include <cerrno>
#include <cstring>

#include "diag/call_log.h"
#include "diag/flight_recorder.h"

namespace {

// Prefix match, so a word with arguments behind it still counts; s must not be null.
bool begins(const char *s, const char *word) {
    return std::strncmp(s, word, std::strlen(word)) == 0;
}

// The member pointer picks the counter, so one helper serves all the hooks below; a line for which
// counters_of gives null is passed over.
void count(int line, uint64_t line_counters::*which) {
    if (line_counters *k = counters_of(line)) ++(k->*which);
}

}  // namespace

void diag_state(int line, const char *from, const char *to, const char *event) {
    rec_state(line, from, to, event);
    calls_state_changed(line, from, to, event);
}

void diag_ring(int line, bool start) {
    rec_note(line, rec_kind::report, start ? "ring start" : "ring end");
    if (!start) calls_ring_over(line);
}

void diag_reversal(int line) {
    rec_note(line, rec_kind::report, "reversal");
    calls_reversed(line);
    count(line, &line_counters::reversals);
}

void diag_loop(int line, bool lost) {
    rec_note(line, rec_kind::report, lost ? "loop lost" : "loop back");
    if (lost) count(line, &line_counters::loop_losses);
}

// The recorder gets number and name joined, "123" and "Bob" as "123 Bob", cut to REC_TEXT; the
// call record gets the number alone and uncut. Either argument may be null as far as the joining
// goes.
void diag_caller_id(int line, const char *number, const char *name) {
    char both[REC_TEXT];
    std::size_t n = 0;
    for (const char *s = number; s && *s && n + 1 < sizeof both; ++s) both[n++] = *s;
    // The name is added when the blank, one character and the terminator still fit.
    if (name && *name && n + 2 < sizeof both) {
        both[n++] = ' ';
        for (const char *s = name; *s && n + 1 < sizeof both; ++s) both[n++] = *s;
    }
    both[n] = '\0';
    rec_note(line, rec_kind::report, "caller ID", both);
    calls_caller(line, number);
    count(line, &line_counters::cid_received);
}

void diag_caller_id_refused(int line, const char *why) {
    rec_note(line, rec_kind::report, "caller ID refused:", why);
    // Whatever is not "checksum", null included, counts as a format refusal.
    count(line, why && std::strcmp(why, "checksum") == 0 ? &line_counters::cid_refused_checksum
                                                         : &line_counters::cid_refused_format);
}

void diag_key(int line, char key) {
    char text[2] = {key, '\0'};
    rec_note(line, rec_kind::report, "key", text);
}

// Recorded without a counter here, unlike a reversal or a lost loop.
void diag_busy_tone(int line) {
    rec_note(line, rec_kind::report, "busy tone");
}

void diag_from_agent(int line, const char *word) {
    if (!word) return;
    rec_note(line, rec_kind::agent_in, word);
    if (begins(word, "CONNECTED")) calls_answered(line);
    if (begins(word, "SVRD")) count(line, &line_counters::agent_logins);
    if (begins(word, "RSIP")) count(line, &line_counters::agent_logouts);
    // The VoIP caller's number, when the agent gives one with its ring; none, else: a caller
    // ID kept from a ring is not this call's.
    if (begins(word, "rg") && !calls_active(line)) {
        // "rg 5551234" gives "5551234"; a bare "rg" gives an empty string, which replaces a caller
        // kept from before. During a call the caller is left as it is.
        const char *s = word + 2;
        while (*s == ' ') ++s;
        calls_caller(line, s);
    }
}

void diag_to_agent(int line, const char *word, std::size_t length) {
    if (!word) return;
    char text[REC_TEXT];
    std::size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
    // The word is taken by its length, so it needs no terminator. Bytes outside printable ASCII
    // become '?'; the trimming below then checks the original byte too, so "rg\r\n" ends as "rg"
    // while a real question mark at the end stays.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        text[i] = (c < 0x20 || c >= 0x7f) ? '?' : char(c);
    }
    // The newline that ends a word is not part of it.
    while (n > 0 && text[n - 1] == '?' && (word[n - 1] == '\n' || word[n - 1] == '\r')) --n;
    text[n] = '\0';
    rec_note(line, rec_kind::agent_out, text);
}

void diag_send_failed(int line, int error) {
    count(line, &line_counters::agent_send_failures);
    // A full socket is counted as a failure but leaves the cause of the call alone, since the
    // agent may still be there.
    if (error != EAGAIN && error != EWOULDBLOCK) calls_cause_hint(line, end_cause::agent_gone);
}

void diag_number(int line, const char *number) {
    calls_number(line, number);
}

void diag_prompt(int line, const char *name) {
    rec_note(line, rec_kind::request, "play", name);
}

void diag_request(int line, unsigned long code, const void *arg, std::size_t size, int result) {
    rec_request(line, uint32_t(code), arg, size, result);
}

void diag_device(int line, bool lost, const char *what) {
    rec_note(line, rec_kind::device, lost ? "lost" : "back", what);
    if (lost) count(line, &line_counters::device_losses);
}

void diag_dsp_hang(int line) {
    rec_note(line, rec_kind::recovery, "DSP hung: reloading");
    count(line, &line_counters::dsp_hangs);
    // The hint only prepares the cause: the record is closed by the later state change that ends
    // the call.
    calls_cause_hint(line, end_cause::dsp_recovery);
}

void diag_reload(int line) {
    rec_note(line, rec_kind::recovery, "DSP reload");
    count(line, &line_counters::reloads);
}

void diag_reset() {
    rec_reset();
    calls_reset();
}
