// Words to the agent from the lines, on the line's agent link.
#pragma once

struct fxo_channel;
struct ipp_callback;

// Makes the line's agent link on path and keeps it in the record: null when it cannot be made.
ipp_callback *agent_link_create(fxo_channel *ch, const char *path);

// Sends length bytes of text and a newline on the line's link: the bytes sent, or -1 (and the
// agent's send-failed handler has run).
int unix_write(fxo_channel *ch, const char *text, int length);

// Sends text on the line's agent link: unix_write's result.
int agent_send(fxo_channel *ch, const char *text);
