// Busy-tone detection switched for a line: hands the line's descriptor and history down, and
// takes the line's disconnect-tone setting at each seizure.
#include "fxo/tone_detection.h"

#include <cstdint>
#include <cstdio>

#include "audio/tone_detect.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

uint32_t text_hash(const char *s) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (; *s; ++s) h = (h ^ uint8_t(*s)) * 16777619u;
    return h | 1;  // never 0, which stands for "nothing refused"
}

// Read when the line is seized, so that a change takes effect at the next call.
void take_disconnect_setting(fxo_channel *ch) {
    const char *value = get_syscfg("O_L%d_DISCONNECT_TONE", ch->id + 1);
    disconnect_setting s;
    const char *why = nullptr;
    if (parse_disconnect_tone(value, &s, &why) < 0) {
        uint32_t h = text_hash(value);
        if (ch->disconnect_refused != h) {
            ATA_LOG(4, "O_L%d_DISCONNECT_TONE '%s' %s: line %d uses the common busy-tone detector",
                    ch->id + 1, value, why, ch->id);
            ch->disconnect_refused = h;
        }
    } else {
        ch->disconnect_refused = 0;
    }
    cadence_detect_setup(&ch->disconnect, &s);
}

}  // namespace

int disable_tone_detection(fxo_channel *ch) {
    cadence_detect_clear(&ch->disconnect);
    return disable_tone_detect(ch->dsp.ctl_fd, ch->tone_history);
}

int enable_tone_detection(fxo_channel *ch, int a, int b) {
    take_disconnect_setting(ch);
    return enable_tone_detect(ch->dsp.ctl_fd, ch->id, ch->tone_history, a, int16_t(b));
}

int line_busy_tone(fxo_channel *ch, uint16_t word) {
    // The 400-sample history keeps its meaning whichever detector decides.
    int common = tone_detection_sample_analyzing(ch->tone_history, word);
    if (ch->disconnect.count == 0) return common;
    int found = cadence_detect_feed(&ch->disconnect, word);
    if (found) {
        const tone_cadence &c = ch->disconnect.tracks[found - 1].cadence;
        char text[MAX_CADENCE_STEPS * 6 + 1];
        int n = 0;
        for (int i = 0; i < c.steps; ++i)
            n += std::snprintf(text + n, sizeof text - std::size_t(n), "%s%u",
                               i == 0  ? ""
                               : i % 2 ? "/"
                                       : ",",
                               unsigned(c.ms[i]));
        ATA_LOG(4, "line %d: disconnect tone %s recognised", ch->id, text);
    }
    return found ? 1 : 0;
}
