// The eight channel slots, by line index, and what is done to several lines at once.
#include "fxo/registry.h"

#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/led.h"

fxo_channel *channels[8];
int32_t telport = 8;

namespace {

constexpr int kSlots = 8;

// Group 2 is the second DSP (lines 4 to 7); every other value means the first.
void group_slots(int group, int *first, int *end) {
    *first = group == 2 ? 4 : 0;
    *end = *first + 4;
}

}  // namespace

void coordinator_init() {
    for (auto &slot : channels) slot = nullptr;
    dsp_recovery_init();
}

int register_channel(int index, fxo_channel *ch) {
    if (index < 0 || index >= kSlots) return -1;
    if (channels[index] && channels[index] != ch) return -1;
    channels[index] = ch;
    return index;
}

int unregister_channel(int index) {
    if (index < 0 || index >= kSlots || !channels[index]) return -1;
    channels[index] = nullptr;
    return 0;
}

fxo_channel *get_channel_by_id(int index) {
    if (index < 0 || index >= kSlots) return nullptr;
    return channels[index];
}

int get_login_state_by_line(int line) {
    for (fxo_channel *ch : channels) {
        if (ch && ch->id == line) return ch->login;
    }
    return 0;
}

int has_login_line() {
    for (int i = 0; i < kSlots; ++i) {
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

int open_dsp_by_id(int group) {
    int first, end;
    group_slots(group, &first, &end);
    dsp_group_started(group);
    for (int i = first; i < end; ++i) {
        fxo_channel *ch = channels[i];
        if (!ch) continue;
        // A device that does not open now is tried again until it answers.
        if (open_dsp(ch, 1) < 0) {
            dsp_line_down(ch);
            continue;
        }
        // Opened, then closed again at once: a request timed out and the DSPs are being
        // reloaded once more (or the group went away again). The rest of the group waits.
        if (ch->dsp.ctl_fd < 0) break;
        dsp_line_up(ch);
    }
    // The monitor reads each DSP through its first line. Without a channel there the old
    // value is a closed descriptor that may since name something else, so it becomes -1.
    if (group == 1)
        fd = get_audio_fd(0);
    else if (group == 2)
        fd2 = get_audio_fd(4);
    return 0;
}

int close_dsp_by_id(int group) {
    int first, end;
    group_slots(group, &first, &end);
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
