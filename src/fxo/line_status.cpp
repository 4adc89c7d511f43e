// The status report's record per line, logged when a person asks with SIGUSR1.
#include "fxo/line_status.h"

#include <cstdio>
#include <cstring>

#include "audio/dsp_control.h"
#include "fxo/fxo_channel.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "link/ipp_callback.h"
#include "platform/framework.h"

namespace {

// Appends the name of each running timer of the line, or "none".
void running_timers(const fxo_channel *ch, char *out, std::size_t n) {
    // A line without a ring or loop detector gives null for that detector's timers, so no missing
    // detector is read through.
    struct {
        const char *name;
        const fw_timer *timer;
    } timers[] = {
        {"state", ch->machine.timer},
        {"ring-sample", ch->ring_detect ? ch->ring_detect->sample_timer : nullptr},
        {"ring-answer", ch->ring_detect ? ch->ring_detect->answer_timer : nullptr},
        {"ring-release", ch->ring_detect ? ch->ring_detect->release_timer : nullptr},
        {"loop-poll", ch->loop_detector ? ch->loop_detector->poll_timer : nullptr},
        {"loop-confirm", ch->loop_detector ? ch->loop_detector->confirm_timer : nullptr},
        {"ecfilter", ch->ecfilter_timer},
        {"dtmf-cid", ch->dtmf_cid_timer},
        {"unmute", ch->dsp.unmute_timer},
    };
    // Counts the characters written so far without the terminator; while it is 0, no comma goes
    // before a name.
    std::size_t used = 0;
    out[0] = '\0';
    for (const auto &t : timers) {
        if (!fw_timer_armed(t.timer)) continue;
        int w = std::snprintf(out + used, n - used, "%s%s", used ? "," : "", t.name);
        // snprintf returns the length it wanted, so a result that reaches the space left means the
        // name was cut: the list ends there, still terminated. With "state" written, used is 5,
        // and ",loop-poll" adds 10 to make 15.
        if (w < 0 || std::size_t(w) >= n - used) break;
        used += std::size_t(w);
    }
    if (!used) std::snprintf(out, n, "none");
}

const char *hook_relay(const fxo_channel *ch) {
    // Any level other than 0 or 1 is reported as not driven.
    switch (vpdsp_gpio_level(ch->dsp.ctl_fd, ch->hook_gpio)) {
        case 1:
            return "closed (off hook)";
        case 0:
            return "open (on hook)";
        default:
            return "not driven";
    }
}

}  // namespace

void fxo_log_status() {
    // Goes through all eight slots whatever telport says; an empty slot gives no record.
    for (int line = 0; line < 8; ++line) {
        const fxo_channel *ch = channels[line];
        if (!ch) continue;
        // All nine names with their eight commas take 90 characters, so the full list fits; a
        // longer table must be checked against this size.
        char timers[128];
        running_timers(ch, timers, sizeof timers);
        ATA_LOG(4,
                "line %d: %s, in_use %d, login %d, hook relay %s, timers %s, to agent \"%s\", "
                "from agent \"%s\"",
                line, ch->machine.state_name ? ch->machine.state_name : "(no state)", ch->in_use,
                ch->login, hook_relay(ch), timers, ipp_last_sent(line), ipp_last_received(line));
    }
}
