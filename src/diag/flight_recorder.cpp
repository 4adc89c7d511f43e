// The flight recorder's rings, and the words history shows for what they hold.
#include "diag/flight_recorder.h"

#include <cstdio>
#include <cstring>

#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

// Keeps the last happenings of each line in a fixed ring and puts stored request codes into words
// when they are shown. Each recording call takes its slot from next(), which stamps and clears it,
// and then fills in its own fields. rec_history copies slots back out, while rec_current_state
// reads a name held beside the ring. The rings are plain statics without a lock, so recording and
// reading must not overlap between threads.
struct ring {
    rec_entry entry[REC_ENTRIES];
    uint64_t count;  // entries ever recorded; the next goes at count % REC_ENTRIES
    // Borrowed, not copied: the name must outlive the ring. It can be newer than the last state
    // entry, as entering the same state records nothing.
    const char *state;
};

ring rings[REC_LINES];

// Copies as much of a and " b" as fits; no formatting, as this runs on every happening.
void put_text(char *to, const char *a, const char *b) {
    // n + 1 < REC_TEXT keeps the last byte for the terminator, so at most 39 characters are
    // stored.
    std::size_t n = 0;
    for (; a && *a && n + 1 < REC_TEXT; ++a) to[n++] = *a;
    // A blank is written only if a character of b fits behind it. With 37 characters of a there is
    // room for the blank, one character and the terminator; with 38 the detail is dropped whole.
    if (b && *b && n + 2 < REC_TEXT) {
        to[n++] = ' ';
        for (; *b && n + 1 < REC_TEXT; ++b) to[n++] = *b;
    }
    to[n] = '\0';
}

// Claims the slot for a new entry, overwriting the oldest once the ring is full: at count 256 the
// slot is 0 again. Null for a line out of range, which the callers take as nothing to record.
rec_entry *next(int line, rec_kind kind) {
    if (line < 0 || line >= REC_LINES) return nullptr;
    ring &r = rings[line];
    rec_entry *e = &r.entry[r.count % REC_ENTRIES];
    ++r.count;
    e->ms = fw_now_ms();
    e->kind = kind;
    // The text is not cleared here and still holds the overwritten entry's words, so whoever calls
    // next() must write it.
    e->code = e->value = e->value2 = 0;
    e->failed = 0;
    e->from = e->to = nullptr;
    return e;
}

// Reads 32 bits in host byte order from offset at. memcpy is used because the argument may not be
// aligned. A word not wholly inside the argument reads as 0: with size 6, the word at 4 would need
// 8 bytes.
uint32_t word_at(const void *arg, std::size_t size, std::size_t at) {
    uint32_t w = 0;
    if (!arg || size < at + 4) return w;
    std::memcpy(&w, static_cast<const uint8_t *>(arg) + at, 4);
    return w;
}

// Only the low byte counts. The digit zero is code 11, not 0, so 0x0b gives '0' and code 0 gives
// '?'.
char key_of_dtmf(uint32_t code) {
    code &= 0xff;
    if (code >= 1 && code <= 9) return char('0' + code);
    if (code == 10) return '*';
    if (code == 11) return '0';
    if (code == 12) return '#';
    return '?';
}

const char *on_off(uint32_t v) {
    return v ? "on" : "off";
}

}  // namespace

void rec_state(int line, const char *from, const char *to, const char *event) {
    // Set before the test for a change, so that the current state is right even when no entry
    // follows.
    if (line >= 0 && line < REC_LINES) rings[line].state = to;
    // Entering the state the line is in (a new timeout, a key collected) is no change.
    if (from == to || (from && to && std::strcmp(from, to) == 0)) return;
    rec_entry *e = next(line, rec_kind::state);
    if (!e) return;
    e->from = from;
    e->to = to;
    put_text(e->text, event, nullptr);
}

// Both texts are copied into the entry, so unlike the names given to rec_state they may be
// temporary.
void rec_note(int line, rec_kind kind, const char *text, const char *detail) {
    if (rec_entry *e = next(line, kind)) put_text(e->text, text, detail);
}

// These codes must stay the same as the cases of rec_request_text: a code added only here would be
// recorded but have no words.
bool rec_request_kept(uint32_t code) {
    switch (code) {
        case VPDSP_GPIO_WRITE:
        case VPDSP_GEN_TONE:
        case VPDSP_GEN_DTMF:
        case VPDSP_DTMF_DETECT:
        case VPDSP_TONE_DETECT:
        case VPDSP_CID_RX:
        case VPDSP_PLAY_MODE:
        case VPDSP_SET_EC:
            return true;
        default:
            return false;
    }
}

