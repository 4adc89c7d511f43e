// Dialling out: where the line decides what goes to the agent once a number is complete.
#include "fxo_state/dial_out.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag_events.h"
#include "dial_plan/dial_rewrite.h"
#include "dial_plan/star_cmd.h"
#include "fxo/agent_send.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

void send_call_party_id(fxo_channel *ch) {
    const char *type = get_syscfg("ENDPOINT_TYPE");
    if (type && std::strcmp(type, "H323") == 0) return;
    if (!ch->cid_number) return;
    char text[128];
    std::snprintf(text, sizeof text, "RPID %s", ch->cid_number);
    std::free(ch->cid_number);
    ch->cid_number = nullptr;
    agent_send(ch, text);
}

int fxo_mode_predefined_dial(fxo_channel *ch) {
    const char *value = get_syscfg("L%d_FW_NUM_TO_VOIP", ch->id + 1);
    if (!value || !*value) return 0;
    ch->in_use = 2;  // forwarded; the line itself still rings
    // The next lookup may reuse the text.
    char *number = strdup(value);
    send_call_party_id(ch);
    agent_send(ch, "hd");
    diag_number(ch->id, number);
    if (number) agent_send(ch, number);
    std::free(number);
    ch->predefined_dialled = 1;
    return 1;
}

int fxo_dial_out(fxo_channel *ch, char *number, std::size_t number_size) {
    if (!*number) return -1;
    send_call_party_id(ch);  // ahead of everything, a star code included
    // Rewritten by the rule that completed the number, or by the whole plan; the rule members
    // are cleared.
    int result = rewrite_voip_number(ch, number, number_size);
    if (result > 1) result = handle_star_cmd(ch, number);
    ATA_LOG(4, "dial out %s", number);
    if (result > 1) return 0;
    diag_number(ch->id, number);
    return agent_send(ch, number);
}
