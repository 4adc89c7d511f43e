/*
 * Builds an fxo_channel by hand and records the events its state machine is given. The constructor
 * loads a table whose handlers are all record, which receives only the machine's address and so
 * finds its agent_test_channel through the owners map. After storing an event, record runs
 * on_event, so a test can answer from inside the emit. The destructor takes the channel out of the
 * map and the registry before it releases the sockets, timers and memory that hang off it.
 */
#include "agent_test_channel.h"

#include <unistd.h>

#include <cstdlib>
#include <map>

#include "fxo/led.h"
#include "fxo/registry.h"
#include "link/ipp_callback.h"
#include "platform/device.h"

namespace {

std::map<const state_machine *, agent_test_channel *> &owners() {
    static std::map<const state_machine *, agent_test_channel *> m;
    return m;
}

int record(state_machine *m, const char *event, void *data) {
    auto it = owners().find(m);
    if (it == owners().end()) return -1;
    agent_test_channel &t = *it->second;
    // Null data is stored as "" with null_data set, which keeps it distinct from data that is
    // really an empty string.
    t.events.push_back({event, data ? static_cast<const char *>(data) : "", data == nullptr});
    if (t.on_event) t.on_event(t, event);
    return 0;
}

}  // namespace

const state_entry agent_test_state[] = {
    {"IPPINFO_DL_TONE", record}, {"IPPINFO_WT_TONE", record}, {"IPPINFO_BZ_TONE", record},
    {"IPPINFO_RG", record},      {"IPPINFO_SS", record},      {"IPPINFO_HD", record},
    {"IPPINFO_HU", record},      {"IPPINFO_CI", record},      {"IPPINFO_SCRI", record},
    {"IPPINFO_CSTATE", record},  {"IPPINFO_IDLE", record},    {"IPPINFO_RSIP", record},
    {"IPPINFO_MUSIC", record},   {"IPPINFO_CNT", record},     {"IPPINFO_DIAL", record},
    {"PDIAL", record},           {"StarKeyPress", record},    {"PoundKeyPress", record},
    {"DTMFKeyPress", record},    {"UNPLUG", record},          {"PLUG", record},
    {nullptr, nullptr},
};

agent_test_channel::agent_test_channel(int id, bool registered) {
    ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    ch->id = id;
    // calloc leaves 0, a valid descriptor number; -1 lets the destructor's ctl_fd >= 0 test skip a
    // device that was not opened.
    ch->dsp.ctl_fd = -1;
    ch->dsp.data_fd = -1;
    ch->dsp.line = id;
    ata_state_machine_init(&ch->machine);
    _ata_load_state(&ch->machine, "AGENT TEST STATE", agent_test_state, -1, 1, nullptr);
    owners()[&ch->machine] = this;
    if (registered) register_channel(id, ch);
}

agent_test_channel::~agent_test_channel() {
    owners().erase(&ch->machine);
    // The registry entry goes only if it is this very channel, so an unregistered one does not
    // remove another channel with the same id.
    if (get_channel_by_id(ch->id) == ch) unregister_channel(ch->id);
    if (ipp_callback *link = ch->callback) {
        unregister_sock(link->sock, link, ipp_info_callback);
        if (link->sock >= 0) close(link->sock);
        if (link->rebind_timer) destroy_timer(link->rebind_timer);
        std::free(link);
    }
    if (ch->dsp.ctl_fd >= 0) {
        unregister_sock(ch->dsp.ctl_fd, ch, fxo_dsp_callback);
        dev_close(ch->dsp.ctl_fd);
    }
    for (led *l : {ch->led, ch->p_led}) {
        if (!l) continue;
        destroy_timer(l->machine.timer);
        delete l;
    }
    destroy_timer(ch->machine.timer);
    std::free(ch);
}

std::vector<std::string> agent_test_channel::names() const {
    std::vector<std::string> out;
    for (auto &e : events) out.push_back(e.event);
    return out;
}
