// The per-line channel record and its DSP control device.
#pragma once

#include <cstdint>

#include "audio/cadence_detect.h"
#include "audio/dsp_stream.h"
#include "core/state_machine.h"

struct ipp_callback;
struct led;
struct dialout;
struct pstn_ring;
struct loop_detect;

struct key_time {
    int32_t tv_sec;
    int32_t tv_usec;
};

// No key code: the last key after creation and after every hook change.
constexpr uint8_t NO_KEY = 20;

struct fxo_channel {
    state_machine machine;  // first: a channel pointer is its machine's pointer
    ipp_callback *callback;
    struct led *led;
    struct led *p_led;
    struct dialout *dialout;
    dsp_stream dsp;
    pstn_ring *ring_detect;
    loop_detect *loop_detector;
    fw_timer *ecfilter_timer;
    int32_t id;
    int32_t login;
    char prefix_rule[128];
    char full_rule[128];
    char chosen_rule[128];
    int32_t rule_exact;
    int32_t voip_auth;
    int32_t agent_dtmf;
    int32_t hw_test_done;
    char gain_state[16];
    uint8_t led_gpio;
    uint8_t p_led_gpio;
    uint16_t hook_gpio;
    int32_t in_use;
    int32_t predefined_dialled;
    char *pstn_passwd;
    char *voip_passwd;
    char *cid_number;
    uint16_t tone_history[400];
    int32_t fsk_state;
    uint8_t last_key;  // NO_KEY when the next key can be no repeat
    uint16_t last_key_ts;
    key_time last_key_time;
    fw_timer *dtmf_cid_timer;
    char dtmf_cid[128];
    int32_t reload_countdown;
    // The control device tried again while it is away (made on the first loss; null before).
    fw_timer *dsp_retry_timer;
    // Back-off of those tries in ms; 0 while the device is not known to be away.
    int32_t dsp_retry_ms;
    // 1 while the call came from the PSTN line: a polarity reversal then means the caller hung
    // up (the exchange gives none when the line answers), not that the far end answered.
    int32_t pstn_call;
    // After a failed control-device read: a request READ_PROBE_MS later asks the DSP whether
    // it still answers, and READ_QUIET_MS without another failure also starts the count again.
    fw_timer *read_probe_timer;
    fw_timer *read_quiet_timer;
    // The cadences of the line's "O_L%d_DISCONNECT_TONE" and their history, beside
    // tone_history; set up at each seizure.
    cadence_detector disconnect;
    // A hash of the last value of that key refused, so that it is logged once, not per call.
    uint32_t disconnect_refused;
    // What the lines need to know of the line's state, set by call control at each change:
    // at rest ("FXO IDLE STATE"), in a call of either direction (a VoIP caller's password
    // dialogue included, with the line on hook), and keys that are a password being collected.
    int32_t state_idle;
    int32_t state_in_call;
    int32_t keys_secret;
};

constexpr int READ_PROBE_MS = 1000;
constexpr int READ_QUIET_MS = 60000;

// Consecutive failed control-device reads, all lines together. The count starts again after a
// successful read on any line, a request the failing line's DSP answered (its probe), or a
// minute without failures on that line: failures spread over days on idle lines never add up,
// while a device that fails every read (its descriptor readable for ever) still ends the
// daemon within milliseconds, long before a probe.
extern int32_t dsp_read_failures;

// 1 while the line collects a password (the PSTN caller's or the VoIP caller's, relayed or in
// a password state): its keys are the password and are never logged.
bool collecting_password(const fxo_channel *ch);

// Makes the line's record, its DSP set-up, link, LEDs and detectors; the line has no state
// until start-up enters its first.
fxo_channel *fxo_create(int line);
// What call control does with a line whose DSP was opened again (its call, if any, is over):
// start-up installs it; open_dsp calls it after the reopened device's set-up.
using fxo_reopened_handler = void (*)(fxo_channel *ch);
void fxo_set_reopened_handler(fxo_reopened_handler on_reopened);
void get_fxo_io_params(fxo_channel *ch);
int open_dsp(fxo_channel *ch, int reopen);
int close_dsp(fxo_channel *ch);
void fxo_dsp_callback(void *channel, int events, int fd);
void fsk_detector(fxo_channel *ch, int on);
