// Words to the agent from the lines. The agent link is a floor above, so start-up hands its send
// and its record of the last words in here; the lines only create the link.
#pragma once

struct fxo_channel;

using agent_send_fn = int (*)(fxo_channel *ch, const char *text, int length);
using agent_last_word_fn = const char *(*)(int line);

void agent_set_link(agent_send_fn send, agent_last_word_fn last_sent,
                    agent_last_word_fn last_received);

// Sends text on the line's agent link: the link's result, -1 while no link is installed.
int agent_send(fxo_channel *ch, const char *text);

// The last word sent to the agent on the line and the last received from it; "" while no link
// is installed.
const char *agent_last_sent(int line);
const char *agent_last_received(int line);
