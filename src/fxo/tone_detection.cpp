// Busy-tone detection switched for a line: hands the line's descriptor and history down.
#include "fxo/tone_detection.h"

#include <cstdint>

#include "audio/tone_detect.h"
#include "fxo/fxo_channel.h"

int disable_tone_detection(fxo_channel *ch) {
    return disable_tone_detect(ch->dsp.ctl_fd, ch->tone_history);
}

int enable_tone_detection(fxo_channel *ch, int a, int b) {
    return enable_tone_detect(ch->dsp.ctl_fd, ch->id, ch->tone_history, a, int16_t(b));
}
