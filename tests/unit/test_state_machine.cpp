/*
 * Drives a state machine by loading handler tables into it, emitting events and moving the clock
 * with fw_advance, then checks which handler ran and with what arguments. The recording handlers
 * append to one shared list and return their own number, so a result identifies the table row that
 * was chosen. That list outlives a test and has to be emptied before each check. The machine must
 * be initialised before a load, and a load must come before any event is accepted. The last group
 * edits writable tables directly and compares their rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "core/state_machine.h"
#include "test_env.h"

namespace {

// Keeps the received pointer itself, so a test can tell whether a handler was given the caller's
// string or the machine's own buffer.
struct call {
    std::string handler;
    const char *event;  // the pointer as received
    std::string event_text;
    void *data;
};
std::vector<call> calls;

// Each Tag makes a separate function: its address identifies a row in the table-editing tests, and
// its return value identifies the row that answered an emit.
template <int Tag>
int record(state_machine *, const char *event, void *data) {
    calls.push_back({"h" + std::to_string(Tag), event, event, data});
    return Tag;
}

const state_entry table_a[] = {
    {"HookUP", record<1>},       {"PSTNIncoming", record<2>},
    {"pstnincoming", record<3>},  // shadowed by the row above
    {"OnTimedOut", record<4>},   {"DigitTimeout", record<5>},
    {nullptr, nullptr},
};

// Lists none of the timeout names, so an expiry under this table finds no handler.
const state_entry table_b[] = {
    {"Other", record<6>},
    {nullptr, nullptr},
};

class StateMachineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        ata_state_machine_init(&m);
    }
    // With the defaults the typed digits are kept and the timeout event gets its standard name,
    // "OnTimedOut".
    void load(const state_entry *table, int timeout, int clear = 0, const char *ev = nullptr) {
        _ata_load_state(&m, "A STATE", table, timeout, clear, ev);
    }
    test_env env;
    state_machine m;
};

TEST_F(StateMachineTest, RefusesEverythingBeforeTheFirstLoad) {
    EXPECT_EQ(m.table, nullptr);
    EXPECT_EQ(m.state_name, nullptr);
    EXPECT_NE(m.timer, nullptr);
    EXPECT_EQ(ata_emit_event(&m, "HookUP", nullptr), -1);
    // Even the standard timeout name is refused with -1, because there is no table yet to search.
    EXPECT_EQ(ata_emit_event(&m, "OnTimedOut", nullptr), -1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(StateMachineTest, InitZeroesAWholeDirtyHeader) {
    // The fill makes every pointer and character non-zero, so a field that init forgot would show.
    // It also overwrites the timer pointer, which init therefore cannot rely on.
    std::memset(&m, 0x5a, sizeof m);
    ata_state_machine_init(&m);
    EXPECT_EQ(m.table, nullptr);
    EXPECT_EQ(m.state_name, nullptr);
    EXPECT_STREQ(m.timeout_event, "");
    for (char c : m.digits) EXPECT_EQ(c, 0);
}

TEST_F(StateMachineTest, MatchesNamesWithoutRegardToCaseAndPassesArgumentsThrough) {
    // Loaded with no timeout, so the only calls recorded are those the emits cause.
    load(table_a, -1);
    // "HookUpX" and "HookU" differ from a listed name by one character at the end: the whole name
    // has to match, not a prefix in either direction.
    struct {
        const char *event;
        int result;
        const char *handler;
    } cases[] = {
        {"HookUp", 1, "h1"},       {"HOOKUP", 1, "h1"},       {"hookup", 1, "h1"},
        {"PSTNIncoming", 2, "h2"}, {"PSTNINCOMING", 2, "h2"},  // first of two equal rows
        {"pstnincoming", 2, "h2"}, {"HookUpX", -1, nullptr},  {"HookU", -1, nullptr},
        {"", -1, nullptr},         {"Other", -1, nullptr},
    };
    int data = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.event);
        calls.clear();
        EXPECT_EQ(ata_emit_event(&m, c.event, &data), c.result);
        if (c.handler) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].handler, c.handler);
            EXPECT_EQ(calls[0].event, c.event);  // same pointer, not a copy
            EXPECT_EQ(calls[0].data, &data);
        } else {
            EXPECT_TRUE(calls.empty());
        }
        EXPECT_EQ(m.table, table_a);  // a refused event changes nothing
        EXPECT_STREQ(m.state_name, "A STATE");
    }
}

TEST_F(StateMachineTest, TimeoutEncoding) {
    // With 0x40000000 set, the rest of the number is milliseconds: 0x40000064 leaves 0x64, which
    // is 100 ms. Without it, 2147484 s would be 2147484000 ms, above INT32_MAX (2147483647), so
    // the wait is held at that limit.
    struct {
        int timeout;
        int64_t expected_ms;
    } cases[] = {
        // Plain numbers are seconds; more than an int of milliseconds holds waits the longest.
        {1, 1000},         {15, 15000},          {300, 300000},
        {500, 500000},     {2147484, INT32_MAX}, {0x40000064, 100},
        {0x400001F4, 500}, {0x400005DC, 1500},   {0x400007D0, 2000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        calls.clear();
        load(table_a, c.timeout);
        // Stopping one millisecond short proves that the expiry is not early; the next single step
        // proves that it is not late.
        fw_advance(c.expected_ms - 1);
        EXPECT_TRUE(calls.empty());
        fw_advance(1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].handler, "h4");
        EXPECT_EQ(calls[0].data, nullptr);
        // One expiry per load: the state does not time out again by itself.
        fw_advance(c.expected_ms * 3);
        EXPECT_EQ(calls.size(), 1u);
    }
}

TEST_F(StateMachineTest, LoadWithoutTimeoutCancelsThePendingExpiry) {
    // Both -1 and 0 mean no timeout. The first load still has 1 s of its 2 s to run when the
    // second replaces it, so an expiry left pending would fire within the 10 s that follow.
    for (int none : {-1, 0}) {
        SCOPED_TRACE(none);
        calls.clear();
        load(table_a, 2);
        fw_advance(1000);
        load(table_a, none);
        fw_advance(10000);
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(StateMachineTest, ReloadingRestartsTheFullIntervalAndClearDecidesAboutDigits) {
    load(table_a, 0x400007D0);
    std::strcpy(m.digits, "123");
    fw_advance(1500);
    load(table_a, 0x400007D0, 0);  // same state again, keep what was typed
    EXPECT_STREQ(m.digits, "123");
    // Had the second load kept the old deadline, the expiry would have come 500 ms after it.
    // Silence for 1999 ms shows that the full 2000 ms started over.
    fw_advance(1999);
    EXPECT_TRUE(calls.empty());
    fw_advance(1);
    EXPECT_EQ(calls.size(), 1u);

    load(table_a, -1, 1);
    // Clearing zeroes the whole buffer, not just its first character.
    for (char c : m.digits) EXPECT_EQ(c, 0);
}

TEST_F(StateMachineTest, TimeoutEventName) {
    // Longer than the machine's buffer: the name is cut to 127 characters and stays terminated,
    // rather than being refused.
    std::string long_name(200, 'x');
    struct {
        const char *given;
        std::string stored;
    } cases[] = {
        {nullptr, "OnTimedOut"},
        {"DigitTimeout", "DigitTimeout"},
        {long_name.c_str(), std::string(127, 'x')},
    };
    for (auto &c : cases) {
        load(table_a, 1, 0, c.given);
        EXPECT_EQ(std::string(m.timeout_event), c.stored);
    }

    calls.clear();
    load(table_a, 1, 0, "DigitTimeout");
    fw_advance(1000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handler, "h5");
    EXPECT_EQ(calls[0].event, m.timeout_event);  // the machine's own buffer

    // A name the current table does not list times out into nothing.
    calls.clear();
    load(table_b, 1, 0, "Unlisted");
    fw_advance(5000);
    EXPECT_TRUE(calls.empty());
}

// A timeout handler that loads a new state overwrites the buffer its event name points to.
const char *seen_after_load;
// The event argument points into the machine's timeout buffer, so after the load it reads
// "DigitTimeout" although "OnTimedOut" started this handler. A handler that still needs the old
// name must copy it before loading.
int reload_from_timeout(state_machine *machine, const char *event, void *) {
    _ata_load_state(machine, "NEXT STATE", table_a, 1, 0, "DigitTimeout");
    seen_after_load = event;
    return 0;
}
// Loading again with the received name itself keeps it.
int reload_with_own_name(state_machine *machine, const char *event, void *) {
    // Source and destination are the same buffer here, so the load must not clear the name before
    // copying it.
    _ata_load_state(machine, "NEXT STATE", table_a, 1, 0, event);
    return 0;
}
const state_entry reloading_table[] = {
    {"OnTimedOut", reload_from_timeout},
    {"Again", reload_with_own_name},
    {nullptr, nullptr},
};

TEST_F(StateMachineTest, TimeoutHandlerThatLoadsANewStateRenamesItsOwnEvent) {
    _ata_load_state(&m, "FIRST", reloading_table, 1, 0, nullptr);
    // Only the first expiry falls within this second. The load made inside the handler starts its
    // own 1 s wait, which the next load in this test replaces.
    fw_advance(1000);
    EXPECT_STREQ(seen_after_load, "DigitTimeout");
    EXPECT_STREQ(m.state_name, "NEXT STATE");

    _ata_load_state(&m, "FIRST", reloading_table, 1, 0, "Again");
    fw_advance(1000);
    EXPECT_STREQ(m.timeout_event, "Again");
    EXPECT_EQ(m.table, table_a);
}

int counted;
// Only counts, because record would build strings and grow a vector, and those allocations would
// spoil the measurement.
int count_call(state_machine *, const char *, void *) {
    return ++counted;
}
const state_entry counting_table[] = {
    {"PSTNIncoming", count_call},
    {"DigitTimeout", count_call},
    {nullptr, nullptr},
};

TEST_F(StateMachineTest, LoadEmitAndExpiryAllocateNothing) {
    load(counting_table, 1);
    counted = 0;
    long before = alloc_counter::allocations();
    // Each pass reaches a handler twice, once through the emit and once through the expiry at 100
    // ms; "NotThere" reaches none. That gives 200 calls in 100 passes, with digit clearing on in
    // every other pass.
    for (int i = 0; i < 100; ++i) {
        load(counting_table, 0x40000064, i & 1, "DigitTimeout");
        ata_emit_event(&m, "PSTNIncoming", nullptr);
        ata_emit_event(&m, "NotThere", nullptr);
        fw_advance(100);
    }
    EXPECT_EQ(alloc_counter::allocations() - before, 0);
    EXPECT_EQ(counted, 200);  // every emit and every expiry reached its handler
}

// ---- table editing on writable copies ----

struct row_check {
    const char *event;
    state_handler handler;
};

// Also requires the row after the last expected one to be empty in both fields, so leftover rows
// fail the check. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_rows(const state_entry *table, std::vector<row_check> rows) {
    std::size_t i = 0;
    for (; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(table[i].event, nullptr);
        EXPECT_STREQ(table[i].event, rows[i].event);
        EXPECT_EQ(table[i].handler, rows[i].handler);
    }
    EXPECT_EQ(table[i].event, nullptr);
    EXPECT_EQ(table[i].handler, nullptr);
}

TEST(StateTableEditing, ResetEmptiesUpToTheFirstTerminatorOnly) {
    state_entry t[] = {
        {"A", record<1>}, {"B", record<2>}, {nullptr, nullptr}, {"Beyond", record<3>}};
    reset_state_entry(t);
    expect_rows(t, {});
    // The comparison with no rows looks only at row 0, so the second cleared row is checked
    // separately.
    EXPECT_EQ(t[1].event, nullptr);
    EXPECT_STREQ(t[3].event, "Beyond");  // past the terminator: untouched
}

TEST(StateTableEditing, ReloadCopiesTheSourceIntoALongerOrShorterTable) {
    const state_entry src[] = {{"X", record<4>}, {"Y", record<5>}, {nullptr, nullptr}};
    // Longer old content: the rows after the copy were cleared by the reset.
    state_entry longer[] = {
        {"A", record<1>}, {"B", record<2>}, {"C", record<3>}, {nullptr, nullptr}};
    reload_state(longer, src);
    expect_rows(longer, {{"X", record<4>}, {"Y", record<5>}});
    // Shorter old content: the spare zero rows take the copy and end it.
    state_entry shorter[4] = {{"A", record<1>}, {nullptr, nullptr}};
    // The call passes no table length, so the caller must provide the room: two rows and their
    // terminator take three of the four rows here.
    reload_state(shorter, src);
    expect_rows(shorter, {{"X", record<4>}, {"Y", record<5>}});

    state_machine m;
    test_env env;
    ata_state_machine_init(&m);
    _ata_load_state(&m, "EDITED", shorter, -1, 0, nullptr);
    calls.clear();
    // The copied rows work in a live machine: "y" finds "Y" and returns 5, while the old "A" is
    // gone.
    EXPECT_EQ(ata_emit_event(&m, "y", nullptr), 5);
    EXPECT_EQ(ata_emit_event(&m, "A", nullptr), -1);
}

TEST(StateTableEditing, ReplaceChangesMatchingHandlersAndAppendsTheRest) {
    // Two of the source names are new, so the table grows to four rows and a terminator, which
    // fits in the six reserved.
    state_entry t[6] = {{"HookUp", record<1>}, {"HookDown", record<2>}, {nullptr, nullptr}};
    const state_entry src[] = {
        {"HOOKDOWN", record<3>},  // replaces the handler only; the row keeps its name
        {"SYNC", record<4>},      // appended in place of the terminator
        {"sync", record<5>},      // finds the row appended just before
        {"OnTimedOut", record<6>}, {nullptr, nullptr},
    };
    replace_state(t, src);
    // Source rows are applied in order, so SYNC ends with the handler of the later "sync" row and
    // is not listed twice.
    expect_rows(t, {{"HookUp", record<1>},
                    {"HookDown", record<3>},
                    {"SYNC", record<5>},
                    {"OnTimedOut", record<6>}});
}

}  // namespace
