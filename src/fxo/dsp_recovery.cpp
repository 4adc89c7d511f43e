// Taking DSP groups down and bringing their lines back: after a hung DSP, after enough calls,
// after a group that went away under us, and for a line whose control device is away.
#include "fxo/dsp_recovery.h"

#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"
#include "utils/outside_programs.h"

uint32_t dsp_takedowns = 0;

namespace {

constexpr int FIRST_RETRY_MS = 1000;
constexpr int MAX_RETRY_MS = 32000;
// A reload program that was started announces the group within this time, or the lines try
// their devices on their own.
constexpr int START_NOTICE_WAIT_MS = 10000;

enum class group_wait { none, notice, notice_or_timer };
group_wait waiting[3];  // by group 1 and 2

int group_of_line(int line) {
    return line < 4 ? 1 : 2;
}

void retry_tick(void *channel);

void arm(fxo_channel *ch, int ms) {
    if (!ch->dsp_retry_timer) ch->dsp_retry_timer = create_timer(ms, ch, retry_tick);
    if (!ch->dsp_retry_timer) return;
    stop_timer(ch->dsp_retry_timer);
    set_timer_interval(ch->dsp_retry_timer, ms);
    start_timer(ch->dsp_retry_timer, 1);
}

void line_away(fxo_channel *ch) {
    if (ch->dsp_retry_ms == 0) {
        ATA_LOG(4, "line %d: /dev/vpdspctl%d away, tried again until it answers", ch->id, ch->id);
        diag_device(ch->id, true, "control device away");
        ch->dsp_retry_ms = FIRST_RETRY_MS;
    } else {
        ch->dsp_retry_ms =
            ch->dsp_retry_ms * 2 > MAX_RETRY_MS ? MAX_RETRY_MS : ch->dsp_retry_ms * 2;
    }
    ch->reload_countdown = reload_count();
    arm(ch, ch->dsp_retry_ms);
}

// The monitor reads each group through its first line's descriptor.
void refresh_monitor(const fxo_channel *ch) {
    if (ch->id == 0) fd = ch->dsp.ctl_fd;
    if (ch->id == 4) fd2 = ch->dsp.ctl_fd;
}

void retry_tick(void *channel) {
    auto *ch = static_cast<fxo_channel *>(channel);
    stop_timer(ch->dsp_retry_timer);
    // The group did not announce itself in time: its lines no longer wait for it.
    group_wait &w = waiting[group_of_line(ch->id)];
    bool no_notice = w == group_wait::notice_or_timer;
    if (no_notice) w = group_wait::none;
    if (ch->dsp.ctl_fd < 0 && open_dsp(ch, 1) < 0) {
        line_away(ch);
        return;
    }
    if (ch->dsp.ctl_fd < 0) return;  // its set-up started another recovery, which owns it now
    if (no_notice && ch->dsp_retry_ms == 0)
        ATA_LOG(4, "line %d: no start notice came; /dev/vpdspctl%d opened again", ch->id, ch->id);
    dsp_line_up(ch);
    refresh_monitor(ch);
}

// Closes a group for its reload; its lines wait for the start notice the reload brings.
void close_for_reload(int group) {
    close_dsp_by_id(group);
    for (int line = group == 1 ? 0 : 4, end = line + 4; line < end; ++line) diag_reload(line);
    reload_dsp(group);
    bool reloading = reload_count() > 0;
    waiting[group] = reloading ? group_wait::notice_or_timer : group_wait::notice;
    if (!reloading) return;
    for (int line = group == 1 ? 0 : 4, end = line + 4; line < end; ++line) {
        if (fxo_channel *ch = get_channel_by_id(line)) arm(ch, START_NOTICE_WAIT_MS);
    }
}

}  // namespace

void dsp_recovery_init() {
    for (auto &w : waiting) w = group_wait::none;
}

void recover_hung_dsp() {
    ++dsp_takedowns;
    for (int line = 0; line < 8; ++line) diag_dsp_hang(line);
    close_for_reload(1);
    close_for_reload(2);
}

void dsp_group_gone(int line) {
    int group = group_of_line(line);
    ++dsp_takedowns;
    if (waiting[group] == group_wait::none)
        ATA_LOG(4, "DSP group %d gone (line %d): its lines are opened again when it answers", group,
                line);
    close_dsp_by_id(group);
    for (int i = group == 1 ? 0 : 4, end = i + 4; i < end; ++i) {
        diag_device(i, true, "DSP group gone");
        if (fxo_channel *ch = get_channel_by_id(i)) dsp_line_down(ch);
    }
}

void dsp_reload(const fxo_channel *releasing) {
    if (reload_count() <= 0) return;
    // Never while any line has a call, the VoIP caller's password dialogue included.
    if (!no_line_in_call(releasing)) return;
    for (int group = 1; group <= 2; ++group) {
        if (dsp_can_be_reloaded(group) == 1) {
            ++dsp_takedowns;
            close_for_reload(group);
        }
    }
}

void dsp_line_down(fxo_channel *ch) {
    group_wait w = waiting[group_of_line(ch->id)];
    if (w == group_wait::none) {
        if (ch->dsp_retry_ms == 0) line_away(ch);  // an away line keeps its running back-off
        return;
    }
    if (w == group_wait::notice_or_timer) arm(ch, START_NOTICE_WAIT_MS);
}

void dsp_line_up(fxo_channel *ch) {
    if (ch->dsp_retry_timer) stop_timer(ch->dsp_retry_timer);
    if (ch->dsp_retry_ms != 0) ATA_LOG(4, "line %d: /dev/vpdspctl%d answers again", ch->id, ch->id);
    if (ch->dsp_retry_ms != 0) diag_device(ch->id, false, "control device answers");
    ch->dsp_retry_ms = 0;
}

void dsp_group_started(int group) {
    if (group == 1 || group == 2) waiting[group] = group_wait::none;
}
