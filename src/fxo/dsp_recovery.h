// Taking DSP groups down and reloading them: after a hung DSP, and after enough calls.
#pragma once

// The handler of a hung DSP: both groups are closed and reloaded; the lines come back
// with the start notices. Start-up installs it with dsp_set_hang_handler.
void recover_hung_dsp();
// Reloads every group whose lines have used up their call count, once all lines are idle.
void dsp_reload();
