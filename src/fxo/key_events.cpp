// Key, busy-tone and caller-ID records of a line: repeat suppression, DTMF caller ID
// collected on hook, the busy-tone analyser and the caller-ID receiver.
#include "fxo/key_events.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cid/cid_receive.h"
#include "cid/dtmf_cid.h"
#include "diag/diag_events.h"
#include "fxo/cid_standard.h"
#include "fxo/ring_detect.h"
#include "fxo/tone_detection.h"
#include "platform/byte_order.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "utils/config_helpers.h"

// -1 for a repeat to be dropped, 0 for a new key; records the key either way. Times are
// taken on the framework's monotonic clock, so a step of the calendar changes nothing.
static int timestamp_cmp(fxo_channel *ch, uint8_t key, uint16_t timestamp);
static void dtmf_cid_received(void *channel);

namespace {

constexpr uint8_t KEY_STAR = 10;
constexpr uint8_t KEY_POUND = 11;
constexpr uint8_t KEY_D = 15;  // the DSP reports A-D as 12-15
constexpr int KEY_WINDOW_US = 500000;
constexpr std::size_t DTMF_CID_MAX = sizeof(fxo_channel::dtmf_cid) - 1;

char key_char(uint8_t key) {
    if (key == KEY_STAR) return '*';
    if (key == KEY_POUND) return '#';
    if (key > KEY_POUND) return char('A' + (key - KEY_POUND - 1));
    return char('0' + key);
}

// A-D are no keys of a call; on a line whose caller ID is DTMF they are its start, reason and
// end codes.
bool dtmf_cid_code(const fxo_channel *ch, uint8_t key) {
    return key > KEY_POUND && key <= KEY_D && ch->in_use == 0 &&
           cid_line_standard(ch->id) == CID_STD_DTMF;
}

key_time monotonic_now() {
    int64_t ms = fw_now_ms();
    return key_time{int32_t(ms / 1000), int32_t(ms % 1000 * 1000)};
}

}  // namespace

// The minimum stamp distance for a repeated key to count as new.
static int key_min_gap() {
    const char *value = getsyscfg("DTMF_MIN_TGAP");
    if (!value) return DEFAULT_KEY_GAP;
    errno = 0;
    long gap = std::strtol(value, nullptr, 10);  // as atoi: a non-number is 0
    if (gap < 0 || gap > MAX_KEY_GAP_SETTING || errno == ERANGE) {
        long cut = gap < 0 ? 0 : MAX_KEY_GAP_SETTING;
        ATA_LOG(4, "DTMF_MIN_TGAP %s out of range 0-%d, taken as %ld", value, MAX_KEY_GAP_SETTING,
                cut);
        gap = cut;
    }
    return int(gap) * 4;
}

void fxo_channel_processKey(fxo_channel *ch, uint8_t key, uint16_t timestamp) {
    // A password's keys are shown as "*": the log must never hold them.
    bool secret = collecting_password(ch);
    if (secret)
        ATA_LOG(4, "channel->in_use=%d key=*", ch->in_use);
    else
        ATA_LOG(4, "channel->in_use=%d key=%x", ch->in_use, key);
    // Keys count as the exchange's caller-ID digits only on a line with no call and no
    // dialogue. On hook in a VoIP caller's password dialogue they are that caller's keys, heard
    // from the VoIP side, and are taken as key presses like those of a seized line.
    bool caller_id = ch->in_use == 0 && !ch->voip_auth && !ch->state_in_call;
    // While the agent relays a password's digits, the DSP's own detections are not wanted.
    if ((key > KEY_POUND && !(caller_id && dtmf_cid_code(ch, key))) || ch->agent_dtmf) return;
    // Caller-ID digits are never repeats.
    if (!caller_id && timestamp_cmp(ch, key, timestamp) != 0) return;
    diag_key(ch->id, secret ? '*' : key_char(key));

    std::memset(ch->tone_history, 0, sizeof ch->tone_history);
    cadence_detect_clear(&ch->disconnect);
    char text[2] = {key_char(key), '\0'};
    if (!caller_id) {
        const char *event = key == KEY_STAR    ? "StarKeyPress"
                            : key == KEY_POUND ? "PoundKeyPress"
                                               : "DTMFKeyPress";
        ata_emit_event(&ch->machine, event, text);
    } else {
        std::size_t len = std::strlen(ch->dtmf_cid);
        if (len < DTMF_CID_MAX) {
            ch->dtmf_cid[len] = text[0];
            ch->dtmf_cid[len + 1] = '\0';
        }
        start_timer(ch->dtmf_cid_timer, 1);
        // A caller-ID digit is ringing activity; an answer delay already armed is cancelled
        // and, its pending flag kept, not armed again: the call goes on by "CIDReceived".
        if (ch->ring_detect) {
            start_timer(ch->ring_detect->release_timer, 1);
            stop_timer(ch->ring_detect->answer_timer);
        }
    }
    ATA_LOG(4, "key=%c", secret ? '*' : text[0]);
    // The end code completes DTMF caller ID at once.
    if (caller_id && text[0] == 'C' && dtmf_cid_code(ch, key)) dtmf_cid_received(ch);
}

