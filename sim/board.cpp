// The simulated board's model: DSP requests, line behaviour and the timed happenings of the
// exchange and the far end. docs/simulated-board.md describes what it does.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "platform/vpdsp.h"

namespace sim {

namespace {

constexpr int RING_RECORD_MS = 50;       // ring records during a burst
constexpr int TONE_SAMPLE_MS = 16;       // call-progress detector sample period
constexpr int TONE_REPORT_SAMPLES = 16;  // samples per tone report
constexpr int TONE_REPORT_MS = TONE_SAMPLE_MS * TONE_REPORT_SAMPLES;
constexpr int KEY_REPORT_MS = 40;     // a key is reported this far into its tone
constexpr int DSP_TICKS_PER_MS = 4;   // DSP time stamps
constexpr int FSK_PREAMBLE_MS = 400;  // channel seizure and mark before the message, 1200 baud
constexpr double FSK_MS_PER_BYTE = 10.0 * 1000.0 / 1200.0;
constexpr int CID_GAP_MS = 500;  // between caller ID and the neighbouring ring
constexpr int DTMF_CID_ON_MS = 70;
constexpr int DTMF_CID_OFF_MS = 70;
constexpr int GPIO_LOOP_PORT = 0xA0;
constexpr std::size_t MAX_EVENTS = 1024;  // records queued per control device
constexpr std::size_t MAX_NOTES = 1000;
constexpr std::size_t MAX_REQUESTS = 100000;
constexpr int64_t TONE_LOG_MS = 2 * TONE_REPORT_MS;

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v & 0xff);
    p[1] = uint8_t(v >> 8);
}

int key_code(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    return -1;
}

bool valid_cadence(const cadence &c) {
    if (c.empty() || c.size() % 2) return false;
    for (int v : c)
        if (v <= 0) return false;
    return true;
}

bool cadence_on(const cadence &c, int64_t t0, int64_t t) {
    int64_t period = 0;
    for (int v : c) period += v;
    if (period <= 0) return false;
    int64_t ph = (t - t0) % period;
    if (ph < 0) ph += period;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (ph < c[i]) return i % 2 == 0;
        ph -= c[i];
    }
    return false;
}

struct tone_point {
    int64_t t;
    bool audible;  // a loop is closed through to the exchange
    line_tone tone;
    int64_t t0;
};

// Per-line state inside the DSP; a reload starts it afresh.
struct dsp_line {
    bool tone_detect = false;
    uint32_t tone_mode = 0;
    uint64_t tone_gen = 0;  // bumped whenever detection starts or stops
    bool cid_rx = false;
    uint8_t cid_rx_arg[6] = {};
    bool dtmf_line = false;  // detection of keys in the audio from the line
    bool dtmf_net = false;   // in the audio from the network
    bool ring_input_set = false;
    uint16_t ring_input = 0;
    uint32_t gain = 0, input_ctrl = 0, ec = 0, mute = 0;
    int64_t dtmf_busy_until = 0;
    std::map<int, uint16_t> detectors;
    std::map<int, std::vector<uint8_t>> tone_descs;
};

struct chip {
    std::map<int, uint16_t> latch;  // output latch by port
    std::map<int, int> pin_mode;    // configured pins (port << 4 | bit) and their mode nibble
    uint64_t generation = 0;
    bool up = true;
    int64_t boot_ms = 0;
};

struct line_model {
    wiring w;
    bool plugged = true;
    bool off_hook = false;
    bool reversed = false;
    bool loop_open = false;
    call_state call = call_state::idle;
    bool ring_active = false;
    bool ring_voltage = false;
    ring_spec ring;
    uint64_t ring_gen = 0;
    line_tone tone;
    int64_t tone_t0 = 0;
    std::vector<tone_point> tone_log;
    std::string dialled;
    int auto_after = 0;
    int auto_delay = 500;
    uint64_t call_gen = 0;
    cadence busy = {500, 500};
    std::optional<uint32_t> last_tone;
    int ctl_open = 0;
    int data_open = 0;
    int pending_read_failures = 0;
    int read_failure_error = EIO;
    std::deque<sim_event> events;
    int64_t sent[256] = {};  // records handed to the driver, by type (byte 0)
    dsp_line dsp;
    bool playing = false;
    int64_t frames = 0, audio_frames = 0, cid_frames = 0;
    std::vector<uint8_t> audio;
    int write_fail_count = 0;
    int write_fail_error = 0;
};

struct fault {
    int line;
    int error;
    std::optional<unsigned long> code;
    int count;  // -1: until cleared
};

struct scheduled {
    int64_t t;
    uint64_t seq;
    std::function<void()> fn;
};

bool later(const scheduled &a, const scheduled &b) {
    return a.t != b.t ? a.t > b.t : a.seq > b.seq;
}

}  // namespace

struct board::impl {
    std::mutex mu;
    std::condition_variable cv;
    int64_t now = 0;
    std::function<int64_t()> clock;
    std::function<void()> notify;
    std::vector<scheduled> q;  // min-heap on (t, seq)
    uint64_t seq = 0;
    line_model lines[NUM_LINES];
    chip chips[3];                       // groups 1 and 2
    std::map<uint32_t, int> pin_levels;  // "/dev/gpio" levels, driven or set
    std::map<uint32_t, int> driven;      // levels driven by request 1
    std::map<uint32_t, int64_t> driven_at;
    std::vector<fault> faults;
    std::deque<request_record> reqs;
    bool missing[3][NUM_LINES] = {};  // by dev_kind
    bool gpio_missing = false;
    std::deque<std::string> notes;
    uint64_t changes = 0;
    int dtmf_ms = 100;
    std::size_t audio_limit = 8000 * 120;

    impl() {
        for (int l = 0; l < NUM_LINES; ++l) lines[l].w = default_wiring(l);
    }

