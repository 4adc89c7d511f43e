// One-shot timers and the interval timer on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/framework.h"
#include "test_env.h"

namespace {

// Each timer records "name@ms" into a shared trace when it fires.
struct probe {
    std::string name;
    std::vector<std::string> *trace;
    fw_timer *timer = nullptr;
    void (*then)(probe *) = nullptr;  // what the callback does after recording
    void *other = nullptr;
};

void record(void *arg) {
    auto *p = static_cast<probe *>(arg);
    p->trace->push_back(p->name + "@" + std::to_string(fw_now_ms()));
    if (p->then) p->then(p);
}

struct Timers : ::testing::Test {
    test_env env;
    std::vector<std::string> trace;
    std::vector<std::unique_ptr<probe>> probes;

    probe *make(const std::string &name, int interval) {
        probes.push_back(std::make_unique<probe>(probe{name, &trace}));
        probe *p = probes.back().get();
        p->timer = create_timer(interval, p, record);
        return p;
    }
};

TEST_F(Timers, FireInOrderOfExpiryEachAtItsOwnTime) {
    probe *a = make("a", 300), *b = make("b", 100), *c = make("c", 200), *d = make("d", 100);
    start_timer(a->timer, 1);
    start_timer(b->timer, -1);  // -1 also means one expiry
    start_timer(c->timer, 1);
    start_timer(d->timer, 1);  // same expiry as b, armed later: fires after b
    EXPECT_EQ(fw_advance(99), 0);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(fw_advance(1000), 4);
    EXPECT_EQ(trace, (std::vector<std::string>{"b@100", "d@100", "c@200", "a@300"}));
    EXPECT_EQ(fw_now_ms(), 1099);
    EXPECT_EQ(fw_advance(10000), 0) << "one-shot timers fire once";
}

TEST_F(Timers, EqualExpiryFollowsArmingOrderNotCreationOrder) {
    probe *first = make("first", 50), *second = make("second", 50);
    start_timer(second->timer, 1);
    start_timer(first->timer, 1);
    fw_advance(50);
    EXPECT_EQ(trace, (std::vector<std::string>{"second@50", "first@50"}));
}

TEST_F(Timers, StartOnAnArmedTimerRestartsItFromNow) {
    probe *a = make("a", 100);
    start_timer(a->timer, 1);
    fw_advance(60);
    start_timer(a->timer, 1);
    fw_advance(99);
    EXPECT_TRUE(trace.empty());
    fw_advance(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@160"}));
}

TEST_F(Timers, IntervalChangeAppliesToTheNextStart) {
    probe *a = make("a", 100);
    start_timer(a->timer, 1);
    set_timer_interval(a->timer, 30);
    fw_advance(100);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@100"}));
    start_timer(a->timer, 1);
    fw_advance(30);
    EXPECT_EQ(trace.back(), "a@130");
}

TEST_F(Timers, StopCancelsAndIsHarmlessWhenNotRunning) {
    probe *a = make("a", 100), *b = make("b", 100);
    EXPECT_EQ(stop_timer(a->timer), 0);
    start_timer(a->timer, 1);
    start_timer(b->timer, 1);
    stop_timer(a->timer);
    stop_timer(a->timer);
    fw_advance(500);
    EXPECT_EQ(trace, (std::vector<std::string>{"b@100"}));
}

// A callback that repeats its work stops its own timer and arms it again, as the daemon's
// polling timers do.
TEST_F(Timers, CallbackRearmsItsOwnTimer) {
    probe *poll = make("poll", 200);
    poll->then = [](probe *p) {
        stop_timer(p->timer);
        start_timer(p->timer, 1);
    };
    start_timer(poll->timer, 1);
    EXPECT_EQ(fw_advance(1000), 5);
    EXPECT_EQ(trace, (std::vector<std::string>{"poll@200", "poll@400", "poll@600", "poll@800",
                                               "poll@1000"}));
}

// A tick served late (here: 30 ms after its expiry, by hand) re-armed from its expiry keeps
// the timer on its grid; one more than a period late skips the missed expiries.
TEST_F(Timers, StartFromExpiryKeepsTheGridOfALateTick) {
    probe *tick = make("tick", 100);
    start_timer_from_expiry(tick->timer);  // never expired: from now
    EXPECT_EQ(fw_timer_remaining_ms(tick->timer), 100);
    struct {
        int64_t late_ms;
        int64_t left_ms;
    } cases[] = {{0, 100}, {30, 70}, {99, 1}, {100, 100}, {250, 50}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.late_ms);
        start_timer(tick->timer, 1);
        fw_advance(100);  // expires
        fw_advance(c.late_ms);
        start_timer_from_expiry(tick->timer);
        EXPECT_EQ(fw_timer_remaining_ms(tick->timer), c.left_ms);
        start_timer(tick->timer, 1);  // from now, for comparison
        EXPECT_EQ(fw_timer_remaining_ms(tick->timer), 100);
        stop_timer(tick->timer);
    }
    // Two timers of one period started together, one of them re-armed late once, still
    // expire together.
    trace.clear();
    probe *other = make("other", 100);
    for (probe *p : {tick, other}) {
        p->then = [](probe *q) { start_timer_from_expiry(q->timer); };
        start_timer(p->timer, 1);
    }
    int64_t start = fw_now_ms();
    fw_advance(140);
    start_timer_from_expiry(tick->timer);  // a late re-arm of one of them
    fw_advance(360);
    ASSERT_EQ(trace.size(), 10u);
    for (int i = 1; i <= 5; ++i) {
        std::string at = "@" + std::to_string(start + 100 * i);
        std::vector<std::string> both = {trace[std::size_t(2 * i - 2)],
                                         trace[std::size_t(2 * i - 1)]};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(both, (std::vector<std::string>{"other" + at, "tick" + at}));
    }
    EXPECT_EQ(start_timer_from_expiry(nullptr), -1);
}

// A timer put on the grid expires on the grid's origin plus a multiple of its step, never
// before its interval and less than one step after it; re-armed from its expiry it keeps its
// period, and a moved origin takes it along at its next re-arm.
TEST_F(Timers, StartOnGridRoundsUpOntoTheGridAndFollowsItsOrigin) {
    struct {
        int64_t origin_at;  // when the origin is set (-1: the clock's zero)
        int64_t start_at;
        int interval;
        int64_t expiry;
    } cases[] = {
        {-1, 37, 200, 300},  {-1, 100, 200, 300}, {-1, 101, 500, 700},
        {50, 120, 200, 350}, {50, 150, 200, 350}, {50, 151, 200, 450},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.origin_at) + " " + std::to_string(c.start_at));
        fw_reset();
        fw_use_manual_clock(true);
        probe *p = make("p", c.interval);
        if (c.origin_at >= 0) {
            fw_advance(c.origin_at);
            fw_timer_grid_here();
        }
        fw_advance(c.start_at - fw_now_ms());
        ASSERT_EQ(start_timer_on_grid(p->timer), 0);
        EXPECT_EQ(fw_timer_remaining_ms(p->timer), c.expiry - c.start_at);
    }

    fw_reset();
    fw_use_manual_clock(true);
    trace.clear();
    probe *poll = make("poll", 200);
    poll->then = [](probe *q) { start_timer_on_grid(q->timer); };
    fw_advance(30);
    start_timer(poll->timer, 1);  // exactly its interval from now: 230
    fw_advance(400);              // 230, then back on the grid: 500
    fw_timer_grid_here();         // at 430: the next re-arm goes onto 430 + k * 100
    fw_advance(700);              // 500, 730, 930, 1130
    EXPECT_EQ(trace, (std::vector<std::string>{"poll@230", "poll@500", "poll@730", "poll@930",
                                               "poll@1130"}));
    EXPECT_EQ(start_timer_on_grid(nullptr), -1);
}

