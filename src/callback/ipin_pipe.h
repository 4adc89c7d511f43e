// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d".
#pragma once

struct fxo_channel;

int ipin_callback_init();
void ipin_info_callback(void *unused, int events, int fd);
int create_channel_ipin_callback(fxo_channel *ch);
void channel_ipin_info_callback(void *channel, int events, int fd);
