// Taking DSP groups down and reloading them: after a hung DSP, and after enough calls.
#include "fxo/dsp_recovery.h"

#include "fxo/registry.h"
#include "utils/config_helpers.h"
#include "utils/outside_programs.h"

void recover_hung_dsp() {
    close_dsp_by_id(1);
    reload_dsp(1);
    close_dsp_by_id(2);
    reload_dsp(2);
}

void dsp_reload() {
    if (reload_count() <= 0) return;
    if (!all_lines_idle()) return;  // never while any line has a call
    for (int group = 1; group <= 2; ++group) {
        if (dsp_can_be_reloaded(group) == 1) {
            close_dsp_by_id(group);
            reload_dsp(group);
        }
    }
}