void rec_request(int line, uint32_t code, const void *arg, std::size_t arg_size, int result) {
    // A request without an argument (the DTMF generator's reset) tells nothing.
    if (!arg || !rec_request_kept(code)) return;
    rec_entry *e = next(line, rec_kind::request);
    if (!e) return;
    e->code = code;
    // Only the raw words are kept; rec_request_text gives them meaning when the history is read,
    // which keeps recording cheap.
    e->value = word_at(arg, arg_size, 0);
    e->value2 = word_at(arg, arg_size, 4);
    e->failed = result < 0;
    e->text[0] = '\0';
}

// When max is smaller than what is held, the newest max entries are returned, still oldest first.
// With count 300 and max 10, first is 290 and slots 34 to 43 are copied; with max 1000, the 256
// held entries start at 44.
std::size_t rec_history(int line, rec_entry *out, std::size_t max) {
    if (line < 0 || line >= REC_LINES || !out) return 0;
    const ring &r = rings[line];
    uint64_t held = r.count < REC_ENTRIES ? r.count : REC_ENTRIES;
    std::size_t n = held < max ? std::size_t(held) : max;
    uint64_t first = r.count - n;
    for (std::size_t i = 0; i < n; ++i) out[i] = r.entry[(first + i) % REC_ENTRIES];
    return n;
}

uint64_t rec_count(int line) {
    return line >= 0 && line < REC_LINES ? rings[line].count : 0;
}

const char *rec_current_state(int line) {
    return line >= 0 && line < REC_LINES ? rings[line].state : nullptr;
}

// The old entries stay in memory, but with count 0 rec_history no longer reaches them.
void rec_reset() {
    for (ring &r : rings) {
        r.count = 0;
        r.state = nullptr;
    }
}

// There is no default case, so a compiler that warns of unhandled enumerators points out a new
// kind without a name.
const char *rec_kind_name(rec_kind kind) {
    switch (kind) {
        case rec_kind::state:
            return "state";
        case rec_kind::report:
            return "line";
        case rec_kind::request:
            return "dsp";
        case rec_kind::agent_in:
            return "from agent";
        case rec_kind::agent_out:
            return "to agent";
        case rec_kind::device:
            return "device";
        case rec_kind::recovery:
            return "recovery";
    }
    return "?";
}

const char *rec_request_text(uint32_t code, uint32_t value, uint32_t value2, char *out,
                             std::size_t n) {
    if (!out || n == 0) return nullptr;
    switch (code) {
        case VPDSP_GPIO_WRITE: {
            // Port, mask, value: the relay closes when the line's pin is driven high.
            uint16_t mask = uint16_t(value >> 16), level = uint16_t(value2 & 0xffff);
            std::snprintf(out, n, "hook relay %s",
                          (mask & level) ? "closed (off hook)" : "open (on hook)");
            break;
        }
        case VPDSP_GEN_TONE:
            // The exact values are tested before the TONE_DESC_PLAY bit, so they keep their own
            // words even where that bit is set in them.
            if (value == 0x80000000u)
                std::snprintf(out, n, "tone off");
            else if (value == 0)
                std::snprintf(out, n, "tone stop");
            else if (value == 2)
                std::snprintf(out, n, "waiting tone");
            else if (value == 0x80808006u)
                std::snprintf(out, n, "password tone");
            else if (value & TONE_DESC_PLAY)
                std::snprintf(out, n, "tone %u", unsigned(value & 0xffff));
            else
                std::snprintf(out, n, "tone %#x", unsigned(value));
            break;
        case VPDSP_GEN_DTMF:
            std::snprintf(out, n, "dial %c", key_of_dtmf(value));
            break;
        case VPDSP_DTMF_DETECT:
            // 2 resets the detector; 0 leaves it off; the others listen on one side or both.
            if (value == 2)
                std::snprintf(out, n, "key detection reset");
            else if (value == 0)
                std::snprintf(out, n, "key detection off");
            else
                std::snprintf(out, n, "key detection on (mode %u)", unsigned(value));
            break;
        case VPDSP_TONE_DETECT:
            std::snprintf(out, n, "tone detection %s", on_off(value));
            break;
        case VPDSP_CID_RX:
            // Only the low byte decides: 0x100 is shown as off.
            std::snprintf(out, n, "caller-ID receiver %s", on_off(value & 0xff));
            break;
        case VPDSP_PLAY_MODE:
            std::snprintf(out, n, "%s",
                          value == PLAY_MODE_START  ? "play start"
                          : value == PLAY_MODE_STOP ? "play stop"
                                                    : "play mode");
            break;
        case VPDSP_SET_EC:
            std::snprintf(out, n, "echo canceller %u", unsigned(value));
            break;
        default:
            return nullptr;
    }
    return out;
}