struct turn_trace {
    std::vector<std::string> *trace;
    std::string name;
};

int asking_runs = 0;
void ask_again(void *) {
    ++asking_runs;
    fw_at_end_of_turn(ask_again, nullptr);
}

void note_turn_end(void *arg) {
    auto *t = static_cast<turn_trace *>(arg);
    t->trace->push_back(t->name);
}

// Actions asked for at the end of the turn run once each, in the order asked, after the
// turn's callbacks; outside a callback at once.
TEST_F(Timers, EndOfTurnActionsRunOnceAfterTheTurnsCallbacks) {
    static turn_trace first{&trace, "first"}, second{&trace, "second"};
    first.trace = second.trace = &trace;
    fw_at_end_of_turn(note_turn_end, &first);
    EXPECT_EQ(trace, std::vector<std::string>{"first"}) << "no callback runs: at once";
    trace.clear();

    probe *a = make("a", 10);
    a->then = [](probe *p) {
        for (int i = 0; i < 3; ++i) {
            fw_at_end_of_turn(note_turn_end, &second);
            fw_at_end_of_turn(note_turn_end, &first);
        }
        p->trace->push_back("callback done");
    };
    start_timer(a->timer, 1);
    fw_advance(10);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@10", "callback done", "second", "first"}));

    // A store write made by an action goes out with the turn's writes, after the actions.
    trace.clear();
    static turn_trace writer{&trace, "writer"};
    writer.trace = &trace;
    probe *b = make("b", 10);
    b->then = [](probe *) {
        fw_at_end_of_turn(
            [](void *arg) {
                setsyscfg("TURN_KEY", "1");
                std::ifstream in(fw_config_path());
                std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
                static_cast<turn_trace *>(arg)->trace->push_back(
                    text.find("TURN_KEY=1") == std::string::npos ? "staged" : "written at once");
            },
            &writer);
    };
    start_timer(b->timer, 1);
    fw_advance(10);
    EXPECT_EQ(trace, (std::vector<std::string>{"b@20", "staged"}));
    std::ifstream in(fw_config_path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("TURN_KEY=1"), std::string::npos) << "the turn's flush wrote it";

    // An action that asks for itself every time is a fault: a bounded number of passes, a log
    // record, and the rest is left to the next turn rather than hanging the loop.
    asking_runs = 0;
    probe *c = make("c", 10);
    c->then = [](probe *) { fw_at_end_of_turn(ask_again, nullptr); };
    start_timer(c->timer, 1);
    fw_advance(10);
    EXPECT_EQ(asking_runs, 8);
    EXPECT_TRUE(env.logged("end-of-turn actions still asking after 8 passes"));
    c->then = nullptr;
    start_timer(c->timer, 1);
    fw_advance(10);
    EXPECT_EQ(asking_runs, 16) << "left to the next turn, not lost";
}

