// The table-driven state machine that drives every line channel and every LED.
#pragma once

#include "platform/framework.h"

struct state_machine;

// (object, event name as emitted, emitter's data) -> result handed back to the emitter.
using state_handler = int (*)(state_machine *machine, const char *event, void *data);

struct state_entry {
    const char *event;  // null in the terminating row
    state_handler handler;
};

struct state_machine {
    fw_timer *timer;
    const char *state_name;
    const state_entry *table;
    char timeout_event[128];
    char digits[128];
};

// Timeouts of _ata_load_state: <= 0 none; bit 30 set: milliseconds; else seconds.
constexpr int ATA_TIMEOUT_MS = 0x40000000;

void ata_state_machine_init(state_machine *machine);
void _ata_load_state(state_machine *machine, const char *state_name, const state_entry *table,
                     int timeout, int clear, const char *timeout_event);
int ata_emit_event(state_machine *machine, const char *event, void *data);
// The event whose handler runs now (the innermost), null outside any handler.
const char *ata_current_event();

// Table editing on writable copies; destinations need spare all-zero rows after the terminator.
void reset_state_entry(state_entry *table);
void reload_state(state_entry *dst, const state_entry *src);
void replace_state(state_entry *dst, const state_entry *src);
