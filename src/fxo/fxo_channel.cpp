// The per-line channel record: its creation, the line's DSP control device and the reader of
// the event records the DSP sends on it.
#include "fxo/fxo_channel.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "audio/dtmf_queue.h"
// The one call upward: a line creates its agent link.
#include "cid/cid_receive.h"
#include "fxo/agent_send.h"
#include "fxo/cid_standard.h"
#include "fxo/dsp_recovery.h"
#include "fxo/hook.h"
#include "fxo/key_events.h"
#include "fxo/led.h"
#include "fxo/line_gain.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "fxo/tone_detection.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "utils/config_helpers.h"

static void load_ecfilter(void *channel);

int32_t dsp_read_failures = 0;

// Consecutive failed reads tolerated before the daemon gives up on the DSP: the next one ends
// the process.
constexpr int32_t MAX_DSP_READ_FAILURES = 128;

constexpr int ECFILTER_DELAY_MS = 15000;

// The failing line's DSP answered a request (a harmless reading of the loop inputs): the failures
// were not the DSP going away.
static void read_probe(void *channel) {
    auto *ch = static_cast<fxo_channel *>(channel);
    stop_timer(ch->read_probe_timer);
    if (ch->dsp.ctl_fd >= 0 && vpdsp_gpio_get_state(ch->dsp.ctl_fd, LOOP_INPUT_PORT) >= 0)
        dsp_read_failures = 0;
}

static void read_quiet(void *channel) {
    stop_timer(static_cast<fxo_channel *>(channel)->read_quiet_timer);
    dsp_read_failures = 0;
}

// The daemon ends: no line may stay seized until the next start. The relay opens and the
// agent hears "hu", so the VoIP side of a call ends too.
static void release_seized_lines() {
    for (int line = 0; line < 8; ++line) {
        fxo_channel *ch = get_channel_by_id(line);
        if (!ch || ch->in_use != 1) continue;
        FXO_HOOK(ch, 1);
        agent_send(ch, "hu");
        ATA_LOG(4, "line %d released before the end", line);
    }
}
static fxo_reopened_handler reopened_handler = nullptr;

void fxo_set_reopened_handler(fxo_reopened_handler on_reopened) {
    reopened_handler = on_reopened;
}

bool collecting_password(const fxo_channel *ch) {
    return ch->voip_auth || ch->keys_secret;
}

// A password the line keeps for its life; an absent or empty key means none.
static char *own_password(const char *value) {
    return value && *value ? strdup(value) : nullptr;
}

fxo_channel *fxo_create(int line) {
    ATA_LOG(4, "!!! FXO create: %d!!!!", line);
    auto *ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    if (!ch) {
        ATA_LOG(1, "SYS ERROR: %m (line %d)", line);
        return nullptr;
    }
    ch->id = line;
    get_fxo_io_params(ch);

    if (open_dsp(ch, 0) < 0) {
        // No such device: the board has no such line, which is left out. Any other failure (its
        // DSP group is being reloaded, say) leaves the line made; its device is tried again.
        if (errno == ENOENT || errno == ENXIO) {
            std::free(ch);
            return nullptr;
        }
        ch->dsp.ctl_fd = -1;
        ch->fsk_state = -1;
    }

    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.ippui%d", ch->id);
    if (!agent_link_create(ch, path)) {
        ATA_LOG(4, "FXO callback create unsuccessfully!");
        close_dsp(ch);  // removes the watch that still points at this record
        std::free(ch);
        return nullptr;
    }

    register_audio(&ch->dsp, line);
    register_channel(line, ch);
    // Away now, or closed again by a recovery during its set-up: it joins when it answers.
    if (ch->dsp.ctl_fd < 0) dsp_line_down(ch);

    // Both LEDs exist even without their keys (GPIO 0).
    ch->led = create_led(ch->led_gpio);
    ch->p_led = create_led(ch->p_led_gpio);

    ch->ring_detect = pstn_ring_create(ch);
    cid_line_create(ch);

    ch->last_key = NO_KEY;
    ch->ecfilter_timer = create_timer(ECFILTER_DELAY_MS, ch, load_ecfilter);
    ch->read_probe_timer = create_timer(READ_PROBE_MS, ch, read_probe);
    ch->read_quiet_timer = create_timer(READ_QUIET_MS, ch, read_quiet);

    // The line starts on hook, whatever the relay was left at: the agent is told "hu" and the
    // LEDs "HookDown". The loop detector does not exist yet, so its reset is skipped.
    fxo_hook_down(ch);
    loop_detect_create(ch);  // stores itself in loop_detector and starts polling
    dtmf_cid_timer_create(ch);

    ch->pstn_passwd = own_password(get_syscfg("L%d_FW_TO_PSTN_PASSWD", ch->id + 1));
    ch->voip_passwd = own_password(get_syscfg("L%d_FW_TO_VOIP_PASSWD", ch->id + 1));

    // Last: an event emitted to the channel while it was being built finds no table until
    // start-up has put the line in its first state.
    ata_state_machine_init(&ch->machine);
    return ch;
}

void get_fxo_io_params(fxo_channel *ch) {
    const char *value = get_syscfg("O_L%d_OH", ch->id + 1);
    if (value) ch->hook_gpio = uint16_t(std::strtoul(value, nullptr, 0));
    value = get_syscfg("O_L%d_LED", ch->id + 1);
    if (value) ch->led_gpio = uint8_t(std::strtoul(value, nullptr, 0));
    value = get_syscfg("O_L%d_P_LED", ch->id + 1);
    if (value) ch->p_led_gpio = uint8_t(std::strtoul(value, nullptr, 0));
}