TEST_F(Timers, CallbackStopsOrDestroysAnotherPendingTimer) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        trace.clear();
        int64_t t0 = fw_now_ms();
        probe *killer = make("killer", 100), *victim = make("victim", 100);
        killer->other = victim;
        killer->then = destroy ? [](probe *p) {
            auto *v = static_cast<probe *>(p->other);
            destroy_timer(v->timer);
            v->timer = nullptr;
        } : [](probe *p) { stop_timer(static_cast<probe *>(p->other)->timer); };
        start_timer(killer->timer, 1);
        start_timer(victim->timer, 1);  // due at the same instant, after the killer
        fw_advance(1000);
        EXPECT_EQ(trace, (std::vector<std::string>{"killer@" + std::to_string(t0 + 100)}));
        destroy_timer(killer->timer);
        if (victim->timer) destroy_timer(victim->timer);
    }
}

TEST_F(Timers, CallbackDestroysItsOwnTimer) {
    // The automatic-dial job frees its timer from inside its own callback.
    probe *job = make("job", 100), *later = make("later", 150);
    job->then = [](probe *p) {
        destroy_timer(p->timer);
        p->timer = nullptr;
    };
    start_timer(job->timer, 1);
    start_timer(later->timer, 1);
    fw_advance(500);
    EXPECT_EQ(trace, (std::vector<std::string>{"job@100", "later@150"}));
    EXPECT_EQ(job->timer, nullptr);
}

TEST_F(Timers, TimerArmedInsideACallbackFiresWithinTheSameAdvance) {
    probe *a = make("a", 100), *b = make("b", 50);
    a->other = b;
    a->then = [](probe *p) { start_timer(static_cast<probe *>(p->other)->timer, 1); };
    start_timer(a->timer, 1);
    fw_advance(149);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@100"}));
    fw_advance(1);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@100", "b@150"}));
}

