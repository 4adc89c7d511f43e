// A connected line of the simulated board whose tone reports go through the daemon's own DSP
// reader and busy-tone detection, with the line's "O_L1_DISCONNECT_TONE" set as asked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_play.h"
#include "board.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/tone_detection.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "sim_helpers.h"
#include "test_env.h"

namespace simtest {

struct tone_report {
    int64_t at_ms;  // from the start of what the line hears
    uint16_t word;  // the OR of the report's four words, as the daemon takes it
};

// The tone reports of a connected line hearing the detector's decisions (tone_band_samples),
// which start phase_ms after a report, for listen_ms.
inline std::vector<tone_report> board_reports(std::shared_ptr<const std::vector<uint8_t>> heard,
                                              int phase_ms, int listen_ms) {
    sim::board b;
    b.open({sim::dev_kind::control, 0});
    set_hook(b, 0, 1);
    b.far_answer(0);
    std::vector<uint8_t> on = le32(0xcab8);
    b.request({sim::dev_kind::control, 0}, VPDSP_TONE_DETECT, on.data(), on.size());
    b.advance(256 + phase_ms);
    b.take_events(0);
    int64_t t0 = b.now();
    b.set_tone(0, {sim::line_tone::recorded, {}, std::move(heard), false});
    std::vector<tone_report> out;
    // 16 ms steps to the first report, then whole report periods: each report is taken at
    // the moment it is made.
    int step = 16;
    while (b.now() - t0 < listen_ms) {
        b.advance(step);
        for (auto &e : b.take_events(0)) {
            if (e.bytes[0] != DSP_EV_TONE) continue;
            out.push_back({b.now() - t0, uint16_t(rd16(e.bytes + 6) | rd16(e.bytes + 8) |
                                                  rd16(e.bytes + 10) | rd16(e.bytes + 12))});
            step = 256;
        }
    }
    return out;
}

// Line 0 of the daemon, in-process, seized for each run.
class disconnect_line {
  public:
    disconnect_line() {
        coordinator_init();
        audio_dev_init();
        ch_ = fxo_create(0);
        enter_idle(ch_);
        rec_.attach(ch_);
        ch_->in_use = 1;
    }
    // Ms from the start to the report that brought "BZ_TONE_DETECTED", or -1. setting null:
    // the key is absent.
    int64_t release_after(const std::vector<tone_report> &reports, const char *setting) {
        if (setting)
            env_.set_cfg("O_L1_DISCONNECT_TONE", setting);
        else
            env_.unset_cfg("O_L1_DISCONNECT_TONE");
        enable_tone_detection(ch_, 0, 18);
        int before = rec_.count("BZ_TONE_DETECTED");
        int64_t at = -1;
        for (const tone_report &r : reports) {
            uint8_t rec[14] = {DSP_EV_TONE};
            rec[6] = uint8_t(r.word);
            rec[7] = uint8_t(r.word >> 8);
            drv_.push_event(0, std::vector<uint8_t>(rec, rec + sizeof rec));
            fw_poll_once(0);
            if (rec_.count("BZ_TONE_DETECTED") > before) {
                at = r.at_ms;
                break;
            }
        }
        disable_tone_detection(ch_);
        return at;
    }
    test_env &env() { return env_; }

  private:
    test_env env_;
    fake_driver drv_;
    event_recorder rec_;
    fxo_channel *ch_ = nullptr;
};

}  // namespace simtest
