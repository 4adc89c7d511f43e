// The eight channel slots, by line index, and what is done to several lines at once.
#include "fxo/registry.h"

#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/led.h"
#include "platform/framework.h"

fxo_channel *channels[8];
int32_t telport = 8;

namespace {

constexpr int SLOTS = 8;

// Group 2 is the second DSP (lines 4 to 7); every other value means the first.
void group_slots(int group, int *first, int *end) {
    *first = group == 2 ? 4 : 0;
    *end = *first + 4;
}

// A start notice reopens its group one line per loop turn: each line's set-up is a dozen DSP
// requests and the release of its hook, and four of them in one callback would hold the loop
// for too long. The first line is opened at once, the others follow on a 0 ms timer.
struct group_reopen {
    fw_timer *timer;
    int next;  // the next slot to open
    int end;
};
group_reopen reopening[2];

}  // namespace

void coordinator_init() {
    for (auto &slot : channels) slot = nullptr;
    for (auto &r : reopening) r = group_reopen{nullptr, 0, 0};  // old timers went with the loop
    dsp_recovery_init();
}

int register_channel(int index, fxo_channel *ch) {
    if (index < 0 || index >= SLOTS) return -1;
    if (channels[index] && channels[index] != ch) return -1;
    channels[index] = ch;
    return index;
}

int unregister_channel(int index) {
    if (index < 0 || index >= SLOTS || !channels[index]) return -1;
    channels[index] = nullptr;
    return 0;
}

fxo_channel *get_channel_by_id(int index) {
    if (index < 0 || index >= SLOTS) return nullptr;
    return channels[index];
}

int get_login_state_by_line(int line) {
    for (fxo_channel *ch : channels) {
        if (ch && ch->id == line) return ch->login;
    }
    return 0;
}

int has_login_line() {
    for (int i = 0; i < SLOTS; ++i) {
        if (channels[i] && channels[i]->login) {
            ATA_LOG(4, "channel%d login", i);
            return 1;
        }
    }
    return 0;
}

void emit_event_to_all_leds(const char *event, void *data) {
    for (fxo_channel *ch : channels) {
        if (!ch) continue;
        if (ch->led) ata_emit_event(&ch->led->machine, event, data);
        if (ch->p_led) ata_emit_event(&ch->p_led->machine, event, data);
    }
}

void emit_event_to_all_channels(int skip_line, const char *event, void *data) {
    for (fxo_channel *ch : channels) {
        if (ch && ch->id != skip_line) ata_emit_event(&ch->machine, event, data);
    }
}

int all_lines_idle() {
    for (fxo_channel *ch : channels) {
        if (ch && ch->in_use) return 0;
    }
    return 1;
}

int no_line_in_call(const fxo_channel *releasing) {
    for (fxo_channel *ch : channels) {
        if (!ch) continue;
        // A VoIP caller's password dialogue holds a call with the line on hook (in_use 0).
        if (ch->in_use || ch->voip_auth) return 0;
        if (ch != releasing && ch->state_in_call) return 0;
    }
    return 1;
}

namespace {

bool reopen_one(group_reopen &r) {
    for (; r.next < r.end; ++r.next) {
        fxo_channel *ch = channels[r.next];
        if (!ch) continue;
        ++r.next;
        // A device that does not open now is tried again until it answers.
        if (open_dsp(ch, 1) < 0) {
            dsp_line_down(ch);
            return r.next < r.end;
        }
        // Opened, then closed again at once: a request timed out and the DSPs are being
        // reloaded once more (or the group went away again). The rest of the group waits; the
        // close already stopped this reopening.
        if (ch->dsp.ctl_fd < 0) return false;
        dsp_line_up(ch);
        return r.next < r.end;
    }
    return false;
}

void reopen_next(void *arg) {
    auto &r = *static_cast<group_reopen *>(arg);
    if (reopen_one(r)) start_timer(r.timer, 1);
}

void stop_reopening(int first) {
    group_reopen &r = reopening[first / 4];
    if (r.timer) stop_timer(r.timer);
    r.next = r.end;
}

}  // namespace

int open_dsp_by_id(int group) {
    int first, end;
    group_slots(group, &first, &end);
    dsp_group_started(group);
    group_reopen &r = reopening[first / 4];
    stop_reopening(first);
    r.next = first;
    r.end = end;
    bool more = reopen_one(r);
    // The monitor reads each DSP through its first line. Without a channel there the old
    // value is a closed descriptor that may since name something else, so it becomes -1.
    if (group == 1)
        fd = get_audio_fd(0);
    else if (group == 2)
        fd2 = get_audio_fd(4);
    if (!more) return 0;
    if (!r.timer) r.timer = create_timer(0, &r, reopen_next);
    if (r.timer) start_timer(r.timer, 1);
    return 0;
}

int close_dsp_by_id(int group) {
    int first, end;
    group_slots(group, &first, &end);
    stop_reopening(first);
    for (int i = first; i < end; ++i) {
        if (channels[i]) close_dsp(channels[i]);
    }
    // The GPIO monitor must not read through a closed descriptor (its number may soon belong
    // to another device); the group's start notification gives it the new one.
    if (group == 2)
        fd2 = -1;
    else
        fd = -1;
    return 0;
}

int dsp_can_be_reloaded(int group) {
    int first, end;
    group_slots(group, &first, &end);
    for (int i = first; i < end; ++i) {
        if (channels[i] && channels[i]->reload_countdown <= 0) return 1;
    }
    return 0;
}
