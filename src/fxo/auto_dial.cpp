// The dialler of a VoIP call towards the PSTN: seizes the line at once, waits two initial
// intervals, then sends one character per expiry of its own timer.
#include "fxo/auto_dial.h"

#include <cstdlib>
#include <cstring>

#include "audio/dtmf_queue.h"
#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/led.h"
#include "fxo/line_gain.h"
#include "fxo/tone_detection.h"

static void auto_dial_out(void *job);

namespace {

// The DSPs of lines 3 and 7 need longer before the line takes the first digit.
int initial_interval_ms(const fxo_channel *ch) {
    return ch->id == 3 || ch->id == 7 ? 2000 : 1000;
}

constexpr int AFTER_FIRST_DIGIT_MS = 1000;
constexpr int AFTER_LATER_DIGIT_MS = 200;
constexpr int PAUSE_MS = 1000;  // after a character that is not a DTMF character

// Each line's job lives in storage of its own, made once: a call dialled from VoIP allocates
// nothing. A number longer than any dial string (it comes from the agent or the store) gets
// a copy of its own.
constexpr int MAX_LINES = 8;
struct dial_slot {
    dialout job;
    char digits[256];
    bool in_use;
};
dial_slot slots[MAX_LINES];

dial_slot *slot_of(const fxo_channel *ch) {
    return ch->id >= 0 && ch->id < MAX_LINES ? &slots[ch->id] : nullptr;
}

dial_slot *slot_of(const dialout *job) {
    for (dial_slot &s : slots)
        if (&s.job == job) return &s;
    return nullptr;
}

// A job for the line, its timer made (or kept) with the initial interval; null when no storage.
dialout *new_job(fxo_channel *ch, int interval_ms) {
    dial_slot *s = slot_of(ch);
    dialout *job = s ? &s->job : static_cast<dialout *>(std::calloc(1, sizeof(dialout)));
    if (!job) return nullptr;
    fw_timer *kept = s ? s->job.timer : nullptr;
    *job = dialout{};
    if (kept) {
        set_timer_interval(kept, interval_ms);
        job->timer = kept;
    } else {
        job->timer = create_timer(interval_ms, job, auto_dial_out, "auto_dial_create");
    }
    if (s) s->in_use = true;
    return job;
}

char *copy_digits(dialout *job, const char *digits) {
    dial_slot *s = slot_of(job);
    std::size_t len = std::strlen(digits);
    if (!s || len >= sizeof s->digits) return strdup(digits);
    std::memmove(s->digits, digits, len + 1);
    return s->digits;
}

// The job's storage given back; a slot keeps its timer for the line's next job.
void free_job(dialout *job) {
    dial_slot *s = slot_of(job);
    if (!s || job->digits != s->digits) std::free(job->digits);
    job->digits = nullptr;
    if (s) {
        s->in_use = false;
        return;
    }
    destroy_timer(job->timer);
    std::free(job);
}

}  // namespace

void auto_dial_forget() {
    for (dial_slot &s : slots) {
        if (s.job.timer) destroy_timer(s.job.timer);
        if (s.job.digits && s.job.digits != s.digits) std::free(s.job.digits);
        s = dial_slot{};
    }
}

static int is_dial_digits(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#';
}

dialout *auto_dial_create(fxo_channel *ch, const char *digits) {
    if (!digits || !*digits) return nullptr;
    diag_number(ch->id, digits);
    if (ch->dialout) destroy_dialout(ch->dialout);
    dialout *job = new_job(ch, initial_interval_ms(ch));
    char *copy = job ? copy_digits(job, digits) : nullptr;
    if (!copy) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, dialling job)", ch->id);
        if (job) free_job(job);
        return nullptr;
    }
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, -1);
    job->digits = copy;
    job->len = int32_t(std::strlen(copy));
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

static void auto_dial_out(void *arg) {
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
    job->channel->dialout = nullptr;
    free_job(job);
}