    // ---- plumbing

    void touch() { ++changes; }
    void wake() {
        touch();
        if (notify) notify();
    }

    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        char buf[160];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        if (notes.size() >= MAX_NOTES) notes.pop_front();
        notes.emplace_back(buf);
        touch();
    }

    void at(int64_t t, std::function<void()> fn) {
        q.push_back({t, seq++, std::move(fn)});
        std::push_heap(q.begin(), q.end(), later);
    }

    void advance_to(int64_t t) {
        bool ran = false;
        while (!q.empty() && q.front().t <= t) {
            std::pop_heap(q.begin(), q.end(), later);
            scheduled s = std::move(q.back());
            q.pop_back();
            if (s.t > now) now = s.t;
            s.fn();
            ran = true;
        }
        if (t > now) now = t;
        if (ran) touch();
    }

    void sync() {
        if (clock) advance_to(clock());
    }

    static bool valid_line(int line) { return line >= 0 && line < NUM_LINES; }
    chip &chip_of(int line) { return chips[group_of(line)]; }
    uint16_t dsp_ts(int line) { return uint16_t((now - chip_of(line).boot_ms) * DSP_TICKS_PER_MS); }

    // ---- event records

    void emit(int line, const uint8_t *bytes, std::size_t len) {
        line_model &L = lines[line];
        if (L.ctl_open <= 0 || !chip_of(line).up) return;
        if (L.events.size() >= MAX_EVENTS) {
            note("line %d: event record dropped, nobody reads the control device", line);
            return;
        }
        sim_event e;
        e.len = uint8_t(std::min<std::size_t>(len, sizeof e.bytes));
        std::memcpy(e.bytes, bytes, e.len);
        L.events.push_back(e);
        wake();
    }

    void emit_key(int line, uint8_t code, uint16_t ts) {
        uint8_t r[8] = {DSP_EV_KEY};
        put16(r + 4, ts);
        r[6] = code;
        emit(line, r, sizeof r);
    }

    void emit_fail(int line, int count, int error) {
        line_model &L = lines[line];
        for (int i = 0; i < count && L.events.size() < MAX_EVENTS; ++i) {
            sim_event e;
            e.failed = true;
            e.error = error;
            L.events.push_back(e);
        }
        wake();
    }

    // ---- the line: hook, loop, tone

    bool loop_current(const line_model &L) const { return L.plugged && L.off_hook && !L.loop_open; }

    void log_tone(int line) {
        line_model &L = lines[line];
        L.tone_log.push_back({now, loop_current(L), L.tone, L.tone_t0});
        // Keep what the next report can still look back to.
        std::size_t keep = 0;
        while (keep + 1 < L.tone_log.size() && L.tone_log[keep + 1].t <= now - TONE_LOG_MS) ++keep;
        if (keep) L.tone_log.erase(L.tone_log.begin(), L.tone_log.begin() + std::ptrdiff_t(keep));
    }

    void set_line_tone(int line, line_tone t) {
        line_model &L = lines[line];
        L.tone = std::move(t);
        L.tone_t0 = now;
        log_tone(line);
    }

    bool tone_present(int line, int64_t t) const {
        const line_model &L = lines[line];
        const tone_point *p = nullptr;
        for (const auto &tp : L.tone_log)
            if (tp.t <= t) p = &tp;
        if (!p || !p->audible) return false;
        switch (p->tone.kind) {
            case line_tone::steady:
                return true;
            case line_tone::cadenced:
                return cadence_on(p->tone.pattern, p->t0, t);
            default:
                return false;
        }
    }

    bool relay(int line) {
        const wiring &w = lines[line].w;
        chip &c = chip_of(line);
        auto it = c.latch.find(w.hook_pin >> 4);
        return it != c.latch.end() && ((it->second >> (w.hook_pin & 15)) & 1);
    }

    void update_hooks(int group) {
        for (int line = (group - 1) * 4; line < group * 4; ++line) {
            bool off = relay(line);
            if (off != lines[line].off_hook) hook_changed(line, off);
        }
    }

    void hook_changed(int line, bool off) {
        line_model &L = lines[line];
        L.off_hook = off;
        ++L.call_gen;
        if (off) {
            L.dialled.clear();
            L.reversed = false;
            L.loop_open = false;
            if (!L.plugged) {
                L.call = call_state::idle;
                note("line %d seized (unplugged: no loop)", line);
                set_line_tone(line, {});
            } else if (L.ring_active) {
                stop_ringing(line, false);
                L.call = call_state::connected;
                note("line %d seized: call answered", line);
                set_line_tone(line, {});
            } else {
                L.call = call_state::dialtone;
                note("line %d seized", line);
                set_line_tone(line, {line_tone::steady, {}});
            }
        } else {
            L.call = L.ring_active ? call_state::ringing : call_state::idle;
            L.reversed = false;
            L.loop_open = false;
            note("line %d released", line);
            set_line_tone(line, {});
        }
        touch();
    }

    // ---- ringing and caller ID

    void stop_ringing(int line, bool note_it) {
        line_model &L = lines[line];
        if (!L.ring_active) return;
        ++L.ring_gen;
        L.ring_active = false;
        if (L.ring_voltage) {
            L.ring_voltage = false;
            ring_record(line, 0);
        }
        if (!L.off_hook) L.call = call_state::idle;
        if (note_it) note("line %d: caller gave up", line);
    }

    void ring_record(int line, uint8_t state) {
        line_model &L = lines[line];
        // Until VPDSP_RING_INPUT chooses one, the DSP listens on its power-up input 0.
        uint16_t input = L.dsp.ring_input_set ? L.dsp.ring_input : 0;
        if (L.w.ring_input >= 0 && input != uint16_t(L.w.ring_input)) return;
        uint8_t r[12] = {DSP_EV_RING};
        put16(r + 4, dsp_ts(line));
        r[8] = state;
        emit(line, r, sizeof r);
    }

    void burst(int line, uint64_t g, std::size_t idx, int count) {
        line_model &L = lines[line];
        if (L.ring_gen != g) return;
        L.ring_voltage = true;
        touch();
        ring_tick(line, g, now + L.ring.pattern[idx], idx, count);
    }

    void ring_tick(int line, uint64_t g, int64_t end, std::size_t idx, int count) {
        if (lines[line].ring_gen != g) return;
        ring_record(line, 1);
        if (now + RING_RECORD_MS < end)
            at(now + RING_RECORD_MS, [=, this] { ring_tick(line, g, end, idx, count); });
        else
            at(end, [=, this] { burst_end(line, g, idx, count); });
    }

    void burst_end(int line, uint64_t g, std::size_t idx, int count) {
        line_model &L = lines[line];
        if (L.ring_gen != g) return;
        L.ring_voltage = false;
        ring_record(line, 0);
        ++count;
        if (count == 1 && L.ring.cid && !L.ring.cid->before_ring) {
            at(now + CID_GAP_MS, [=, this] { send_cid(line, g); });
        }
        int64_t off = L.ring.pattern[idx + 1];
        std::size_t next = (idx + 2) % L.ring.pattern.size();
        if (L.ring.max_bursts > 0 && count >= L.ring.max_bursts) {
            at(now + off, [=, this] {
                if (lines[line].ring_gen == g) stop_ringing(line, true);
            });
        } else {
            at(now + off, [=, this] { burst(line, g, next, count); });
        }
    }

    int64_t cid_duration(const caller_id &c) {
        if (c.format == cid_format::dtmf) {
            int digits = 0;
            for (char ch : c.number) digits += key_code(ch) >= 0;
            return int64_t(digits) * (DTMF_CID_ON_MS + DTMF_CID_OFF_MS);
        }
        return FSK_PREAMBLE_MS + int64_t(cid_message(c).size() * FSK_MS_PER_BYTE) + 1;
    }

    void send_cid(int line, uint64_t g) {
        line_model &L = lines[line];
        if (L.ring_gen != g || !L.ring.cid) return;
        const caller_id &c = *L.ring.cid;
        if (c.format == cid_format::dtmf) {
            int64_t t = now;
            for (char ch : c.number) {
                int code = key_code(ch);
                if (code < 0) continue;
                at(t + KEY_REPORT_MS, [=, this] { dtmf_cid_key(line, g, uint8_t(code)); });
                t += DTMF_CID_ON_MS + DTMF_CID_OFF_MS;
            }
            return;
        }
        std::vector<uint8_t> m = cid_message(c);
        std::size_t piece = std::size_t(std::clamp(c.piece_size, 1, 120));
        double t = double(now + FSK_PREAMBLE_MS);
        for (std::size_t at_byte = 0; at_byte < m.size(); at_byte += piece) {
            std::size_t n = std::min(piece, m.size() - at_byte);
            bool last = at_byte + n >= m.size();
            std::vector<uint8_t> bytes(m.begin() + std::ptrdiff_t(at_byte),
                                       m.begin() + std::ptrdiff_t(at_byte + n));
            // The receiver hands a two-byte piece over as one word, bytes swapped.
            if (n == 2) std::swap(bytes[0], bytes[1]);
            uint8_t status = last && !c.end_piece ? 1 : 0;
            t += double(n) * FSK_MS_PER_BYTE;
            at(int64_t(t), [=, this] { cid_piece(line, g, bytes, status); });
        }
        if (c.end_piece) at(int64_t(t) + 10, [=, this] { cid_piece(line, g, {}, 2); });
    }

    void cid_piece(int line, uint64_t g, const std::vector<uint8_t> &bytes, uint8_t status) {
        line_model &L = lines[line];
        if (L.ring_gen != g || L.off_hook || !L.plugged) return;
        if (!L.dsp.cid_rx) {
            note("line %d: caller-ID piece lost, receiver off", line);
            return;
        }
        uint8_t r[128] = {DSP_EV_CID};
        put16(r + 4, dsp_ts(line));
        r[6] = uint8_t(bytes.size());
        r[7] = status;
        if (!bytes.empty()) std::memcpy(r + 8, bytes.data(), bytes.size());
        emit(line, r, 8 + bytes.size());
    }

    void dtmf_cid_key(int line, uint64_t g, uint8_t code) {
        line_model &L = lines[line];
        if (L.ring_gen != g || L.off_hook || !L.plugged) return;
        if (!L.dsp.dtmf_line) {
            note("line %d: caller-ID digit lost, DTMF detection off", line);
            return;
        }
        emit_key(line, code, dsp_ts(line));
    }

    // ---- the far end

    void far_key(int line, uint64_t g, uint8_t code, key_options opt) {
        line_model &L = lines[line];
        if (L.call_gen != g || !loop_current(L)) return;
        if (!L.dsp.dtmf_line) {
            note("line %d: key lost, DTMF detection off", line);
            return;
        }
        uint16_t ts = dsp_ts(line);
        emit_key(line, code, ts);
        if (opt.twice) emit_key(line, code, uint16_t(ts + opt.twice_ts_delta));
    }

    void do_far_answer(int line) {
        line_model &L = lines[line];
        if (!loop_current(L)) return;
        if (L.call != call_state::dialtone && L.call != call_state::dialling) return;
        L.reversed = !L.reversed;
        L.call = call_state::connected;
        note("line %d: far end answered", line);
        set_line_tone(line, {});
    }

    void heard_digit(int line, uint64_t chip_gen, uint64_t g, char ch) {
        line_model &L = lines[line];
        if (chip_of(line).generation != chip_gen || L.call_gen != g) return;
        if (!loop_current(L)) {
            note("line %d: DTMF %c sent with no loop", line, ch);
            return;
        }
        L.dialled.push_back(ch);
        note("line %d dialled %c", line, ch);
        if (L.call == call_state::dialtone) {
            L.call = call_state::dialling;
            set_line_tone(line, {});
        }
        if (L.auto_after > 0 && L.call == call_state::dialling &&
            int(L.dialled.size()) == L.auto_after) {
            at(now + L.auto_delay, [=, this] {
                if (lines[line].call_gen == g) do_far_answer(line);
            });
        }
    }

    // ---- requests

    driver_result control_request(int line, unsigned long code, uint8_t *a, std::size_t len) {
        line_model &L = lines[line];
        dsp_line &d = L.dsp;
        auto need = [&](std::size_t n) { return a && len >= n; };
        const driver_result inval{-1, EINVAL};
        switch (code) {
            case VPDSP_GEN_TONE:
                if (!need(4)) break;
                L.last_tone = le32(a);
                note("line %d tone %#x", line, *L.last_tone);
                return {};
            case VPDSP_GEN_DTMF: {
                if (!a) return {};  // resets the generator; nothing to send
                if (len < 4) break;
                uint32_t w = le32(a);
                unsigned c = w & 0xff;
                if ((w & ~0xffu) != 0x8100 || c < 1 || c > 12) return inval;
                char ch = c <= 9 ? char('0' + c) : c == 10 ? '*' : c == 11 ? '0' : '#';
                int64_t start = std::max(now, d.dtmf_busy_until);
                int64_t end = start + dtmf_ms;
                d.dtmf_busy_until = end;
                uint64_t cg = chip_of(line).generation, g = L.call_gen;
                at(start, [=, this] { heard_digit(line, cg, g, ch); });
                at(end, [=, this] {
                    if (chip_of(line).generation != cg) return;
                    uint8_t r[8] = {DSP_EV_DTMF_DONE};
                    put16(r + 4, dsp_ts(line));
                    emit(line, r, sizeof r);
                });
                return {};
            }
            case VPDSP_MUTE:
                if (!need(4)) break;
                d.mute = le32(a);
                return {};
            case VPDSP_SET_GAIN:
                if (!need(4)) break;
                d.gain = le32(a);
                return {};
            case VPDSP_SET_EC:
                if (!need(4)) break;
                d.ec = le32(a);
                return {};
            case VPDSP_DTMF_DETECT: {
                if (!need(4)) break;
                switch (le32(a)) {
                    case 0:
                        d.dtmf_net = false;
                        break;
                    case 1:
                        d.dtmf_net = true;
                        break;
                    case 2:
                        d.dtmf_line = false;
                        break;
                    case 3:
                    case 7:
                        d.dtmf_line = true;
                        break;
                    default:
                        return inval;
                }
                return {};
            }
            case VPDSP_RING_INPUT:
                if (!need(4)) break;
                d.ring_input_set = true;
                d.ring_input = le16(a);
                return {};
            case VPDSP_TONE_DETECT: {
                if (!need(4)) break;
                uint32_t mode = le32(a);
                bool on = mode != 0;
                d.tone_mode = mode;
                if (on != d.tone_detect) {
                    d.tone_detect = on;
                    uint64_t g = ++d.tone_gen;
                    if (on) at(now + TONE_REPORT_MS, [=, this] { tone_report(line, g); });
                }
                return {};
            }
            case VPDSP_TONE_DETECTOR:
                if (!need(8)) break;
                d.detectors[le16(a)] = le16(a + 4);
                return {};
            case VPDSP_TONE_DESC:
                if (!need(28)) break;
                d.tone_descs[le16(a)] = std::vector<uint8_t>(a, a + 28);
                return {};
            case VPDSP_INPUT_CTRL:
                if (!need(4)) break;
                d.input_ctrl = le32(a);
                return {};
            case VPDSP_CID_RX: {
                if (!need(5)) break;
                std::memcpy(d.cid_rx_arg, a, std::min<std::size_t>(len, 6));
                bool on = a[4] != 0;
                if (on != d.cid_rx) note("line %d caller-ID receiver %s", line, on ? "on" : "off");
                d.cid_rx = on;
                return {};
            }
            case VPDSP_GPIO_WRITE: {
                if (!need(6)) break;
                uint16_t port = le16(a), mask = le16(a + 2), value = le16(a + 4);
                chip &c = chip_of(line);
                uint16_t &l = c.latch[port];
                l = uint16_t((l & ~mask) | (value & mask));
                update_hooks(group_of(line));
                return {};
            }
            case VPDSP_GPIO_CONFIG2:
                if (!need(4)) break;
                return {};
            case VPDSP_GPIO_READ: {
                if (!need(4)) break;
                uint16_t port = le16(a);
                uint16_t v =
                    port == GPIO_LOOP_PORT ? loop_word(group_of(line)) : chip_of(line).latch[port];
                put16(a + 2, v);
                return {};
            }
            case VPDSP_GPIO_CONFIG: {
                if (!need(4)) break;
                uint32_t w = le32(a);
                int pin = int((w >> 8) & 0xfff) << 4 | int((w >> 4) & 0xf);
                chip_of(line).pin_mode[pin] = int(w & 0xf);
                return {};
            }
            default:
                return inval;
        }
        return {-1, a ? EINVAL : EFAULT};
    }

    void tone_report(int line, uint64_t g) {
        dsp_line &d = lines[line].dsp;
        if (d.tone_gen != g || !d.tone_detect) return;
        // Bit 0 is the newest sample, taken now; bit b is b sample periods older.
        uint16_t word = 0;
        for (int b = 0; b < TONE_REPORT_SAMPLES; ++b)
            if (tone_present(line, now - int64_t(b) * TONE_SAMPLE_MS)) word |= uint16_t(1u << b);
        uint8_t r[14] = {DSP_EV_TONE};
        put16(r + 4, dsp_ts(line));
        put16(r + 6, word);
        emit(line, r, sizeof r);
        at(now + TONE_REPORT_MS, [=, this] { tone_report(line, g); });
    }

    uint16_t loop_word(int group) {
        uint16_t w = 0xffff;
        for (int line = (group - 1) * 4; line < group * 4; ++line) {
            loop_state s = loop(line);
            // Inputs are pulled up; a low level wins.
            if (!s.n) w &= uint16_t(~(1u << (lines[line].w.loop_n & 15)));
            if (!s.p) w &= uint16_t(~(1u << (lines[line].w.loop_p & 15)));
        }
        return w;
    }

    loop_state loop(int line) {
        const line_model &L = lines[line];
        loop_state s;
        s.current = loop_current(L);
        s.reversed = L.reversed;
        if (s.current) {
            s.n = L.reversed ? 1 : 0;
            s.p = L.reversed ? 0 : 1;
        }
        return s;
    }

    driver_result gpio_request(unsigned long code, uint8_t *a, std::size_t len) {
        if (!a) return {-1, EFAULT};
        if (len < 5 || (code != GPIO_REQ_READ && code != GPIO_REQ_WRITE)) return {-1, EINVAL};
        uint32_t n = le32(a);
        if (code == GPIO_REQ_READ) {
            auto it = pin_levels.find(n);
            a[4] = uint8_t(it == pin_levels.end() ? 1 : it->second);
            return {};
        }
        int level = a[4];
        auto it = driven.find(n);
        if (it == driven.end() || it->second != level) {
            driven_at[n] = now;
            touch();
        }
        driven[n] = level;
        pin_levels[n] = level;
        return {};
    }

    driver_result data_request(int line, unsigned long code, uint8_t *a, std::size_t len) {
        line_model &L = lines[line];
        if (code != VPDSP_PLAY_MODE) return {-1, EINVAL};
        if (!a) return {-1, EFAULT};
        if (len < 4) return {-1, EINVAL};
        uint32_t w = le32(a);
        if (w == PLAY_MODE_START) {
            L.playing = true;
        } else if (w == PLAY_MODE_STOP) {
            L.playing = false;
        } else {
            return {-1, EINVAL};
        }
        touch();
        return {};
    }

    bool take_fault(dev_id dev, unsigned long code, int *error) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (it->line != ANY_LINE && it->line != dev.line) continue;
            if (it->code && *it->code != code) continue;
            *error = it->error;
            if (it->count > 0 && --it->count == 0) faults.erase(it);
            return true;
        }
        return false;
    }

    driver_result request(dev_id dev, unsigned long code, uint8_t *a, std::size_t len) {
        request_record r;
        r.time_ms = now;
        r.dev = dev;
        r.code = code;
        r.null_arg = a == nullptr;
        if (a) r.arg.assign(a, a + len);
        driver_result res;
        int error = 0;
        if (dev.kind != dev_kind::gpio && !chip_of(dev.line).up) {
            res = {-1, ENODEV};
        } else if (take_fault(dev, code, &error)) {
            res = {-1, error};
        } else if (dev.kind == dev_kind::gpio) {
            res = gpio_request(code, a, len);
        } else if (dev.kind == dev_kind::data) {
            res = data_request(dev.line, code, a, len);
        } else {
            res = control_request(dev.line, code, a, len);
        }
        if (a) r.reply.assign(a, a + len);
        r.result = res.result;
        r.error = res.error;
        if (reqs.size() >= MAX_REQUESTS) reqs.pop_front();
        reqs.push_back(std::move(r));
        touch();
        return res;
    }

    driver_result write(dev_id dev, const uint8_t *p, std::size_t n) {
        if (dev.kind != dev_kind::data) return {-1, EINVAL};
        line_model &L = lines[dev.line];
        if (!chip_of(dev.line).up) return {-1, ENODEV};
        if (L.write_fail_count != 0) {
            if (L.write_fail_count > 0) --L.write_fail_count;
            return {-1, L.write_fail_error};
        }
        if (n != std::size_t(AUDIO_FRAME_SIZE) || !p) return {-1, EINVAL};
        ++L.frames;
        uint16_t type = le16(p);
        if (type == 1) {
            ++L.audio_frames;
            std::size_t words = std::min<std::size_t>(p[2], (AUDIO_FRAME_SIZE - 6) / 2);
            for (std::size_t k = 0; k < words && L.audio.size() + 2 <= audio_limit; ++k) {
                uint16_t w = le16(p + 6 + 2 * k);
                L.audio.push_back(uint8_t(w >> 8));
                L.audio.push_back(uint8_t(w & 0xff));
            }
        } else if (type == 0xfe) {
            ++L.cid_frames;
        }
        touch();
        return {int(n), 0};
    }

    void reload(int group, int down_ms) {
        chip &c = chips[group];
        uint64_t g = ++c.generation;
        c.up = false;
        c.latch.clear();
        c.pin_mode.clear();
        for (int line = (group - 1) * 4; line < group * 4; ++line) {
            line_model &L = lines[line];
            uint64_t tg = L.dsp.tone_gen + 1;
            L.dsp = dsp_line{};
            L.dsp.tone_gen = tg;
            L.ctl_open = 0;
            L.data_open = 0;
            L.events.clear();
            L.playing = false;
        }
        update_hooks(group);
        note("DSP group %d reloading", group);
        wake();
        auto up = [=, this] {
            chip &cc = chips[group];
            if (cc.generation != g) return;
            cc.up = true;
            cc.boot_ms = now;
            note("DSP group %d up", group);
            wake();
        };
        if (down_ms <= 0)
            up();
        else
            at(now + down_ms, up);
    }
};

