// Cadence recognition for configured disconnect tones. All work per report is a few compares
// per step of each cadence, on fixed storage.
#include "audio/cadence_detect.h"

#include <cstring>

namespace {

constexpr int REPORT_SAMPLES = 16;
constexpr uint16_t LONGEST_RUN = 0xffff;
constexpr uint8_t LONGEST_CHAIN = 0xff;

void compile(cadence_track *t, const tone_cadence &c) {
    std::memset(t, 0, sizeof *t);
    t->cadence = c;
    t->steps = c.steps;
    int period = 0;
    for (int i = 0; i < c.steps; ++i) {
        int ms = c.ms[i];
        int tol = ms * CADENCE_TOLERANCE_PERCENT / 100;
        if (tol < CADENCE_TOLERANCE_SAMPLES * CADENCE_SAMPLE_MS)
            tol = CADENCE_TOLERANCE_SAMPLES * CADENCE_SAMPLE_MS;
        int lo = (ms - tol) / CADENCE_SAMPLE_MS;
        t->lo[i] = uint16_t(lo < 1 ? 1 : lo);
        t->hi[i] = uint16_t((ms + tol + CADENCE_SAMPLE_MS - 1) / CADENCE_SAMPLE_MS);
        period += ms;
    }
    int cycles = CADENCE_MIN_CYCLES;
    if (period > 0 && cycles * period < CADENCE_MIN_PATTERN_MS)
        cycles = (CADENCE_MIN_PATTERN_MS + period - 1) / period;
    int need = cycles * c.steps;
    t->need = uint8_t(need > LONGEST_CHAIN ? LONGEST_CHAIN : need);
}

// Even steps are tone, odd ones silence.
bool fits(const cadence_track &t, int step, int value, int len) {
    return (step & 1) == (value ? 0 : 1) && len >= t.lo[step] && len <= t.hi[step];
}

// A run has ended: each alignment's chain grows by it or breaks. 1 + the cadence recognised.
int end_run(cadence_detector *d, int value, int len) {
    int found = 0;
    for (int k = 0; k < d->count; ++k) {
        cadence_track &t = d->tracks[k];
        uint8_t before[MAX_CADENCE_STEPS];
        std::memcpy(before, t.chain, sizeof before);
        for (int p = 0; p < t.steps; ++p) {
            int prev = before[p == 0 ? t.steps - 1 : p - 1];
            t.chain[p] =
                fits(t, p, value, len) ? uint8_t(prev < LONGEST_CHAIN ? prev + 1 : prev) : 0;
            if (t.chain[p] >= t.need && !found) found = k + 1;
        }
    }
    return found;
}

// A silence that has lasted as long as its step may already close the last cycle: waiting for
// the next burst would only add its length to the time the call stays up.
int gap_closes_cycle(const cadence_detector *d) {
    if (d->run_value) return 0;
    for (int k = 0; k < d->count; ++k) {
        const cadence_track &t = d->tracks[k];
        for (int p = 0; p < t.steps; ++p) {
            int next = p + 1 == t.steps ? 0 : p + 1;
            if (t.chain[p] + 1 >= t.need && fits(t, next, 0, d->run_len)) return k + 1;
        }
    }
    return 0;
}

}  // namespace

void cadence_detect_setup(cadence_detector *d, const disconnect_setting *s) {
    std::memset(d, 0, sizeof *d);
    int n = s ? s->count : 0;
    if (n > MAX_DISCONNECT_CADENCES) n = MAX_DISCONNECT_CADENCES;
    for (int k = 0; k < n; ++k) compile(&d->tracks[k], s->cadences[k]);
    d->count = n;
    cadence_detect_clear(d);
}

void cadence_detect_clear(cadence_detector *d) {
    d->run_value = 0;
    d->flicker = 0;
    d->run_len = 0;
    for (int k = 0; k < d->count; ++k)
        std::memset(d->tracks[k].chain, 0, sizeof d->tracks[k].chain);
}

int cadence_detect_feed(cadence_detector *d, uint16_t word) {
    if (d->count == 0) return 0;
    int found = 0;
    for (int b = REPORT_SAMPLES - 1; b >= 0; --b) {
        int v = (word >> b) & 1;
        if (v == d->run_value) {
            // A flicker too short to be a run of its own belongs to the run around it.
            int len = d->run_len + d->flicker + 1;
            d->run_len = uint16_t(len > LONGEST_RUN ? LONGEST_RUN : len);
            d->flicker = 0;
        } else if (++d->flicker > CADENCE_GLITCH_SAMPLES) {
            int f = end_run(d, d->run_value, d->run_len);
            if (!found) found = f;
            d->run_value = uint8_t(v);
            d->run_len = d->flicker;
            d->flicker = 0;
        }
    }
    if (!found) found = gap_closes_cycle(d);
    return found;
}
