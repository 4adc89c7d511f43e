// The two indicator LEDs of a line: blinking in step, steady while the line is in use.
#include "fxo/led.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "fxo/gpio.h"
#include "fxo/registry.h"

// LEDs are lit at level 0 and dark at level 1.
namespace {

constexpr uint8_t kLit = 0;
constexpr uint8_t kDark = 1;

void load_blinking(led *l) {
    _ata_load_state(&l->machine, "LED BLINKING STATE", led_blinking_state,
                    l->interval | ATA_TIMEOUT_MS, 0, nullptr);
}

void load_steady(led *l, const char *name, const state_entry *table) {
    _ata_load_state(&l->machine, name, table, -1, 0, nullptr);
}

led *as_led(state_machine *m) {
    return reinterpret_cast<led *>(m);  // the machine is the LED's first member
}

// An LED's writes go out at the end of the loop turn, only the last level of the turn and only
// when the board does not have it already: a storm of notices re-syncs every LED many times
// over, and each write is a device request. Writing after the turn's timers are armed also
// keeps LEDs synced together within microseconds of each other, so they wake the loop together.
constexpr int MAX_PENDING = 32;
led *pending_leds[MAX_PENDING];
int pending_count = 0;

void write_pending(void *) {
    for (int i = 0; i < pending_count; ++i) {
        led *l = pending_leds[i];
        int32_t level = l->pending;
        bool forced = l->pending_forced;
        l->pending = -1;
        l->pending_forced = false;
        if (level < 0 || (!forced && l->level == level)) continue;
        l->level = LIGHT(l->gpio, uint8_t(level)) == 0 ? level : -1;
    }
    pending_count = 0;
}

void set_level(led *l, uint8_t level, bool forced) {
    if (l->pending < 0) {
        if (pending_count == MAX_PENDING) write_pending(nullptr);
        pending_leds[pending_count++] = l;
    }
    l->pending = level;
    l->pending_forced = l->pending_forced || forced;
    fw_at_end_of_turn(write_pending, nullptr);  // at once when no callback runs
}

void drive(led *l, uint8_t level) {
    set_level(l, level, false);
}

// The blink's own tick always writes its phase, so a level the board lost comes back within
// one interval.
void drive_tick(led *l, uint8_t level) {
    set_level(l, level, true);
}

void broadcast_sync(void *) {
    // The blink restarts now: the lines' other repeating timers follow its phase.
    fw_timer_grid_here();
    emit_event_to_all_leds("SYNC", nullptr);
}

// Every LED back in step: one broadcast at the end of the loop turn however many LEDs asked
// for it in the turn (a "NETDOWN" asks once per line). The asking LED, if any, is put in step
// at once, as the broadcast would have done, so that what the rest of its handler does to it
// (a steady state in mode 2) sees it synced.
void sync_all_leds(led *self) {
    if (self) ata_emit_event(&self->machine, "SYNC", nullptr);
    fw_at_end_of_turn(broadcast_sync, nullptr);
}

}  // namespace

// The LED machine's handlers, named in its tables.
static int led_blink_tick(state_machine *m, const char *event, void *data);
static int led_sync(state_machine *m, const char *event, void *data);
static int led_hook_up(state_machine *m, const char *event, void *data);
static int led_hook_down(state_machine *m, const char *event, void *data);
static int led_steady_on(state_machine *m, const char *event, void *data);
static int led_steady_off(state_machine *m, const char *event, void *data);

const state_entry led_blinking_state[] = {
    {"OnTimedOut", led_blink_tick}, {"SYNC", led_sync}, {"HookUp", led_hook_up},
    {"HookDown", led_hook_down},    {nullptr, nullptr},
};

const state_entry led_on_state[] = {
    {"HookDown", led_hook_down},
    {nullptr, nullptr},
};

const state_entry led_no_blinking_state[] = {
    {"HookUP", led_steady_on},
    {"HookDown", led_steady_off},
    {nullptr, nullptr},
};

led *create_led(int gpio) {
    led *l = new (std::nothrow) led{};
    if (!l) return nullptr;
    l->gpio = gpio;
    ata_state_machine_init(&l->machine);
    l->interval = 100;
    l->level = -1;
    l->pending = -1;

    // A single-line board never blinks: there is no registration state worth showing.
    const char *telport_value = getsyscfg("TELPORT");
    unsigned long lines = telport_value ? std::strtoul(telport_value, nullptr, 0) : 1;
    const char *blinking = getsyscfg("LED_BLINKING");
    int mode = 0;
    if (lines != 1 && blinking && std::strcmp(blinking, "1") == 0)
        mode = 1;
    else if (lines != 1 && blinking && std::strcmp(blinking, "2") == 0)
        mode = 2;

    if (mode) {
        _ata_load_state(&l->machine, "LED BLINKING STATE", led_blinking_state, 100 | ATA_TIMEOUT_MS,
                        0, nullptr);
    } else {
        load_steady(l, "LED NO BLINKING STATE", led_no_blinking_state);
        drive(l, kDark);
    }
    l->mode = mode;
    sync_all_leds(nullptr);  // not stored in its channel yet: the LEDs made before it
    return l;
}

void led_show_registered(led *l) {
    if (!l) return;
    if (l->mode == 2) {
        sync_all_leds(l);
        load_steady(l, "LED NO BLINKING STATE", led_no_blinking_state);
    } else {
        l->interval = 1000;
        sync_all_leds(l);
    }
}

void led_show_unregistered(led *l) {
    if (!l) return;
    l->interval = 100;
    if (l->mode > 0) load_blinking(l);
    sync_all_leds(l);
}

void make_led_blinking(led *l, int interval) {
    if (!l) return;
    l->interval = interval;
    load_blinking(l);
}

void stop_led_blinking(led *l) {
    if (!l) return;
    load_steady(l, "LED NO BLINKING STATE", led_no_blinking_state);
}

static int led_blink_tick(state_machine *m, const char *, void *) {
    led *l = as_led(m);
    drive_tick(l, l->phase ? kDark : kLit);
    // Still in the blinking state, whose time-out this is: only its timer is re-armed, at the
    // interval of now, from this expiry rather than from when the loop served it, so the LEDs
    // keep blinking together and wake the loop together. Reloading the state would arm it twice
    // and copy its time-out event again, for each LED on each tick.
    set_timer_interval(l->machine.timer, l->interval);
    start_timer_from_expiry(l->machine.timer);
    if (++l->phase > 1) l->phase = 0;
    return 0;
}

static int led_sync(state_machine *m, const char *, void *) {
    // Dark now and for one more interval, lit at the second tick: every blinking LED that
    // received the same broadcast changes at the same moments.
    led *l = as_led(m);
    l->phase = 1;
    drive(l, kDark);
    load_blinking(l);
    return 0;
}

static int led_hook_up(state_machine *m, const char *, void *) {
    led *l = as_led(m);
    drive(l, kLit);
    load_steady(l, "LED ON STATE", led_on_state);
    return 0;
}

static int led_hook_down(state_machine *m, const char *, void *) {
    led *l = as_led(m);
    l->phase = 0;
    drive(l, kDark);
    load_blinking(l);
    sync_all_leds(l);  // this LED included: back in step with the rest
    return 0;
}

static int led_steady_on(state_machine *m, const char *, void *) {
    drive(as_led(m), kLit);
    return 0;
}

static int led_steady_off(state_machine *m, const char *, void *) {
    drive(as_led(m), kDark);
    return 0;
}