// ---- request_record -----------------------------------------------------------------------------

uint32_t request_record::word() const {
    uint32_t w = 0;
    for (std::size_t i = 0; i < 4 && i < arg.size(); ++i) w |= uint32_t(arg[i]) << (8 * i);
    return w;
}

uint16_t request_record::half(int i) const {
    std::size_t at = std::size_t(i) * 2;
    return at + 1 < arg.size() ? le16(arg.data() + at) : 0;
}

uint16_t request_record::reply_half(int i) const {
    std::size_t at = std::size_t(i) * 2;
    return at + 1 < reply.size() ? le16(reply.data() + at) : 0;
}

// ---- board
// ---------------------------------------------------------------------------------------

namespace {
// Locks the board, catches up with the real clock, and wakes waiters if anything changed.
struct guard {
    board::impl &p;
    std::unique_lock<std::mutex> lk;
    uint64_t c0;
    explicit guard(board::impl &b) : p(b), lk(b.mu), c0(b.changes) { p.sync(); }
    ~guard() {
        p.advance_to(p.now);  // what the call made due now happens now
        bool changed = p.changes != c0;
        lk.unlock();
        if (changed) p.cv.notify_all();
    }
};
}  // namespace

board::board() : p_(std::make_unique<impl>()) {}
board::~board() = default;

