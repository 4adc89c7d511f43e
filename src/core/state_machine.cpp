// The table-driven state machine: event tables searched without regard to case, state timeouts.
#include "core/state_machine.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

static void state_timer_expired(void *machine);

void ata_state_machine_init(state_machine *machine) {
    std::memset(machine, 0, sizeof *machine);
    machine->timer = create_timer(0, machine, state_timer_expired);
}

void _ata_load_state(state_machine *machine, const char *state_name, const state_entry *table,
                     int timeout, int clear, const char *timeout_event) {
    // Whatever the new state is, the old state's pending expiry must not fire in it.
    stop_timer(machine->timer);
    machine->state_name = state_name;
    machine->table = table;
    // The name may be the machine's own buffer (a timeout handler reloading with the event it
    // received), so copy through a temporary rather than formatting in place.
    char name[sizeof machine->timeout_event];
    std::snprintf(name, sizeof name, "%s", timeout_event ? timeout_event : "OnTimedOut");
    std::memcpy(machine->timeout_event, name, sizeof name);
    if (timeout > 0) {
        // Seconds beyond what an int of milliseconds holds wait as long as it can hold.
        int64_t ms =
            (timeout & ATA_TIMEOUT_MS) ? (timeout & ~ATA_TIMEOUT_MS) : int64_t(timeout) * 1000;
        int interval_ms = ms > INT32_MAX ? INT32_MAX : int(ms);
        set_timer_interval(machine->timer, interval_ms);
        start_timer(machine->timer, 1);
    }
    if (clear) std::memset(machine->digits, 0, sizeof machine->digits);
}

namespace {

const char *handling = nullptr;

}  // namespace

const char *ata_current_event() {
    return handling;
}

int ata_emit_event(state_machine *machine, const char *event, void *data) {
    if (!machine->table) return -1;
    for (const state_entry *row = machine->table; row->event; ++row) {
        if (strcasecmp(row->event, event) == 0) {
            // A handler may emit another event: the outer one is handled again on return.
            const char *outer = handling;
            handling = event;
            int r = row->handler(machine, event, data);
            handling = outer;
            return r;
        }
    }
    return -1;
}

static void state_timer_expired(void *machine) {
    auto *m = static_cast<state_machine *>(machine);
    ata_emit_event(m, m->timeout_event, nullptr);
}

void reset_state_entry(state_entry *table) {
    for (state_entry *row = table; row->event; ++row) {
        row->event = nullptr;
        row->handler = nullptr;
    }
}

void reload_state(state_entry *dst, const state_entry *src) {
    reset_state_entry(dst);
    for (; src->event; ++src, ++dst) *dst = *src;
}

void replace_state(state_entry *dst, const state_entry *src) {
    for (; src->event; ++src) {
        state_entry *row = dst;
        while (row->event && strcasecmp(row->event, src->event) != 0) ++row;
        if (row->event)
            row->handler = src->handler;
        else
            *row = *src;  // in place of the terminator; the next spare row terminates
    }
}
