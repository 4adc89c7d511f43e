// The words of the agent and the system notifications.
#pragma once

struct fxo_channel;

struct ipp_command {
    const char *keyword;
    int keyword_len;
    const char *event;
};

extern const ipp_command COMMAND[];

void process_ipp_info(fxo_channel *ch, char *line);
void handle_RSIP_info(fxo_channel *ch);
void process_ipin_info(char *line);
