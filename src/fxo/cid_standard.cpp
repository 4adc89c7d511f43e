// The line's caller-ID standard: the receiver switched on and off when the standard says, and
// caller ID from before the first ring kept for the call that rings next.
#include "fxo/cid_standard.h"

#include <cstring>

#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo/ring_detect.h"
#include "platform/vpdsp.h"
#include "utils/config_helpers.h"

cid_line cid_lines[8];

namespace {

struct name_of {
    const char *text;
    cid_standard_t standard;
};
constexpr name_of NAMES[] = {
    {"bell", CID_STD_BELL},           {"etsi", CID_STD_ETSI}, {"etsi-dtas", CID_STD_ETSI_DTAS},
    {"etsi-rpas", CID_STD_ETSI_RPAS}, {"dtmf", CID_STD_DTMF},
};

cid_line *line_of(const fxo_channel *ch) {
    return ch && ch->id >= 0 && ch->id < 8 ? &cid_lines[ch->id] : nullptr;
}

// No call and no dialogue: a signal before the first ring can only announce a new call.
bool idle(const fxo_channel *ch) {
    return ch->in_use == 0 && !ch->voip_auth && ch->state_idle;
}

bool ringing(const fxo_channel *ch) {
    return ch->ring_detect && (ch->ring_detect->answer_pending || ch->ring_detect->ring_count);
}

void deliver(fxo_channel *ch, const cid_info *info) {
    cid_info copy = *info;  // the handler may be given a record the next caller overwrites
    ATA_LOG(4, "channel%d CIDReceived number %s name %s date %s", ch->id, copy.number, copy.name,
            copy.date_time);
    diag_caller_id(ch->id, copy.number, copy.name);
    ata_emit_event(&ch->machine, "CIDReceived", &copy);
}

void receiver_on(fxo_channel *ch, cid_line *cl) {
    fsk_detector(ch, 1);
    start_timer(cl->rx_timer, 1);
}

void rx_window_over(void *arg) {
    auto *cl = static_cast<cid_line *>(arg);
    stop_timer(cl->rx_timer);
    fxo_channel *ch = cl->channel;
    if (!ch) return;
    ATA_LOG(4, "channel%d caller-ID receiver off: no message", ch->id);
    fsk_detector(ch, 0);
}

void hold_over(void *arg) {
    auto *cl = static_cast<cid_line *>(arg);
    stop_timer(cl->hold_timer);
    if (!cl->held) return;
    cl->held = 0;
    std::memset(&cl->kept, 0, sizeof cl->kept);
    if (cl->channel) ATA_LOG(4, "channel%d caller ID dropped: no ring followed", cl->channel->id);
}

// The first burst is over, or still going: a pulse announces caller ID, anything longer rings.
void pulse_judged(void *arg) {
    auto *cl = static_cast<cid_line *>(arg);
    stop_timer(cl->pulse_timer);
    fxo_channel *ch = cl->channel;
    if (!ch || cl->pulse != 1) return;
    cl->pulse = 2;
    bool pulse = cl->pulse_last_ms - cl->pulse_start_ms < CID_RPAS_MAX_MS;
    ATA_LOG(4, "channel%d first burst %s", ch->id, pulse ? "is a ring pulse" : "is a ring");
    // The ring-stop timer ends this ringing as any other: "PSTNReleaseCall" judges afresh.
    if (ch->ring_detect) start_timer(ch->ring_detect->release_timer, 1);
    if (!pulse) fsk_detector(ch, 0);
}

}  // namespace

int cid_standard_parse(const char *value) {
    if (!value || !*value) return CID_STD_BELL;
    for (const auto &n : NAMES)
        if (std::strcmp(value, n.text) == 0) return n.standard;
    return -1;
}