void board::set_wiring(int line, const wiring &w) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].w = w;
    p_->update_hooks(group_of(line));
    p_->touch();
}

wiring board::get_wiring(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].w : wiring{};
}

void board::set_busy_country(int line, std::string_view country) {
    guard g(*p_);
    auto c = busy_cadence(country);
    if (impl::valid_line(line) && c) p_->lines[line].busy = *c;
}

void board::set_dtmf_time(int ms) {
    guard g(*p_);
    p_->dtmf_ms = std::max(ms, 1);
}

void board::set_audio_limit(std::size_t bytes) {
    guard g(*p_);
    p_->audio_limit = bytes;
}

int64_t board::now() const {
    guard g(*p_);
    return p_->now;
}

void board::advance(int64_t ms) {
    guard g(*p_);
    p_->advance_to(p_->now + ms);
}

void board::advance_to(int64_t t) {
    guard g(*p_);
    p_->advance_to(t);
}

int64_t board::next_due() const {
    guard g(*p_);
    return p_->q.empty() ? std::numeric_limits<int64_t>::max() : p_->q.front().t;
}

void board::set_clock(std::function<int64_t()> clock) {
    guard g(*p_);
    p_->clock = std::move(clock);
}

int board::open(dev_id d, uint64_t *generation) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio) {
        if (p_->gpio_missing) return ENOENT;
        if (generation) *generation = 0;
        return 0;
    }
    if (!impl::valid_line(d.line)) return ENODEV;
    if (p_->missing[int(d.kind)][d.line]) return ENOENT;
    chip &c = p_->chip_of(d.line);
    if (!c.up) return ENODEV;
    line_model &L = p_->lines[d.line];
    if (d.kind == dev_kind::control) {
        ++L.ctl_open;
        if (L.pending_read_failures) {
            p_->emit_fail(d.line, L.pending_read_failures, L.read_failure_error);
            L.pending_read_failures = 0;
        }
    } else {
        ++L.data_open;
    }
    if (generation) *generation = c.generation;
    p_->touch();
    return 0;
}

