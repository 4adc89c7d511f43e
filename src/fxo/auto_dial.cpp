// The dialler of a VoIP call towards the PSTN: seizes the line at once, waits two initial
// intervals, then sends one character per expiry of its own timer.
#include "fxo/auto_dial.h"

#include <cstdlib>
#include <cstring>

#include "audio/dtmf_queue.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/led.h"
#include "fxo/line_gain.h"
#include "fxo/tone_detection.h"

namespace {

// The DSPs of lines 3 and 7 need longer before the line takes the first digit.
int initial_interval_ms(const fxo_channel *ch) {
    return ch->id == 3 || ch->id == 7 ? 2000 : 1000;
}

constexpr int AFTER_FIRST_DIGIT_MS = 1000;
constexpr int AFTER_LATER_DIGIT_MS = 200;
constexpr int PAUSE_MS = 1000;  // after a character that is not a DTMF character

}  // namespace

int is_dial_digits(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

dialout *auto_dial_create(fxo_channel *ch, const char *digits) {
    if (!digits || !*digits) return nullptr;
    if (ch->dialout) destroy_dialout(ch->dialout);
    auto *job = static_cast<dialout *>(std::calloc(1, sizeof(dialout)));
    char *copy = job ? strdup(digits) : nullptr;
    if (!copy) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, dialling job)", ch->id);
        std::free(job);
        return nullptr;
    }
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, -1);
    job->digits = copy;
    job->len = int32_t(std::strlen(copy));
    job->timer = create_timer(initial_interval_ms(ch), job, auto_dial_out);
    job->offset = 0;
    job->ticks = 0;
    job->channel = ch;

    // The agent is not told here, and loop polling is left as it is.
    FXO_HOOK(ch, 0);
    if (ch->led) ata_emit_event(&ch->led->machine, "HookUp", nullptr);
    if (ch->p_led) ata_emit_event(&ch->p_led->machine, "HookUp", nullptr);
    enable_tone_detection(ch, 0, 18);

    ATA_LOG(4, "dial digit=%s", job->digits);
    start_timer(job->timer, 1);
    ch->dialout = job;
    return job;
}

void auto_dial_out(void *arg) {
    auto *job = static_cast<dialout *>(arg);
    stop_timer(job->timer);
    ATA_LOG(4, "dialout->offset=%d len=%d", job->offset, job->len - 1);
    if (job->offset > job->len - 1) {
        destroy_dialout(job);
        return;
    }
    if (++job->ticks > 1) {
        char c = job->digits[job->offset++];
        int next_ms = PAUSE_MS;
        if (is_dial_digits(c)) {
            next_ms = job->ticks == 2 ? AFTER_FIRST_DIGIT_MS : AFTER_LATER_DIGIT_MS;
            dsp_play_dtmf(&job->channel->dsp, c);
        }
        ATA_LOG(4, "channel %d , dial:%c timeout=%d", job->channel->id, c, next_ms);
        set_timer_interval(job->timer, next_ms);
    }
    start_timer(job->timer, 1);
}

void destroy_dialout(dialout *job) {
    if (!job) return;
    ATA_LOG(4, "dial out completed!");
    stop_timer(job->timer);
    destroy_timer(job->timer);
    std::free(job->digits);
    job->channel->dialout = nullptr;
    std::free(job);
}
