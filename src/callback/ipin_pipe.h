// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d".
#pragma once

struct fxo_channel;

int ipin_callback_init();
// Forgets the "/etc/ipin" descriptors without closing them, as at start; for tests.
void ipin_forget();
int create_channel_ipin_callback(fxo_channel *ch);
