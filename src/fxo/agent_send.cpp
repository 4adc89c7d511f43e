// Words to the agent from the lines, on the link each line makes for itself.
#include "fxo/agent_send.h"

#include <cstring>

#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "link/ipp_callback.h"
#include "platform/framework.h"

ipp_callback *agent_link_create(fxo_channel *ch, const char *path) {
    ipp_callback *link = callback_create(ch, ch->id, path);
    if (link) ch->callback = link;
    return link;
}

int unix_write(fxo_channel *ch, const char *text, int length) {
    if (!ch || length < 0 || (length > 0 && !text)) return -1;
    // By length: the caller's text need not end where the line does.
    ATA_LOG(4, "channel id=%d login=%d text=%.*s", ch->id, ch->login, length, text ? text : "");
    return link_write(ch->callback, ch, ch->id, text, length);
}

int agent_send(fxo_channel *ch, const char *text) {
    if (!text) return -1;
    if (ch) diag_to_agent(ch->id, text, std::strlen(text));
    return unix_write(ch, text, int(std::strlen(text)));
}