// A request of the set-up failed in a way that took DSP devices down (a hung DSP, a group that
// went away): the descriptor is written off and the set-up stops there. A line not registered
// yet was not closed by the recovery, so it closes its own descriptor.
static bool set_up_cut_short(fxo_channel *ch, int fd, uint32_t takedowns) {
    if (ch->dsp.ctl_fd == fd && dsp_takedowns == takedowns) return false;
    if (ch->dsp.ctl_fd == fd) close_dsp(ch);
    return true;
}

int open_dsp(fxo_channel *ch, int reopen) {
    // A second start notice for a DSP that was never closed must not leave the old
    // descriptor open and watched beside the new one.
    if (reopen && ch->dsp.ctl_fd >= 0) close_dsp(ch);
    // Read before the first receiver setting: its modulation goes with every one.
    cid_line_read(ch);

    char path[64];
    std::snprintf(path, sizeof path, "/dev/vpdspctl%d", ch->id);
    int fd = dev_open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        int reason = errno;
        // A line already known to be away was logged when it went; its tries are not.
        if (ch->dsp_retry_ms == 0) ATA_LOG(4, "%s:%m", path);
        errno = reason;
        return -1;
    }
    ch->dsp.ctl_fd = fd;
    register_sock(fd, FW_EV_READ, ch, fxo_dsp_callback);
    const uint32_t takedowns = dsp_takedowns;
    disable_tone_detection(ch);
    if (set_up_cut_short(ch, fd, takedowns)) return 0;
    fsk_detector(ch, 0);
    dtmf_encode_detect(fd, 1);
    ch->reload_countdown = reload_count();
    if (set_up_cut_short(ch, fd, takedowns)) return 0;
    vpdsp_gpio_config(fd, ch->hook_gpio);
    if (set_up_cut_short(ch, fd, takedowns)) return 0;
    // After a DSP reload the line is released (the new DSP starts with the relay open) and its
    // call, if it had one, is over; the new DSP gets the ring set-up again.
    if (reopen) {
        if (reopened_handler) reopened_handler(ch);
        if (set_up_cut_short(ch, fd, takedowns)) return 0;
        pstn_ring_set_input(ch->ring_detect, fd);
    }
    return 0;
}

int close_dsp(fxo_channel *ch) {
    ch->reload_countdown = reload_count();
    if (ch->dsp.ctl_fd >= 0) {
        unregister_sock(ch->dsp.ctl_fd, ch, fxo_dsp_callback);
        dev_close(ch->dsp.ctl_fd);
    }
    ch->dsp.ctl_fd = -1;
    // Completions of digits the old descriptor was generating will never come.
    dtmf_queue_reset(&ch->dsp);
    // A receiver reset waiting for its second half belonged to the old descriptor.
    cid_receiver_close(ch->id);
    // Undetermined: the next fsk_detector after a reopen always reaches the new DSP.
    ch->fsk_state = -1;
    return 0;
}

void fxo_dsp_callback(void *channel, int events, int fd) {
    auto *ch = static_cast<fxo_channel *>(channel);
    uint8_t record[DSP_EVENT_SIZE] = {};  // bytes the read did not deliver count as zero
    if (dev_read(fd, record, sizeof record) < 0) {
        // Restarted by every failure: a device failing without pause is never probed.
        if (ch->read_probe_timer) start_timer(ch->read_probe_timer, 1);
        if (ch->read_quiet_timer) start_timer(ch->read_quiet_timer, 1);
        if (dsp_read_failures++ <= MAX_DSP_READ_FAILURES) return;
        // The DSP is gone for good: say why, and on which line, before the process ends.
        ATA_LOG(1, "SYS ERROR: %m (line %d, /dev/vpdspctl%d)", ch->id, ch->id);
        release_seized_lines();
        std::exit(-1);
    }
    dsp_read_failures = 0;
    if (!(events & FW_EV_READ)) return;

    switch (record[DSP_REC_TYPE]) {
        case DSP_EV_DTMF_DONE:
            dtmf_queue_step(&ch->dsp);
            break;
        case DSP_EV_KEY:
            fxo_channel_processKey(ch, record[DSP_REC_KEY], get_le16(record + DSP_REC_TS));
            break;
        case DSP_EV_TONE:
            toneDetect(ch, record);
            break;
        case DSP_EV_CID:
            fxo_cid_event(ch, fd, record);
            break;
        case DSP_EV_RING:
            processRingDetect(ch->ring_detect, record[DSP_REC_RING]);
            break;
        case DSP_EV_LINE_ALERT:
            cid_line_alert(ch, record);
            break;
        default:
            break;
    }
}

void fsk_detector(fxo_channel *ch, int on) {
    if (on == ch->fsk_state) return;
    // With the control device closed there is nothing to tell; the state stays undetermined
    // so that the first call after the reopen reaches the new DSP.
    if (ch->dsp.ctl_fd < 0) return;
    ch->fsk_state = on;
    if (vpRcvCidEnable(ch->id, ch->dsp.ctl_fd, 1, 2, 0, 13, on) < 0)
        ATA_LOG(1, "SYS ERROR: %m (line %d, /dev/vpdspctl%d)", ch->id, ch->id);
}

static void load_ecfilter(void *channel) {
    auto *ch = static_cast<fxo_channel *>(channel);
    stop_timer(ch->ecfilter_timer);
    set_gain(ch, "ecfilter");
}
