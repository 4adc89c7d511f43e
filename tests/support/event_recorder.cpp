// The recording state table of the tests.
#include "event_recorder.h"

#include <cstring>

#include "fxo/fxo_channel.h"

namespace {

// The recorder that record writes to, since a table handler has no pointer to one. The latest one
// constructed takes over; with none alive, events are still accepted but dropped.
event_recorder *current = nullptr;

int record(state_machine *machine, const char *event, void *data) {
    if (!current) return 0;
    // The handler gets the machine's address, so this cast holds only while machine is the first
    // member of fxo_channel.
    auto *ch = reinterpret_cast<fxo_channel *>(machine);
    recorded_event e{};
    e.line = ch->id;
    e.name = event;
    e.at_ms = fw_now_ms();
    std::string name = event;
    // The caller's data is copied whole, so the record does not depend on it after the emit; for
    // other events cid stays zero.
    if (data && name == "CIDReceived") std::memcpy(&e.cid, data, sizeof e.cid);
    if (data && name.find("KeyPress") != std::string::npos) e.key = static_cast<const char *>(data);
    current->events.push_back(e);
    return 0;
}

const state_entry recording_table[] = {
    {"PSTNIncoming", record}, {"PSTNReleaseCall", record}, {"LineDiscnt", record},
    {"LineRvs", record},      {"PSTNCallDrop", record},    {"DTMFKeyPress", record},
    {"StarKeyPress", record}, {"PoundKeyPress", record},   {"BZ_TONE_DETECTED", record},
    {"CIDReceived", record},  {nullptr, nullptr},
};

}  // namespace

event_recorder::event_recorder() {
    current = this;
}

event_recorder::~event_recorder() {
    // An older recorder destroyed after a newer one took over must not disconnect the newer one.
    if (current == this) current = nullptr;
}

void event_recorder::attach(fxo_channel *ch) {
    _ata_load_state(&ch->machine, "RECORDING STATE", recording_table, -1, 0, nullptr);
    // No state of call control: not at rest, no call, no password.
    ch->state_idle = ch->state_in_call = ch->keys_secret = 0;
}

std::vector<std::string> event_recorder::names(int line) const {
    std::vector<std::string> out;
    for (auto &e : events)
        if (line < 0 || e.line == line) out.push_back(e.name);
    return out;
}

int event_recorder::count(const std::string &name, int line) const {
    int n = 0;
    for (auto &e : events)
        if (e.name == name && (line < 0 || e.line == line)) ++n;
    return n;
}

// Searches from the newest event back. The pointer leads into events, so the next recorded event
// may invalidate it.
const recorded_event *event_recorder::last(const std::string &name, int line) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->name == name && (line < 0 || it->line == line)) return &*it;
    return nullptr;
}
