// DTMF detection on line audio with spandsp's receiver, timed to the sample.
#include "key_detector.h"

#include <spandsp.h>

#include "wav_reader.h"

namespace sim {

namespace {

constexpr int TAIL_MS = 200;  // silence after the audio, so that a last tone is heard ending

struct collector {
    std::vector<heard_key> keys;
    int64_t pos = 0;  // samples fed so far
};

void on_tone(void *user, int code, int, int) {
    auto *c = static_cast<collector *>(user);
    int64_t ms = c->pos * 1000 / LINE_RATE_HZ;
    if (!c->keys.empty() && c->keys.back().end_ms < 0) c->keys.back().end_ms = ms;
    if (code) c->keys.push_back({char(code), ms, -1});
}

}  // namespace

std::vector<heard_key> detect_keys(const std::vector<int16_t> &audio) {
    collector c;
    dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    if (!rx) return {};
    dtmf_rx_set_realtime_callback(rx, on_tone, &c);
    // One sample at a time, so that each change is timed to the sample that completed it.
    for (int16_t s : audio) {
        ++c.pos;
        dtmf_rx(rx, &s, 1);
    }
    int16_t zero = 0;
    for (int i = 0; i < TAIL_MS * LINE_RATE_HZ / 1000; ++i) {
        ++c.pos;
        dtmf_rx(rx, &zero, 1);
    }
    dtmf_rx_free(rx);
    for (auto &k : c.keys)
        if (k.end_ms < 0) k.end_ms = c.pos * 1000 / LINE_RATE_HZ;
    return c.keys;
}

}  // namespace sim