static int timestamp_cmp(fxo_channel *ch, uint8_t key, uint16_t timestamp) {
    key_time now = monotonic_now();
    bool repeat = false;
    if (key == ch->last_key && t_cmp(now, ch->last_key_time) == 1) {
        ATA_LOG(4, "pre_timestamp=%d timestamp=%d", ch->last_key_ts, timestamp);
        int distance = -1;  // equal stamps are never a repeat
        if (timestamp > ch->last_key_ts)
            distance = timestamp - ch->last_key_ts;
        else if (timestamp < ch->last_key_ts)
            distance = timestamp + 65535 - ch->last_key_ts;  // wrapped; 65535 as the DSP counts
        if (distance >= 0 && distance < key_min_gap()) {
            repeat = true;
            ATA_LOG(3, "CHECK POINT");
        }
    }
    // A run of repeats slides: each dropped report is the reference for the next.
    ch->last_key = key;
    ch->last_key_ts = timestamp;
    ch->last_key_time = now;
    return repeat ? -1 : 0;
}

int t_cmp(key_time a, key_time b) {
    uint32_t ua = uint32_t(a.tv_sec) * 1000000u + uint32_t(a.tv_usec);
    uint32_t ub = uint32_t(b.tv_sec) * 1000000u + uint32_t(b.tv_usec);
    return ua - ub < uint32_t(KEY_WINDOW_US) ? 1 : 0;
}

void toneDetect(fxo_channel *ch, const uint8_t *record) {
    const uint8_t *w = record + DSP_REC_TONE;
    uint16_t value = get_le16(w) | get_le16(w + 2) | get_le16(w + 4) | get_le16(w + 6);
    if (line_busy_tone(ch, value)) {
        ATA_LOG(4, "Busy tones is detected at line #%d!!!", ch->id);
        diag_busy_tone(ch->id);
        ata_emit_event(&ch->machine, "BZ_TONE_DETECTED", nullptr);
    }
}

void fxo_cid_event(fxo_channel *ch, int fd, const uint8_t *record) {
    if (disable_in(ch->id)) return;
    cid_info info{};
    if (vpDspEventRcvCid(ch->id, fd, record[DSP_REC_CID_STATUS], record[DSP_REC_CID_LEN],
                         record + DSP_REC_CID_DATA, &info) > 0)
        cid_line_received(ch, &info);
}

void dtmf_cid_timer_create(fxo_channel *ch) {
    std::memset(ch->dtmf_cid, 0, sizeof ch->dtmf_cid);
    ch->dtmf_cid_timer = create_timer(DTMF_CID_DELAY_MS, ch, dtmf_cid_received);
}

static void dtmf_cid_received(void *channel) {
    auto *ch = static_cast<fxo_channel *>(channel);
    cid_info info{};
    stop_timer(ch->dtmf_cid_timer);
    // The number field holds 63 digits and its NUL; a longer string is cut.
    std::size_t n = std::min(std::strlen(ch->dtmf_cid), sizeof info.number - 1);
    std::memcpy(info.number, ch->dtmf_cid, n);
    if (cid_line_standard(ch->id) == CID_STD_DTMF) {
        // Start, reason and end codes: what is kept is the number or the reason.
        int found = dtmf_cid_parse(ch->dtmf_cid, &info);
        std::memset(ch->dtmf_cid, 0, sizeof ch->dtmf_cid);
        ATA_LOG(4, "CID Received");
        if (found) cid_line_received(ch, &info);
        return;
    }
    std::memset(ch->dtmf_cid, 0, sizeof ch->dtmf_cid);
    ATA_LOG(4, "CID Received");
    ATA_LOG(4, "channel%d CIDReceived number %s", ch->id, info.number);
    diag_caller_id(ch->id, info.number, nullptr);
    ata_emit_event(&ch->machine, "CIDReceived", &info);
}
