// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d".
#pragma once

struct fxo_channel;

int ipin_callback_init();
// Forgets the "/etc/ipin" descriptors without closing them, as at start; for tests.
void ipin_forget();
void ipin_info_callback(void *unused, int events, int fd);
int create_channel_ipin_callback(fxo_channel *ch);
void channel_ipin_info_callback(void *channel, int events, int fd);