TEST_F(Timers, ItimerTicksEachPeriodInterleavedWithTimers) {
    static std::vector<std::string> *tr;
    tr = &trace;
    register_itimer(nullptr, [](void *) { tr->push_back("tick@" + std::to_string(fw_now_ms())); });
    probe *a = make("a", 100);
    start_itimer(40, 40);
    start_timer(a->timer, 1);
    fw_advance(130);
    EXPECT_EQ(trace, (std::vector<std::string>{"tick@40", "tick@80", "a@100", "tick@120"}));
    stop_itimer();
    fw_advance(1000);
    EXPECT_EQ(trace.size(), 4u);
    // Started again, it counts its first expiry from now.
    start_itimer(10, 40);
    fw_advance(60);
    EXPECT_EQ(trace.back(), "tick@1180");
    EXPECT_EQ(trace.size(), 6u);
}

TEST_F(Timers, ItimerCallbackMayStopTheItimer) {
    static int ticks;
    ticks = 0;
    register_itimer(&ticks, [](void *arg) {
        if (++*static_cast<int *>(arg) == 3) stop_itimer();
    });
    start_itimer(40, 40);
    fw_advance(1000);
    EXPECT_EQ(ticks, 3);
}

TEST_F(Timers, ReregisteringTheItimerReplacesItsCallback) {
    static int first, second;
    first = second = 0;
    register_itimer(nullptr, [](void *) { ++first; });
    start_itimer(40, 40);
    fw_advance(80);
    register_itimer(nullptr, [](void *) { ++second; });
    fw_advance(80);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
}

TEST_F(Timers, PollOnceRunsDueTimersAtTheCurrentTime) {
    probe *a = make("a", 0), *b = make("b", 10);
    start_timer(a->timer, 1);
    start_timer(b->timer, 1);
    EXPECT_EQ(fw_poll_once(0), 1);
    EXPECT_EQ(trace, (std::vector<std::string>{"a@0"}));
}

TEST_F(Timers, ZeroIntervalTimerRearmedForeverDoesNotHangAdvance) {
    probe *spin = make("spin", 0);
    spin->then = [](probe *p) {
        p->trace->clear();  // keep memory flat
        start_timer(p->timer, 1);
    };
    start_timer(spin->timer, 1);
    fw_advance(5);
    EXPECT_TRUE(env.logged("keeps firing"));
    EXPECT_EQ(fw_now_ms(), 5);
}

TEST_F(Timers, ResetForgetsArmedTimersAndTheItimer) {
    static int ticks;
    ticks = 0;
    probe *a = make("a", 100);
    start_timer(a->timer, 1);
    register_itimer(nullptr, [](void *) { ++ticks; });
    start_itimer(40, 40);
    fw_reset();
    fw_use_manual_clock(true);
    fw_advance(1000);
    start_itimer(40, 40);
    EXPECT_EQ(start_timer(a->timer, 1), -1) << "a handle from before the reset stays inert";
    fw_advance(1000);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(destroy_timer(a->timer), 0);
}

// Many timers whose callbacks restart, stop, re-time and destroy one another, checked against a
// plain model of one-shot timers: at every expiry the timer that fires is the earliest armed
// one (ties in arming order), at its own expiry time, and nothing due is left behind.
namespace model_check {

struct slot {
    fw_timer *timer = nullptr;
    int interval = 0;
    bool armed = false;  // in the model
    int64_t expiry = 0;
    uint64_t seq = 0;
};

constexpr int N = 24;
slot slots[N];
uint64_t seq;
uint32_t rng;
int fired;
std::vector<std::string> faults;

uint32_t next_random() {
    rng = rng * 1664525u + 1013904223u;
    return rng >> 8;
}

void arm(int i) {
    slots[i].armed = true;
    slots[i].expiry = fw_now_ms() + slots[i].interval;
    slots[i].seq = ++seq;
    start_timer(slots[i].timer, 1);
}

void fire_slot(void *arg);

void act_on_another() {
    int j = int(next_random() % N);
    switch (next_random() % 5) {
        case 0:
        case 1:
            arm(j);
            break;
        case 2:
            slots[j].armed = false;
            stop_timer(slots[j].timer);
            break;
        case 3:
            slots[j].interval = int(next_random() % 300);
            set_timer_interval(slots[j].timer, slots[j].interval);
            break;
        default:  // destroyed, and a fresh timer takes its place, stopped
            destroy_timer(slots[j].timer);
            slots[j].armed = false;
            slots[j].timer = create_timer(slots[j].interval, &slots[j], fire_slot);
            break;
    }
}

void fire_slot(void *arg) {
    int i = int(static_cast<slot *>(arg) - slots);
    int want = -1;
    for (int k = 0; k < N; ++k) {
        if (!slots[k].armed) continue;
        if (want < 0 || slots[k].expiry < slots[want].expiry ||
            (slots[k].expiry == slots[want].expiry && slots[k].seq < slots[want].seq))
            want = k;
    }
    if (want != i || slots[i].expiry != fw_now_ms())
        faults.push_back("timer " + std::to_string(i) + " fired at " + std::to_string(fw_now_ms()) +
                         ", expected " + std::to_string(want));
    slots[i].armed = false;
    ++fired;
    int actions = int(next_random() % 3);
    for (int a = 0; a < actions; ++a) act_on_another();
    if (next_random() % 4) arm(i);  // repeats, as the polling timers do
}

}  // namespace model_check

