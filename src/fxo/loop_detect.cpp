// Line loop detection over the GPIO state words that the GPIO monitor refreshes.
#include "fxo/loop_detect.h"

#include <cstdlib>

#include "audio/dsp_control.h"
#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "platform/byte_order.h"
#include "utils/config_helpers.h"

static void set_loop_detect_io_params(loop_detect *det);

// Returns 1 when a reversal now waits for its confirming reading (polling then resumes from
// that reading), else 0.
static int process_loop_detect(loop_detect *det, int p, int n);
static void loop_detect_detect(void *det);

// Expiry of confirm_timer: the fresh reading decides whether the reversal counts.
static void loop_detect_confirm(void *det);

namespace {

int bit_of(uint16_t word, uint16_t bit) {
    return (word >> (bit % 16)) & 1;
}

// The state word the monitor last read for the line's DSP group.
uint16_t monitor_word(const loop_detect *det) {
    const uint8_t *state = det->channel->id > 3 ? gpio_state2 : gpio_state;
    return get_le16(state);
}

void read_key(const char *format, int line, uint16_t *member) {
    const char *value = get_syscfg(format, line);
    if (value) *member = uint16_t(std::strtoul(value, nullptr, 0));
}

// Polling stops and the next readings are judged against both inputs low, with no count of
// polls without loop current behind them.
void judge_from_nothing(loop_detect *det) {
    stop_timer(det->poll_timer);
    det->last_n = 0;
    det->last_p = 0;
    det->open_count = 0;
}

}  // namespace

loop_detect *loop_detect_create(fxo_channel *ch) {
    auto *det = static_cast<loop_detect *>(std::calloc(1, sizeof(loop_detect)));
    if (!det) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, loop detector)", ch->id);
        return nullptr;
    }
    det->channel = ch;
    ch->loop_detector = det;
    set_loop_detect_io_params(det);
    // A line that shows both inputs high from the start is not reported until a seizure.
    det->last_p = 1;
    det->last_n = 1;
    det->confirm_timer = create_timer(REVERSAL_CONFIRM_MS, det, loop_detect_confirm);
    det->poll_timer = create_timer(LOOP_POLL_MS, det, loop_detect_detect);
    // On the loop's grid, with the other lines' polls, the GPIO monitor and the LEDs: one
    // wake-up serves them all.
    start_timer_on_grid(det->poll_timer);
    return det;
}

static void set_loop_detect_io_params(loop_detect *det) {
    read_key("O_L%d_LOOP_N", det->channel->id + 1, &det->n_bit);
    read_key("O_L%d_LOOP_P", det->channel->id + 1, &det->p_bit);
}

void loop_detect_seize(loop_detect *det) {
    if (!det) return;
    judge_from_nothing(det);
    if (det->normal_known) {
        // A reversal still waiting from before belongs to no call now.
        stop_timer(det->confirm_timer);
        det->last_n = det->normal_n;
        det->last_p = det->normal_p;
    }
    det->learning = !det->normal_known;
    det->learn_polls = 0;
    det->seized_polls = 0;
    det->seized = true;
    start_timer(det->poll_timer, 1);
}

static void loop_detect_detect(void *arg) {
    auto *det = static_cast<loop_detect *>(arg);
    uint16_t word = monitor_word(det);
    stop_timer(det->poll_timer);
    int n = bit_of(word, det->n_bit);
    int p = bit_of(word, det->p_bit);
    // Rearmed after the handlers have run, also when one of them released the line; a
    // reversal waiting for confirmation rearms it from the confirming reading instead.
    // The first poll after a seizure comes its interval after it; the next ones go back to
    // the grid.
    if (process_loop_detect(det, p, n) == 0) start_timer_on_grid(det->poll_timer);
}

// Counts the polls the call's first levels with current hold; enough of them teach the line's
// polarity. Any other reading ends the lesson for this call.
static void learn_polarity(loop_detect *det, int p, int n) {
    if (!det->learning) return;
    bool current = !(n == 1 && p == 1);
    bool first = det->learn_polls == 0 && current && (n == det->last_n || p == det->last_p);
    bool held = det->learn_polls > 0 && n == det->normal_n && p == det->normal_p;
    if (!first && !held) {
        // Both high before the current flows is no lesson yet; anything else ends it.
        if (det->learn_polls > 0 || current) det->learning = false;
        return;
    }
    det->normal_n = n;
    det->normal_p = p;
    if (++det->learn_polls >= LEARN_POLLS) {
        det->normal_known = true;
        det->learning = false;
    }
}