void board::close(dev_id d, uint64_t generation) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio || !impl::valid_line(d.line)) return;
    if (generation != CURRENT && generation != p_->chip_of(d.line).generation) return;
    line_model &L = p_->lines[d.line];
    if (d.kind == dev_kind::control) {
        if (L.ctl_open > 0 && --L.ctl_open == 0) L.events.clear();
    } else if (L.data_open > 0 && --L.data_open == 0) {
        L.playing = false;  // closing the data device ends playback
    }
    p_->touch();
}

driver_result board::request(dev_id d, unsigned long code, uint8_t *arg, std::size_t len,
                             uint64_t generation) {
    guard g(*p_);
    if (d.kind != dev_kind::gpio) {
        if (!impl::valid_line(d.line)) return {-1, ENODEV};
        if (generation != CURRENT && generation != p_->chip_of(d.line).generation)
            return {-1, ENODEV};
    }
    return p_->request(d, code, arg, len);
}

driver_result board::write(dev_id d, const uint8_t *data, std::size_t n, uint64_t generation) {
    guard g(*p_);
    if (d.kind != dev_kind::gpio) {
        if (!impl::valid_line(d.line)) return {-1, ENODEV};
        if (generation != CURRENT && generation != p_->chip_of(d.line).generation)
            return {-1, ENODEV};
    }
    return p_->write(d, data, n);
}