TEST_F(Timers, HeapKeepsExpiryOrderUnderReentrantCallbacks) {
    using namespace model_check;
    for (uint32_t seed : {1u, 7u, 1234u}) {
        SCOPED_TRACE(seed);
        rng = seed;
        seq = 0;
        fired = 0;
        faults.clear();
        for (int i = 0; i < N; ++i) {
            slots[i] = slot{};
            slots[i].interval = int(next_random() % 300);
            slots[i].timer = create_timer(slots[i].interval, &slots[i], fire_slot);
        }
        for (int i = 0; i < N; i += 2) arm(i);
        for (int step = 0; step < 300; ++step) {
            arm(int(next_random() % N));  // as descriptor callbacks do between expiries
            fw_advance(next_random() % 200);
        }
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_GT(fired, 500) << "the callbacks kept the timers busy";
        for (int k = 0; k < N; ++k) {
            EXPECT_FALSE(slots[k].armed && slots[k].expiry <= fw_now_ms())
                << "timer " << k << " due at " << slots[k].expiry << " never fired";
            destroy_timer(slots[k].timer);
        }
    }
}

TEST_F(Timers, SwitchingClocksKeepsTheTimeLeft) {
    probe *a = make("a", 500);
    fw_use_manual_clock(false);
    start_timer(a->timer, 1);
    fw_use_manual_clock(true);
    fw_advance(400);
    EXPECT_TRUE(trace.empty());
    fw_advance(100);
    EXPECT_EQ(trace.size(), 1u);
}

}  // namespace

namespace {

void quick(void *) {}

// Works for 2 ms of real time: the measure is the real clock's, also under the manual one.
void slow(void *) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    do {
        clock_gettime(CLOCK_MONOTONIC, &b);
    } while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < 2000000L);
}

}  // namespace

TEST(LongestCallback, NamesTheLongestCallbackAndItsTime) {
    test_env env;
    fw_reset_longest_callback();
    EXPECT_EQ(fw_longest_callback().fn, nullptr);
    fw_timer *a = create_timer(10, nullptr, quick);
    fw_timer *b = create_timer(20, nullptr, slow);
    fw_timer *c = create_timer(30, nullptr, quick);
    for (fw_timer *t : {a, b, c}) start_timer(t, 1);
    fw_advance(100);
    fw_callback_stat s = fw_longest_callback();
    EXPECT_EQ(s.fn, reinterpret_cast<const void *>(&slow));
    EXPECT_TRUE(s.timer);
    EXPECT_GE(s.duration_ns, 2000000);
    fw_reset_longest_callback();
    EXPECT_EQ(fw_longest_callback().duration_ns, 0);
}

// Timers served in one round of the real loop are each timed for their own callback: the quick
// one served right after the slow one is not charged the slow one's time.
TEST(LongestCallback, EachTimerOfARoundIsTimedForItself) {
    test_env env;
    fw_reset_longest_callback();
    fw_timer *first = create_timer(0, nullptr, slow);  // due at once
    fw_timer *second = create_timer(0, nullptr, quick);
    for (fw_timer *t : {first, second}) start_timer(t, 1);
    EXPECT_EQ(fw_poll_once(0), 2);
    fw_callback_stat s = fw_longest_callback();
    EXPECT_EQ(s.fn, reinterpret_cast<const void *>(&slow));
    EXPECT_GE(s.duration_ns, 2000000);
}
