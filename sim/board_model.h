// The simulated board's private state: the model of each DSP, line and exchange, shared by
// the files that implement the board (requests, the line and exchange, WAV output).
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "board.h"
#include "board_fsk.h"
#include "key_detector.h"
#include "platform/byte_order.h"
#include "platform/vpdsp.h"

namespace sim {

inline constexpr int RING_RECORD_MS = 50;       // ring records during a burst
inline constexpr int TONE_SAMPLE_MS = 16;       // call-progress detector sample period
inline constexpr int TONE_REPORT_SAMPLES = 16;  // samples per tone report
inline constexpr int TONE_REPORT_MS = TONE_SAMPLE_MS * TONE_REPORT_SAMPLES;
inline constexpr int KEY_REPORT_MS = 40;    // a key is reported this far into its tone
inline constexpr int DSP_TICKS_PER_MS = 4;  // DSP time stamps
inline constexpr int FSK_PREAMBLE_MS =
    400;  // channel seizure and mark before the message, 1200 baud
inline constexpr double FSK_MS_PER_BYTE = 10.0 * 1000.0 / 1200.0;
inline constexpr int CID_GAP_MS = 500;  // between caller ID and the neighbouring ring
inline constexpr int DTMF_CID_ON_MS = 70;
inline constexpr int DTMF_CID_OFF_MS = 70;
inline constexpr int GPIO_LOOP_PORT = 0xA0;
inline constexpr std::size_t MAX_EVENTS = 1024;  // records queued per control device
inline constexpr std::size_t MAX_NOTES = 1000;
inline constexpr std::size_t MAX_LINE_NOTES = 4000;
inline constexpr std::size_t MAX_REQUESTS = 100000;
inline constexpr int64_t TONE_LOG_MS = 2 * TONE_REPORT_MS;
// A caller-ID telephone keys its acknowledgement this long after the terminal alerting signal
// ends (within the 160 ms it is allowed), the DSP reporting the key 40 ms into its tone.
inline constexpr int TE_ACK_DELAY_MS = 100;

inline int key_code(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    return -1;
}

inline bool valid_cadence(const cadence &c) {
    if (c.empty() || c.size() % 2) return false;
    for (int v : c)
        if (v <= 0) return false;
    return true;
}

inline bool cadence_on(const cadence &c, int64_t t0, int64_t t) {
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

// Whether a recorded tone holds tone at t: the sample at t is the detector's decision on the
// last whole 16 ms of audio before t.
inline bool recorded_on(const line_tone &r, int64_t t0, int64_t t) {
    if (!r.heard || r.heard->empty() || t < t0 + TONE_SAMPLE_MS) return false;
    auto k = std::size_t((t - t0) / TONE_SAMPLE_MS - 1);
    if (r.loop) k %= r.heard->size();
    return k < r.heard->size() && (*r.heard)[k];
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
    fsk_modulator fsk;     // caller-ID bit frames played into audio
    int64_t cid_bits = 0;  // bits of the caller-ID frames played
    bool te_ack = true;    // the telephone acknowledges the call-waiting alert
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

inline bool later(const scheduled &a, const scheduled &b) {
    return a.t != b.t ? a.t > b.t : a.seq > b.seq;
}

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
    std::deque<timed_note> line_notes[NUM_LINES];  // for the timelines, kept apart from notes
    uint64_t changes = 0;
    int dtmf_ms = 100;
    std::size_t audio_limit = 8000 * 120;

    impl() {
        for (int l = 0; l < NUM_LINES; ++l) lines[l].w = default_wiring(l);
    }

    // ---- plumbing

    void touch() { ++changes; }
    void wake();

    void note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    void at(int64_t t, std::function<void()> fn);

    void advance_to(int64_t t);

    void sync();

    static bool valid_line(int line) { return line >= 0 && line < NUM_LINES; }
    chip &chip_of(int line) { return chips[group_of(line)]; }
    uint16_t dsp_ts(int line) { return uint16_t((now - chip_of(line).boot_ms) * DSP_TICKS_PER_MS); }

    // ---- event records

    void emit(int line, const uint8_t *bytes, std::size_t len);

    void emit_key(int line, uint8_t code, uint16_t ts);

    void emit_fail(int line, int count, int error);

    // ---- the line: hook, loop, tone

    bool loop_current(const line_model &L) const { return L.plugged && L.off_hook && !L.loop_open; }

    void log_tone(int line);

    void set_line_tone(int line, line_tone t);

    bool tone_present(int line, int64_t t) const;

    bool relay(int line);

    void update_hooks(int group);

    void hook_changed(int line, bool off);

    // ---- ringing and caller ID

    void stop_ringing(int line, bool note_it);

    void ring_record(int line, uint8_t state);

    void burst(int line, uint64_t g, std::size_t idx, int count);

    void ring_tick(int line, uint64_t g, int64_t end, std::size_t idx, int count);

    void burst_end(int line, uint64_t g, std::size_t idx, int count);

    int64_t cid_duration(const caller_id &c);

    void send_cid(int line, uint64_t g);

    void cid_piece(int line, uint64_t g, const std::vector<uint8_t> &bytes, uint8_t status);

    void dtmf_cid_key(int line, uint64_t g, uint8_t code);

    // ---- caller ID as line audio, by standard (cid_exchange.cpp)

    // Schedules what comes before the first ring; returns when the first ring burst starts.
    int64_t cid_before_first_ring(int line, uint64_t g);
    // What comes in the first silence after the first ring.
    void cid_after_first_ring(int line, uint64_t g);
    bool cid_as_audio(const line_model &L) const;
    // The DSP hears the audio from now on: its FSK receiver and its DTMF receiver, and, in a
    // recording, the dual-tone alert (the exchange's own alert is reported as it sends it).
    void hear_cid_audio(int line, uint64_t g, const std::vector<int16_t> &audio,
                        bool recorded = false);
    void line_alert(int line, uint64_t g, uint8_t kind);

    // ---- line audio (board_audio.cpp)

    void hear_keys(int line, const std::vector<heard_key> &keys, int repeat_ms);

    // ---- the far end

    void far_key(int line, uint64_t g, uint8_t code, key_options opt);
    void voip_key(int line, uint64_t chip_gen, uint8_t code);

    void do_far_answer(int line);

    void heard_digit(int line, uint64_t chip_gen, uint64_t g, char ch);

    // ---- requests

    driver_result control_request(int line, unsigned long code, uint8_t *a, std::size_t len);
    driver_result req_gen_tone(int line, uint8_t *a, std::size_t len);
    driver_result req_gen_dtmf(int line, uint8_t *a, std::size_t len);
    driver_result req_mute(int line, uint8_t *a, std::size_t len);
    driver_result req_set_gain(int line, uint8_t *a, std::size_t len);
    driver_result req_set_ec(int line, uint8_t *a, std::size_t len);
    driver_result req_dtmf_detect(int line, uint8_t *a, std::size_t len);
    driver_result req_ring_input(int line, uint8_t *a, std::size_t len);
    driver_result req_tone_detect(int line, uint8_t *a, std::size_t len);
    driver_result req_tone_detector(int line, uint8_t *a, std::size_t len);
    driver_result req_tone_desc(int line, uint8_t *a, std::size_t len);
    driver_result req_input_ctrl(int line, uint8_t *a, std::size_t len);
    driver_result req_cid_rx(int line, uint8_t *a, std::size_t len);
    driver_result req_gpio_write(int line, uint8_t *a, std::size_t len);
    driver_result req_gpio_config2(int line, uint8_t *a, std::size_t len);
    driver_result req_gpio_read(int line, uint8_t *a, std::size_t len);
    driver_result req_gpio_config(int line, uint8_t *a, std::size_t len);

    void tone_report(int line, uint64_t g);

    // A descriptor tone (VPDSP_GEN_TONE with TONE_DESC_PLAY) into the line's audio; the
    // telephone's acknowledgement after the terminal alerting signal.
    void play_descriptor(int line, const tone_descriptor &d);
    // A caller-ID bit frame from the data device, as FSK into the line's audio.
    void play_cid_frame(int line, const uint8_t *p, std::size_t n);

    uint16_t loop_word(int group);

    loop_state loop(int line);

    driver_result gpio_request(unsigned long code, uint8_t *a, std::size_t len);

    driver_result data_request(int line, unsigned long code, uint8_t *a, std::size_t len);

    bool take_fault(dev_id dev, unsigned long code, int *error);

    driver_result request(dev_id dev, unsigned long code, uint8_t *a, std::size_t len);

    driver_result write(dev_id dev, const uint8_t *p, std::size_t n);

    void reload(int group, int down_ms);
};

}  // namespace sim