void cid_line_read(fxo_channel *ch) {
    cid_line *cl = line_of(ch);
    if (!cl) return;
    const char *value = get_syscfg("O_L%d_CID_STANDARD", ch->id + 1);
    int standard = cid_standard_parse(value);
    if (standard < 0) {
        ATA_LOG(2, "FAILED: O_L%d_CID_STANDARD %s is no caller-ID standard, taken as bell",
                ch->id + 1, value);
        standard = CID_STD_BELL;
    }
    cl->standard = standard;
    bool v23 =
        standard == CID_STD_ETSI || standard == CID_STD_ETSI_DTAS || standard == CID_STD_ETSI_RPAS;
    cid_set_modulation(ch->id, v23 ? CID_MOD_V23 : CID_MOD_BELL202);
}

void cid_line_create(fxo_channel *ch) {
    cid_line *cl = line_of(ch);
    if (!cl) return;
    int32_t standard = cl->standard;  // read when the DSP was opened
    std::memset(cl, 0, sizeof *cl);
    cl->standard = standard;
    cl->channel = ch;
    cl->rx_timer = create_timer(CID_ALERT_RX_MS, cl, rx_window_over);
    cl->hold_timer = create_timer(CID_HOLD_MS, cl, hold_over);
    cl->pulse_timer = create_timer(CID_RPAS_JUDGE_MS, cl, pulse_judged);
}

void cid_lines_init() {
    std::memset(cid_lines, 0, sizeof cid_lines);
}

int cid_line_standard(int line) {
    return line >= 0 && line < 8 ? cid_lines[line].standard : CID_STD_BELL;
}

int cid_before_ring(int line) {
    int s = cid_line_standard(line);
    return s == CID_STD_ETSI_DTAS || s == CID_STD_ETSI_RPAS || s == CID_STD_DTMF;
}

int cid_line_names(int line) {
    int s = cid_line_standard(line);
    return s == CID_STD_ETSI || s == CID_STD_ETSI_DTAS || s == CID_STD_ETSI_RPAS;
}

void cid_line_alert(fxo_channel *ch, const uint8_t *record) {
    cid_line *cl = line_of(ch);
    // Only an idle line's alert announces caller ID; neither ends a call nor rings.
    if (!cl || cl->standard != CID_STD_ETSI_DTAS || !idle(ch) || ringing(ch)) return;
    ATA_LOG(4, "channel%d line alert %s: caller-ID receiver on", ch->id,
            record[DSP_REC_ALERT] == LINE_ALERT_DTAS ? "DT-AS" : "reversal");
    receiver_on(ch, cl);
}

int cid_line_ring_record(fxo_channel *ch) {
    cid_line *cl = line_of(ch);
    if (!cl || cl->standard != CID_STD_ETSI_RPAS) return 0;
    if (cl->pulse == 0 && idle(ch) && !ringing(ch)) {
        cl->pulse = 1;
        cl->pulse_start_ms = cl->pulse_last_ms = fw_now_ms();
        start_timer(cl->pulse_timer, 1);
        receiver_on(ch, cl);
        return 1;
    }
    if (cl->pulse == 1) {
        cl->pulse_last_ms = fw_now_ms();
        return 1;
    }
    return 0;
}

void cid_line_received(fxo_channel *ch, const cid_info *info) {
    cid_line *cl = line_of(ch);
    if (!cl || !cid_before_ring(ch->id)) {
        deliver(ch, info);
        return;
    }
    stop_timer(cl->rx_timer);
    fsk_detector(ch, 0);
    // The ring came first after all (a slow DTMF string): this call is the caller's.
    if (ch->ring_detect && ch->ring_detect->answer_pending) {
        deliver(ch, info);
        return;
    }
    cl->kept = *info;
    cl->held = 1;
    start_timer(cl->hold_timer, 1);
    ATA_LOG(4, "channel%d caller ID kept for the next ring", ch->id);
}

void cid_line_ring_valid(fxo_channel *ch) {
    cid_line *cl = line_of(ch);
    if (!cl || !cl->held) return;
    cl->held = 0;
    stop_timer(cl->hold_timer);
    cid_info info = cl->kept;
    std::memset(&cl->kept, 0, sizeof cl->kept);
    if (idle(ch)) deliver(ch, &info);
}

void cid_line_ring_over(fxo_channel *ch) {
    if (cid_line *cl = line_of(ch)) {
        cl->pulse = 0;
        stop_timer(cl->pulse_timer);
    }
}