static int process_loop_detect(loop_detect *det, int p, int n) {
    fxo_channel *ch = det->channel;
    if (det->seized_polls < LEARN_POLLS) ++det->seized_polls;
    learn_polarity(det, p, n);
    if (det->open_count == 0 && p == det->last_p && n == det->last_n) return 0;
    if (n == 1 && p == 1) {
        det->open_count += 1;
        if (det->open_count > LOOP_OPEN_POLLS) {
            ATA_LOG(4, "channel%d LineDiscnt", ch->id);
            diag_loop(ch->id, true);
            det->reversals = 0;
            det->open_count = 0;
            ata_emit_event(&ch->machine, "LineDiscnt", nullptr);
        }
    } else if (n == det->last_n || p == det->last_p) {
        det->open_count = 0;
    } else {
        // Both inputs changed: a reversal, counted once a fresh reading confirms it.
        det->open_count = 0;
        det->confirm_n = n;
        det->confirm_p = p;
        det->confirm_last_n = det->last_n;
        det->confirm_last_p = det->last_p;
        start_timer(det->confirm_timer, 1);
        return 1;
    }
    // After the event's handler returned: a release inside it reset the levels to 0, and
    // they are overwritten with the levels just polled.
    det->last_p = p;
    det->last_n = n;
    return 0;
}

static void loop_detect_confirm(void *arg) {
    auto *det = static_cast<loop_detect *>(arg);
    fxo_channel *ch = det->channel;
    stop_timer(det->confirm_timer);
    // A hook action meanwhile reset the detector (its levels to 0, never the levels a reversal
    // starts from) and decided about polling itself: the reversal is forgotten.
    if (det->last_n != det->confirm_last_n || det->last_p != det->confirm_last_p) return;

    int word = ch->dsp.ctl_fd < 0 ? -1 : vpdsp_gpio_get_state(ch->dsp.ctl_fd, LOOP_INPUT_PORT);
    // A failed reading shows every input high, which is never a reversal's levels.
    uint16_t state = uint16_t(word);
    int n = bit_of(state, det->n_bit);
    int p = bit_of(state, det->p_bit);
    if (n == det->confirm_n && p == det->confirm_p) {
        bool seized = ch->in_use == 1;
        if (det->normal_known && det->seized_polls < LEARN_POLLS) det->normal_known = false;
        diag_reversal(ch->id);
        det->reversals += 1;
        if (det->reversals == 1) ata_emit_event(&ch->machine, "LineRvs", nullptr);
        if (det->reversals > 1) {
            ATA_LOG(4, "channel%d PSTNCallDrop", ch->id);
            ata_emit_event(&ch->machine, "PSTNCallDrop", nullptr);
        }
        // The reversal's handler released the line (the caller's hang-up): the release re-armed
        // the detector and it stays so. Polled on from the reversed levels, the on-hook line
        // would count as lost current and give "LineDiscnt" a second later, failing the line
        // (a login's test) or the next call seized meanwhile.
        if (seized && ch->in_use != 1) return;
        det->last_p = p;
        det->last_n = n;
    }
    // Not confirmed: a glitch. The stored levels stay, so the next poll judges afresh.
    start_timer(det->poll_timer, 1);
}

bool loop_detect_follows_seizure(const loop_detect *det) {
    return det && det->seized &&
           (fw_timer_remaining_ms(det->poll_timer) >= 0 ||
            fw_timer_remaining_ms(det->confirm_timer) >= 0);
}

void loop_detect_release(loop_detect *det) {
    if (!det) return;
    judge_from_nothing(det);
    det->seized = false;
    det->reversals = 0;
}

int get_loop_state(loop_detect *det) {
    uint16_t word = monitor_word(det);
    return bit_of(word, det->n_bit) && bit_of(word, det->p_bit) ? 0 : 1;
}
