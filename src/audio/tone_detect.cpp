// Busy-tone detection: the DSP's detector requests and the cadence analyser over the line's
// presence history. All working storage is on the stack and bounded.
#include "audio/tone_detect.h"

#include <cstdlib>
#include <cstring>

#include "audio/dsp_control.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

constexpr int REPORT_SAMPLES = 16;
// Both bounds count samples and are inclusive; at the 16 ms per sample of cadence_detect.h they
// span 224 to 720 ms.
constexpr int RUN_MIN = 14;
constexpr int RUN_MAX = 45;
constexpr int RUN_LIST_MAX = 30;  // more than a 400-sample window can hold
constexpr int DETECTOR_DEF_SIZE = 40;
constexpr uint16_t DETECTORS[] = {8, 11, 10, 12};

int tone_detect_request(int fd, uint32_t mode) {
    return dev_ioctl(fd, VPDSP_TONE_DETECT, &mode);
}

// Five runs of nearly equal length in a row: four similar pairs (each under 8 % apart).
int streak(const uint16_t *runs, int n) {
    int count = 0;
    for (int i = 0; i < n; ++i) {
        int a = runs[i];
        int b = i + 1 < n ? runs[i + 1] : 0;
        // The difference is weighed against the newer run a: 27 then 25 passes (216 > 200), 25
        // then 27 does not (200 > 200). The last run is compared with 0, which fails and resets
        // the count, so four matches must come before it and a list of four runs yields 0.
        count = 8 * a > 100 * std::abs(a - b) ? count + 1 : 0;
        if (count > 3) break;
    }
    return count;
}

}  // namespace

int enable_tone_detect(int fd, int line, uint16_t *history, int mode, int threshold) {
    std::memset(history, 0, TONE_HISTORY_LEN * sizeof history[0]);
    ATA_LOG(4, "!!!!!!!!! enable tone detection !!!!!!!!!!!!!");
    if (tone_detect_request(fd, 0) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", dsp_device_name(fd));
        return -1;
    }
    // Only the low 16 bits count; when they are 0 no detector definition is sent.
    uint16_t level = uint16_t(threshold);
    if (level != 0) {
        for (uint16_t number : DETECTORS) {
            uint8_t def[DETECTOR_DEF_SIZE] = {};
            put_le16(def, number);
            put_le16(def + 4, level);
            put_le16(def + 6, number);
            if (dev_ioctl(fd, VPDSP_TONE_DETECTOR, def) < 0) {
                ATA_LOG(1, "SYS ERROR: %m (%s)", dsp_device_name(fd));
                return -1;
            }
        }
        ATA_LOG(4, "line %d value of threshold is 0x%x\n", line, unsigned(level));
    }
    if (tone_detect_request(fd, mode == 0 ? uint32_t(TONE_MODE_DEFAULT) : uint32_t(mode)) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", dsp_device_name(fd));
        return -1;
    }
    return 0;
}

int disable_tone_detect(int fd, uint16_t *history) {
    ATA_LOG(4, "!!!!!!!!! disable tone detection !!!!!!!!!!!!!");
    // Cleared before the request, so the history is empty even when this returns -1.
    std::memset(history, 0, TONE_HISTORY_LEN * sizeof history[0]);
    if (tone_detect_request(fd, 0) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", dsp_device_name(fd));
        return -1;
    }
    return 0;
}

int tone_detection_sample_analyzing(uint16_t *history, uint16_t word) {
    std::memmove(history + REPORT_SAMPLES, history,
                 (TONE_HISTORY_LEN - REPORT_SAMPLES) * sizeof history[0]);
    for (int i = 0; i < REPORT_SAMPLES; ++i) history[i] = (word >> i) & 1;

    // Smoothing looks only at the four neighbours in the raw history, never at itself.
    uint8_t smooth[TONE_HISTORY_LEN];
    for (int k = 0; k < 2; ++k) smooth[k] = history[k] != 0;
    for (int k = TONE_HISTORY_LEN - 3; k < TONE_HISTORY_LEN; ++k) smooth[k] = history[k] != 0;
    for (int k = 2; k <= TONE_HISTORY_LEN - 4; ++k) {
        int ones = (history[k - 2] != 0) + (history[k - 1] != 0) + (history[k + 1] != 0) +
                   (history[k + 2] != 0);
        // Three of four neighbours must be tone, so a lone flipped sample vanishes inside a long
        // run. At a clean edge only two are, so a tone loses one sample at each end: 20 raw
        // samples measure 18, and a 20-sample gap between long tones measures 22.
        smooth[k] = ones >= 3;
    }

    uint16_t tones[RUN_LIST_MAX], gaps[RUN_LIST_MAX];
    int n_tones = 0, n_gaps = 0;
    int prev = -1;  // the transition before, -1 until the first
    for (int p = 0; p < TONE_HISTORY_LEN - 1; ++p) {
        if (smooth[p] == smooth[p + 1]) continue;
        if (prev >= 0) {
            // The run covers prev + 1 to p. Runs touching either end of the window are never
            // measured, since their full length is unknown.
            int len = p - prev;
            if (len >= RUN_MIN && len <= RUN_MAX) {
                if (smooth[prev + 1]) {
                    if (n_tones < RUN_LIST_MAX) tones[n_tones++] = uint16_t(len);
                } else if (n_gaps < RUN_LIST_MAX) {
                    gaps[n_gaps++] = uint16_t(len);
                }
            }
        }
        // Moves on even when the run was out of range, so the next length starts at this
        // transition.
        prev = p;
    }
    if (n_tones <= 3 || n_gaps <= 3) return 0;
    // Tones and gaps must each be steady, but their lengths may differ from one another.
    return streak(tones, n_tones) > 3 && streak(gaps, n_gaps) > 3 ? 1 : 0;
}
