// The hook and call-progress actions: every seizure and release of the line goes through
// here, so the relay, the agent, the LEDs and the detectors always agree.
#include "fxo/hook.h"

#include <cstdlib>
#include <cstring>

#include "audio/dsp_control.h"
#include "audio/dtmf_queue.h"
#include "fxo/agent_send.h"
#include "fxo/auto_dial.h"
#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/led.h"
#include "fxo/line_gain.h"
#include "fxo/loop_detect.h"
#include "fxo/ring_detect.h"
#include "fxo/tone_detection.h"
#include "utils/config_helpers.h"

namespace {

void send(fxo_channel *ch, const char *text) {
    agent_send(ch, text);
}

void led_event(fxo_channel *ch, const char *event) {
    if (ch->led) ata_emit_event(&ch->led->machine, event, nullptr);
    if (ch->p_led) ata_emit_event(&ch->p_led->machine, event, nullptr);
}

// The next key after a hook change is never taken for a repeat.
void forget_last_key(fxo_channel *ch) {
    ch->last_key = NO_KEY;
    ch->last_key_ts = 0;
}

}  // namespace

int FXO_HOOK(fxo_channel *ch, int on_hook) {
    ch->in_use = on_hook ? 0 : 1;
    return FXO_HOOK_CTL(&ch->dsp, ch->hook_gpio, ch->in_use);
}

void hook_up(fxo_channel *ch) {
    bool seized_already = ch->in_use == 1;
    led_event(ch, "HookUp");
    FXO_HOOK(ch, 0);
    set_gain(ch, "idle");
    enable_tone_detection(ch, 0, 18);
    // The first poll compares against both inputs low, so the seizure itself is no event. A
    // line whose detector follows its present seizure (the PSTN caller's call, answered by the
    // agent's "cnt") keeps its levels: judged from nothing, a reversal not yet polled (the
    // caller hanging up just before) would pass for the seizure's own levels and the line would
    // stay seized after the caller had gone. The dialler's seizure does not restart the
    // detector, and this does.
    if (!seized_already || !loop_detect_follows_seizure(ch->loop_detector))
        loop_detect_seize(ch->loop_detector);
    clear_dtmf_buf(&ch->dsp);
    ch->predefined_dialled = 0;
    fsk_detector(ch, 0);
    forget_last_key(ch);
}

int early_media() {
    const char *v = get_syscfg("EARLY_MEDIA");
    return v && std::strcmp(v, "1") == 0;
}

void fxo_hook_up(fxo_channel *ch, int announce) {
    if (!early_media() || announce) send(ch, "hd");
    hook_up(ch);
    stop_timer(ch->ecfilter_timer);
    pstn_ring_seized(ch->ring_detect);
}

void fxo_hook_down(fxo_channel *ch) {
    send(ch, "hu");
    destroy_dialout(ch->dialout);
    FXO_HOOK(ch, 1);
    led_event(ch, "HookDown");
    disable_tone_detection(ch);
    clear_dtmf_buf(&ch->dsp);
    ch->predefined_dialled = 0;
    std::free(ch->cid_number);
    ch->cid_number = nullptr;
    loop_detect_release(ch->loop_detector);
    forget_last_key(ch);
    dtmf_decode_detect(ch->dsp.ctl_fd, 0);
    pstn_ring_clear(ch->ring_detect, 0);
    stop_timer(ch->ecfilter_timer);
    dsp_reload(ch);
}
