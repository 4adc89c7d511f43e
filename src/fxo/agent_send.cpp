// Words to the agent from the lines, through the link start-up installed.
#include "fxo/agent_send.h"

#include <cstring>

#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"

namespace {

agent_send_fn send_fn = nullptr;
agent_last_word_fn last_sent_fn = nullptr;
agent_last_word_fn last_received_fn = nullptr;

}  // namespace

void agent_set_link(agent_send_fn send, agent_last_word_fn last_sent,
                    agent_last_word_fn last_received) {
    send_fn = send;
    last_sent_fn = last_sent;
    last_received_fn = last_received;
}

int agent_send(fxo_channel *ch, const char *text) {
    if (!send_fn || !text) return -1;
    if (ch) diag_to_agent(ch->id, text, std::strlen(text));
    return send_fn(ch, text, int(std::strlen(text)));
}

const char *agent_last_sent(int line) {
    const char *word = last_sent_fn ? last_sent_fn(line) : nullptr;
    return word ? word : "";
}

const char *agent_last_received(int line) {
    const char *word = last_received_fn ? last_received_fn(line) : nullptr;
    return word ? word : "";
}