std::vector<sim_event> board::take_events(int line) {
    guard g(*p_);
    std::vector<sim_event> out;
    if (!impl::valid_line(line)) return out;
    line_model &L = p_->lines[line];
    out.assign(L.events.begin(), L.events.end());
    L.events.clear();
    for (const sim_event &e : out)
        if (!e.failed && e.len > 0) ++L.sent[e.bytes[0]];
    if (!out.empty()) p_->touch();  // the counts changed: waiters look again
    return out;
}

int64_t board::records_sent(int line, uint8_t type) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].sent[type] : 0;
}

bool board::events_pending() const {
    guard g(*p_);
    for (const auto &L : p_->lines)
        if (!L.events.empty()) return true;
    return false;
}

void board::set_notify(std::function<void()> notify) {
    guard g(*p_);
    p_->notify = std::move(notify);
}

uint64_t board::group_generation(int group) const {
    guard g(*p_);
    return group == 1 || group == 2 ? p_->chips[group].generation : 0;
}

bool board::group_up(int group) const {
    guard g(*p_);
    return (group == 1 || group == 2) && p_->chips[group].up;
}

bool board::ring(int line, const ring_spec &spec) {
    guard g(*p_);
    if (!impl::valid_line(line) || !valid_cadence(spec.pattern)) return false;
    line_model &L = p_->lines[line];
    if (L.off_hook || !L.plugged) return false;
    p_->stop_ringing(line, false);
    L.ring_active = true;
    L.ring = spec;
    L.call = call_state::ringing;
    uint64_t gen = ++L.ring_gen;
    p_->note("line %d ringing", line);
    int64_t start = p_->now;
    if (spec.cid && spec.cid->before_ring) {
        p_->send_cid(line, gen);
        start += p_->cid_duration(*spec.cid) + CID_GAP_MS;
    }
    impl *p = p_.get();
    p_->at(start, [=] { p->burst(line, gen, 0, 0); });
    return true;
}

