// The line state chart: the state names, their event tables, and how a handler enters a state.
#pragma once

#include "core/state_machine.h"

struct fxo_channel;

extern const char FXO_IDLE_STATE[];     // "FXO IDLE STATE": on hook, no call
extern const char FXO_HW_FAIL_STATE[];  // "FXO HW FAILE STATE": reported failed, tested
extern const char PSTN_AUTH_STATE[];    // "PSTN AUTH STATE": PSTN caller keys a password
extern const char FXO_DIAL_STATE[];     // "FXO DIAL STATE": PSTN caller keys a destination
extern const char STAR_CMD_STATE[];     // "STAR CMD STATE": a star code is being served
extern const char VOIP_AUTH_STATE[];    // "VOIP AUTH STATE": VoIP caller keys a password
extern const char FXO_CALLING_STATE[];  // "FXO CALLING STATE": a call, placed or connected

extern const state_entry fxo_idle_state[];
extern const state_entry fxo_hw_fail_state[];
extern const state_entry pstn_auth_state[];
extern const state_entry fxo_dial_state[];
// "FXO DIAL STATE" after the VoIP side was busy: without the "IPPINFO_IDLE" row.
extern const state_entry fxo_dial2_state[];
extern const state_entry star_cmd_state[];
extern const state_entry voip_auth_state[];
extern const state_entry fxo_calling_state[];

// Timeouts of _ata_load_state.
constexpr int NO_TIMEOUT = -1;
constexpr int timeout_ms(int ms) {
    return ATA_TIMEOUT_MS | ms;
}

// "FXO IDLE STATE", no timeout, collected digits cleared: where every call ends.
void enter_idle(fxo_channel *ch);
// True while the line's state is one of a call, in either direction, placed or not (every
// state but "FXO IDLE STATE" and "FXO HW FAILE STATE"): a VoIP caller's password dialogue
// is a call with the line on hook.
bool in_call_state(const fxo_channel *ch);
// Loads a state of the channel; timeout as _ata_load_state takes it, null event: "OnTimedOut".
void enter_state(fxo_channel *ch, const char *name, const state_entry *table, int timeout,
                 int clear, const char *timeout_event = nullptr);
// The line's channel from a handler's machine (the machine is the record's first member).
inline fxo_channel *channel_of(state_machine *m) {
    return reinterpret_cast<fxo_channel *>(m);
}