void board::stop_ring(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->stop_ringing(line, true);
}

void board::far_answer(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->do_far_answer(line);
}

void board::far_hangup(int line, hangup_mode mode) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    if (!L.off_hook) {
        p_->stop_ringing(line, true);
        return;
    }
    if (!L.plugged) return;
    L.call = call_state::far_gone;
    if (mode == hangup_mode::reversal || mode == hangup_mode::reversal_busy)
        L.reversed = !L.reversed;
    if (mode == hangup_mode::busy || mode == hangup_mode::reversal_busy)
        p_->set_line_tone(line, {line_tone::cadenced, L.busy});
    if (mode == hangup_mode::open) {
        L.loop_open = true;
        p_->set_line_tone(line, {});
    }
    p_->note("line %d: far end hung up", line);
}

void board::far_keys(int line, std::string_view keys, const key_options &opt) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    uint64_t gen = L.call_gen;
    int64_t t = p_->now;
    int report = std::min(KEY_REPORT_MS, std::max(opt.on_ms, 1));
    impl *p = p_.get();
    for (char ch : keys) {
        int code = key_code(ch);
        if (code >= 0) p_->at(t + report, [=] { p->far_key(line, gen, uint8_t(code), opt); });
        t += std::max(opt.on_ms, 1) + std::max(opt.gap_ms, 0);
    }
}

void board::far_key_code(int line, uint8_t code) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->emit_key(line, code, p_->dsp_ts(line));
}

void board::far_auto_answer(int line, int after_digits, int delay_ms) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].auto_after = std::max(after_digits, 0);
    p_->lines[line].auto_delay = std::max(delay_ms, 0);
}

void board::reverse_polarity(int line) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].reversed = !p_->lines[line].reversed;
    p_->note("line %d: polarity reversed", line);
}

void board::set_plugged(int line, bool plugged) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    if (L.plugged == plugged) return;
    L.plugged = plugged;
    if (!plugged) {
        p_->stop_ringing(line, false);
        if (L.off_hook) L.call = call_state::far_gone;
        p_->set_line_tone(line, {});
        p_->note("line %d unplugged", line);
    } else {
        L.reversed = false;
        L.loop_open = false;
        if (L.off_hook) {
            L.call = call_state::dialtone;
            p_->set_line_tone(line, {line_tone::steady, {}});
        }
        p_->note("line %d plugged", line);
    }
}

void board::set_tone(int line, const line_tone &t) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->set_line_tone(line, t);
}

void board::push_record(int line, const uint8_t *bytes, std::size_t len) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->emit(line, bytes, len);
}

void board::set_pin_level(uint32_t gpio, uint8_t level) {
    guard g(*p_);
    p_->pin_levels[gpio] = level;
    p_->touch();
}

int board::pin_level(uint32_t gpio) const {
    guard g(*p_);
    auto it = p_->pin_levels.find(gpio);
    return it == p_->pin_levels.end() ? -1 : it->second;
}

void board::fail_next(int line, int error, std::optional<unsigned long> code, int count) {
    guard g(*p_);
    if (count == 0) return;
    p_->faults.push_back({line, error, code, count});
}

void board::fail_reads(int line, int count, int error) {
    guard g(*p_);
    if (!impl::valid_line(line) || count <= 0) return;
    line_model &L = p_->lines[line];
    if (L.ctl_open > 0) {
        p_->emit_fail(line, count, error);
    } else {
        L.pending_read_failures += count;
        L.read_failure_error = error;
    }
}

void board::fail_writes(int line, int error, int count) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].write_fail_count = count;
    p_->lines[line].write_fail_error = error;
}

void board::clear_faults() {
    guard g(*p_);
    p_->faults.clear();
    for (auto &L : p_->lines) {
        L.write_fail_count = 0;
        L.pending_read_failures = 0;
    }
}

void board::set_missing(dev_id d, bool missing) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio)
        p_->gpio_missing = missing;
    else if (impl::valid_line(d.line))
        p_->missing[int(d.kind)][d.line] = missing;
    p_->note("%s %s", device_path(d).c_str(), missing ? "missing" : "back");
    p_->wake();
}

bool board::is_missing(dev_id d) const {
    guard g(*p_);
    if (d.kind == dev_kind::gpio) return p_->gpio_missing;
    return impl::valid_line(d.line) && p_->missing[int(d.kind)][d.line];
}

void board::reload(int group, int down_ms) {
    guard g(*p_);
    if (group == 1 || group == 2) p_->reload(group, down_ms);
}

std::vector<request_record> board::requests() const {
    guard g(*p_);
    return {p_->reqs.begin(), p_->reqs.end()};
}

std::vector<request_record> board::requests(int line) const {
    guard g(*p_);
    std::vector<request_record> out;
    for (const auto &r : p_->reqs)
        if (line == ANY_LINE || r.dev.line == line) out.push_back(r);
    return out;
}

std::vector<request_record> board::requests(int line, unsigned long code) const {
    guard g(*p_);
    std::vector<request_record> out;
    for (const auto &r : p_->reqs)
        if ((line == ANY_LINE || r.dev.line == line) && r.code == code) out.push_back(r);
    return out;
}

std::size_t board::request_count() const {
    guard g(*p_);
    return p_->reqs.size();
}

void board::clear_requests() {
    guard g(*p_);
    p_->reqs.clear();
}

bool board::off_hook(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].off_hook;
}

loop_state board::loop(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->loop(line) : loop_state{};
}

uint16_t board::gpio_word(int group) const {
    guard g(*p_);
    return group == 1 || group == 2 ? p_->loop_word(group) : 0xffff;
}

uint16_t board::gpio_latch(int group, int port) const {
    guard g(*p_);
    if (group != 1 && group != 2) return 0;
    auto &l = p_->chips[group].latch;
    auto it = l.find(port);
    return it == l.end() ? 0 : it->second;
}

call_state board::call(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].call : call_state::idle;
}

bool board::ringing(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].ring_voltage;
}

int board::led_level(uint32_t gpio) const {
    guard g(*p_);
    auto it = p_->driven.find(gpio);
    return it == p_->driven.end() ? -1 : it->second;
}

std::optional<uint32_t> board::last_tone(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].last_tone : std::nullopt;
}

std::string board::dialled(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].dialled : std::string();
}

void board::clear_dialled(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->lines[line].dialled.clear();
}

bool board::tone_detect(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.tone_detect;
}

bool board::cid_rx(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.cid_rx;
}

bool board::dtmf_detect(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.dtmf_line;
}

bool board::ctl_open(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].ctl_open > 0;
}

bool board::playing(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].playing;
}

int64_t board::frames(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].frames : 0;
}

int64_t board::audio_frames(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].audio_frames : 0;
}

std::vector<uint8_t> board::audio(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].audio : std::vector<uint8_t>();
}

void board::clear_audio(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->lines[line].audio.clear();
}

namespace {
void put_le(std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
}  // namespace

bool board::write_wav(int line, const std::string &path, wav_format fmt) const {
    std::vector<uint8_t> a = audio(line);
    uint32_t samples = uint32_t(a.size());
    bool pcm = fmt == wav_format::pcm16;
    uint32_t data_len = pcm ? samples * 2 : samples;
    std::string h = "RIFF";
    // PCM: fmt chunk of 16 bytes. mu-law (format 7): fmt chunk of 18 and a fact chunk.
    uint32_t riff_len =
        pcm ? 4 + (8 + 16) + (8 + data_len) : 4 + (8 + 18) + (8 + 4) + (8 + data_len);
    put_le(h, riff_len, 4);
    h += "WAVEfmt ";
    put_le(h, pcm ? 16 : 18, 4);
    put_le(h, pcm ? 1 : 7, 2);
    put_le(h, 1, 2);
    put_le(h, 8000, 4);
    put_le(h, pcm ? 16000 : 8000, 4);
    put_le(h, pcm ? 2 : 1, 2);
    put_le(h, pcm ? 16 : 8, 2);
    if (!pcm) {
        put_le(h, 0, 2);
        h += "fact";
        put_le(h, 4, 4);
        put_le(h, samples, 4);
    }
    h += "data";
    put_le(h, data_len, 4);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(h.data(), std::streamsize(h.size()));
    if (pcm) {
        std::string body;
        body.reserve(data_len);
        for (uint8_t u : a) put_le(body, uint16_t(mulaw_decode(u)), 2);
        f.write(body.data(), std::streamsize(body.size()));
    } else {
        f.write(reinterpret_cast<const char *>(a.data()), std::streamsize(a.size()));
    }
    return bool(f);
}

line_status board::status(int line) const {
    guard g(*p_);
    line_status s;
    if (!impl::valid_line(line)) return s;
    const line_model &L = p_->lines[line];
    s.line = line;
    s.off_hook = L.off_hook;
    s.plugged = L.plugged;
    s.loop = p_->loop(line);
    s.call = L.call;
    s.ringing = L.ring_voltage;
    auto level = [&](uint32_t n) {
        auto it = p_->driven.find(n);
        return it == p_->driven.end() ? -1 : it->second;
    };
    s.led = level(L.w.led);
    s.p_led = level(L.w.p_led);
    for (uint32_t n : {uint32_t(L.w.led), uint32_t(L.w.p_led)}) {
        auto it = p_->driven_at.find(n);
        if (it != p_->driven_at.end()) s.led_changed_ms = std::max(s.led_changed_ms, it->second);
    }
    s.last_tone = L.last_tone;
    s.dialled = L.dialled;
    s.tone_detect = L.dsp.tone_detect;
    s.cid_rx = L.dsp.cid_rx;
    s.dtmf_detect = L.dsp.dtmf_line;
    s.ctl_open = L.ctl_open > 0;
    s.playing = L.playing;
    s.frames = L.frames;
    return s;
}

std::vector<std::string> board::take_notes() {
    guard g(*p_);
    std::vector<std::string> out(p_->notes.begin(), p_->notes.end());
    p_->notes.clear();
    return out;
}

bool board::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t c;
        {
            std::lock_guard<std::mutex> lk(p_->mu);
            c = p_->changes;
        }
        if (pred()) return true;
        std::unique_lock<std::mutex> lk(p_->mu);
        if (!p_->cv.wait_until(lk, deadline, [&] { return p_->changes != c; })) {
            lk.unlock();
            return pred();
        }
    }
}

uint64_t board::changes() const {
    guard g(*p_);
    return p_->changes;
}

}  // namespace sim
