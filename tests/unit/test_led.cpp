#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_end.h"
#include "audio/audio_play.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/led.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

class LedTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_GE(gpio_init(), 0); }

    void configure(const char *telport, const char *blinking) {
        if (telport) env.set_cfg("TELPORT", telport);
        if (blinking) env.set_cfg("LED_BLINKING", blinking);
    }
    // Registers the line, then creates its two LEDs, in channel creation's order: each new
    // LED's "SYNC" already reaches the LEDs of its own line made before it.
    void add_line(int line, int led_gpio, int p_led_gpio) {
        ch[line] = fxo_channel{};
        ch[line].id = line;
        register_channel(line, &ch[line]);
        ch[line].led = create_led(led_gpio);
        ch[line].p_led = create_led(p_led_gpio);
        ASSERT_NE(ch[line].led, nullptr);
        ASSERT_NE(ch[line].p_led, nullptr);
    }
    // What each LED was driven to at each step of step_ms: 'L' lit, 'D' dark, '.' nothing.
    std::map<int, std::string> timeline(int steps, int step_ms) {
        std::map<int, std::string> out;
        for (int i = 0; i < steps; ++i) {
            std::size_t before = driver.gpio_writes.size();
            fw_advance(step_ms);
            for (auto &[gpio, s] : out) s += '.';
            for (std::size_t w = before; w < driver.gpio_writes.size(); ++w) {
                auto [gpio, level] = driver.gpio_writes[w];
                std::string &s = out[int(gpio)];
                s.resize(std::size_t(i + 1), '.');
                s[std::size_t(i)] = level == 0 ? 'L' : 'D';
            }
        }
        for (auto &[gpio, s] : out) s.resize(std::size_t(steps), '.');
        return out;
    }
    std::string writes_since(std::size_t from, int gpio) const {
        std::string s;
        for (std::size_t w = from; w < driver.gpio_writes.size(); ++w) {
            if (int(driver.gpio_writes[w].first) == gpio)
                s += driver.gpio_writes[w].second == 0 ? 'L' : 'D';
        }
        return s;
    }
    int emit(led *l, const char *event) { return ata_emit_event(&l->machine, event, nullptr); }

    test_env env;
    fake_driver driver;
    fxo_channel ch[8];
};

TEST_F(LedTest, CreationChoosesTheModeFromLinesAndBlinkSetting) {
    struct {
        const char *telport;  // null: absent
        const char *blinking;
        int mode;
    } cases[] = {
        {nullptr, "1", 0},  // no TELPORT: a single-line board
        {"1", "1", 0},     {"1", "2", 0},     {"4", "1", 1}, {"0x4", "1", 1}, {"8", "2", 2},
        {"4", "3", 0},     {"4", nullptr, 0}, {"4", "", 0},  {"2", " 1", 0},
    };
    int gpio = 20;
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.telport ? c.telport : "-") + "/" +
                     (c.blinking ? c.blinking : "-"));
        env.unset_cfg("TELPORT");
        env.unset_cfg("LED_BLINKING");
        configure(c.telport, c.blinking);
        std::size_t before = driver.gpio_writes.size();
        led *l = create_led(++gpio);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->gpio, gpio);
        EXPECT_EQ(l->mode, c.mode);
        EXPECT_EQ(l->interval, 100);
        EXPECT_STREQ(l->machine.timeout_event, "OnTimedOut");
        if (c.mode) {
            EXPECT_STREQ(l->machine.state_name, "LED BLINKING STATE");
            EXPECT_EQ(l->machine.table, led_blinking_state);
            EXPECT_EQ(writes_since(before, gpio), "");
        } else {
            EXPECT_STREQ(l->machine.state_name, "LED NO BLINKING STATE");
            EXPECT_EQ(l->machine.table, led_no_blinking_state);
            EXPECT_EQ(writes_since(before, gpio), "D");  // starts dark
        }
    }
}

TEST_F(LedTest, BlinksAtItsIntervalAndSyncRestartsDarkForTwoIntervals) {
    configure("4", "1");
    add_line(0, 10, 11);
    // Channel creation's "HookDown" then puts both LEDs in step.
    emit(ch[0].led, "HookDown");
    EXPECT_EQ(timeline(6, 100), (std::map<int, std::string>{{10, "DLDLDL"}, {11, "DLDLDL"}}));

    // Half way through an interval a broadcast restarts the cycle: dark now, for two intervals.
    fw_advance(50);
    std::size_t before = driver.gpio_writes.size();
    emit_event_to_all_leds("SYNC", nullptr);
    EXPECT_EQ(writes_since(before, 10), "D");
    EXPECT_EQ(timeline(5, 50), (std::map<int, std::string>{{10, ".D.L."}, {11, ".D.L."}}));

    // A registered line blinks slowly.
    ch[0].led->interval = 1000;
    emit(ch[0].led, "SYNC");
    auto slow = timeline(40, 100);
    EXPECT_EQ(slow[10], ".........D.........L.........D.........L");
    std::string fast;
    for (int i = 0; i < 20; ++i) fast += "DL";
    EXPECT_EQ(slow[11], fast);  // the second LED keeps its own interval
}

// Lines made by channel creation one after the other: each release at creation ("HookDown" to
// both LEDs of the new line) sends "SYNC" to every LED made so far, so all of them, the last
// line's second LED too, blink in step from the first interval.
TEST_F(LedTest, FreshLinesBlinkInStepFromTheReleaseAtCreation) {
    configure("8", "1");
    audio_dev_init();
    const int gpios[2][2] = {{10, 11}, {12, 13}};
    // The agent listens: the "hu" of the release is sent, so no failed send re-syncs the LEDs.
    agent_end agents[2] = {{env.root(), 0}, {env.root(), 1}};
    for (int line = 0; line < 2; ++line) {
        std::string n = std::to_string(line + 1);
        env.set_cfg("O_L" + n + "_LED", std::to_string(gpios[line][0]));
        env.set_cfg("O_L" + n + "_P_LED", std::to_string(gpios[line][1]));
        fxo_channel *made = fxo_create(line);
        ASSERT_NE(made, nullptr) << line;
        enter_idle(made);
        EXPECT_EQ(agents[line].take(), std::vector<std::string>{"hu"});
    }
    auto fresh = timeline(6, 100);
    for (int gpio : {10, 11, 12, 13}) EXPECT_EQ(fresh[gpio], "DLDLDL") << gpio;
}

TEST_F(LedTest, HookUpLightsSteadilyAndHookDownReturnsToBlinkingInStep) {
    configure("8", "1");
    add_line(0, 10, 11);
    add_line(1, 12, 13);
    emit(ch[1].led, "HookDown");
    timeline(3, 100);

    std::size_t before = driver.gpio_writes.size();
    EXPECT_EQ(emit(ch[0].led, "HookUp"), 0);
    EXPECT_EQ(emit(ch[0].p_led, "HOOKUP"), 0);
    EXPECT_EQ(writes_since(before, 10), "L");
    EXPECT_STREQ(ch[0].led->machine.state_name, "LED ON STATE");
    for (const char *ignored : {"HookUp", "SYNC", "OnTimedOut"})
        EXPECT_EQ(emit(ch[0].led, ignored), -1) << ignored;

    // Line 1 keeps blinking; the lit LEDs of line 0 see nothing, not even the broadcast.
    auto during = timeline(4, 100);
    EXPECT_EQ(during[12], "LDLD");
    EXPECT_EQ(during.count(10), 0u);
    emit_event_to_all_leds("SYNC", nullptr);
    EXPECT_STREQ(ch[0].led->machine.state_name, "LED ON STATE");

    fw_advance(30);
    before = driver.gpio_writes.size();
    EXPECT_EQ(emit(ch[0].led, "HookDown"), 0);
    EXPECT_EQ(emit(ch[0].p_led, "HookDown"), 0);
    EXPECT_STREQ(ch[0].led->machine.state_name, "LED BLINKING STATE");
    EXPECT_EQ(writes_since(before, 10).back(), 'D');
    // Every LED, the other line's too, now changes at the same moments.
    auto after = timeline(6, 100);
    for (int gpio : {10, 11, 12, 13}) EXPECT_EQ(after[gpio], "DLDLDL") << gpio;
}

// What a "NETDOWN" does to the LEDs of every line, in one callback of the loop: each line asks
// for the broadcast, which goes out once at the end of the turn, and a LED already dark is not
// written again. Afterwards every LED blinks in step as before.
TEST_F(LedTest, AStormOfSyncsInOneTurnWritesEachLedAtMostOnce) {
    configure("8", "1");
    for (int line = 0; line < 4; ++line) add_line(line, 10 + 2 * line, 11 + 2 * line);
    emit(ch[0].led, "HookDown");
    for (int line = 0; line < 4; ++line) ch[line].led->interval = 1000;  // registered
    emit(ch[0].led, "SYNC");
    fw_advance(250);  // the second LEDs lit, the line LEDs dark
    struct storm {
        fxo_channel *lines;
        int syncs = 0;
    } st{ch};
    fw_timer *turn = create_timer(0, &st, [](void *arg) {
        auto *s = static_cast<storm *>(arg);
        for (int line = 0; line < 4; ++line) {
            led_show_unregistered(s->lines[line].led);
            s->syncs += 1;
        }
    });
    std::size_t before = driver.gpio_writes.size();
    start_timer(turn, 1);
    fw_advance(0);
    ASSERT_EQ(st.syncs, 4);
    for (int line = 0; line < 4; ++line) {
        SCOPED_TRACE(line);
        EXPECT_EQ(writes_since(before, 10 + 2 * line), "") << "already dark";
        EXPECT_EQ(writes_since(before, 11 + 2 * line), "D");
        EXPECT_EQ(ch[line].led->interval, 100);
    }
    EXPECT_EQ(driver.gpio_writes.size() - before, 4u);
    auto after = timeline(6, 100);
    for (int gpio = 10; gpio < 18; ++gpio) EXPECT_EQ(after[gpio], "DLDLDL") << gpio;
    destroy_timer(turn);

    // A seizure and release within one turn: the board sees only the level the turn ends with.
    fw_timer *brief = create_timer(0, &st, [](void *arg) {
        led *l = static_cast<storm *>(arg)->lines[1].led;
        ata_emit_event(&l->machine, "HookUp", nullptr);
        ata_emit_event(&l->machine, "HookDown", nullptr);
    });
    before = driver.gpio_writes.size();
    start_timer(brief, 1);
    fw_advance(0);
    EXPECT_EQ(writes_since(before, 12), "D") << "lit at the end of the timeline";
    destroy_timer(brief);
}

// The board keeps the level last written: an event that sets the same level again sends
// nothing, while the blink's own ticks always write their phase.
TEST_F(LedTest, ALevelTheBoardAlreadyHasIsNotWrittenAgain) {
    configure("4", "1");
    add_line(0, 10, 11);
    emit(ch[0].led, "HookDown");
    std::size_t before = driver.gpio_writes.size();
    emit(ch[0].led, "SYNC");
    emit_event_to_all_leds("SYNC", nullptr);
    EXPECT_EQ(writes_since(before, 10), "") << "dark already";
    EXPECT_EQ(emit(ch[0].led, "HookUp"), 0);
    EXPECT_EQ(emit(ch[0].led, "HookDown"), 0);
    EXPECT_EQ(writes_since(before, 10), "LD");
    EXPECT_EQ(timeline(3, 100)[10], "DLD") << "ticks write each phase";

    // A write the board refused is not taken as its level: the next event writes again.
    configure("4", "0");
    led *steady = create_led(30);
    before = driver.gpio_writes.size();
    driver.fail_next(EIO, GPIO_REQ_WRITE);
    emit(steady, "HookUp");
    emit(steady, "HookUp");
    emit(steady, "HookUp");
    EXPECT_EQ(writes_since(before, 30), "L");
}

// A tick the loop served late re-arms from its expiry: the LED stays on the grid of the others.
TEST_F(LedTest, ALateTickKeepsTheBlinkOnItsGrid) {
    configure("4", "1");
    add_line(0, 10, 11);
    emit(ch[0].led, "HookDown");
    fw_advance(100);  // both tick
    fw_advance(30);
    emit(ch[0].led, "OnTimedOut");  // the tick of 100, served 30 ms late
    EXPECT_EQ(fw_timer_remaining_ms(ch[0].led->machine.timer), 70);
    EXPECT_EQ(fw_timer_remaining_ms(ch[0].p_led->machine.timer), 70);
}

// A new interval set between ticks (no re-sync) is taken up at the next tick: that tick comes
// at the old interval, the ones after it at the new one, each from the expiry before it.
TEST_F(LedTest, AnIntervalChangedBetweenTicksCountsFromTheNextTick) {
    configure("4", "1");
    add_line(0, 10, 11);
    emit(ch[0].led, "HookDown");
    fw_advance(100);
    ch[0].led->interval = 300;
    auto t = timeline(10, 100);
    EXPECT_EQ(t[10], "L..D..L..D");
    EXPECT_EQ(t[11], "LDLDLDLDLD");  // the other LED keeps its own
    ch[0].led->interval = 100;
    EXPECT_EQ(timeline(5, 100)[10], "..LDL");
}

TEST_F(LedTest, WithoutBlinkingOnlyHookEventsCount) {
    configure("4", "0");
    add_line(0, 10, 11);
    led *l = ch[0].led;
    std::size_t before = driver.gpio_writes.size();
    EXPECT_EQ(emit(l, "SYNC"), -1);
    EXPECT_EQ(emit(l, "OnTimedOut"), -1);
    fw_advance(5000);
    EXPECT_EQ(writes_since(before, 10), "");

    EXPECT_EQ(emit(l, "HookUp"), 0);  // the row is spelt "HookUP"
    EXPECT_EQ(emit(l, "HookDown"), 0);
    EXPECT_EQ(emit(l, "HookUp"), 0);
    EXPECT_EQ(writes_since(before, 10), "LDL");
    EXPECT_STREQ(l->machine.state_name, "LED NO BLINKING STATE");
}

TEST_F(LedTest, StartAndStopBlinkingByHand) {
    configure("4", "0");
    add_line(0, 10, 11);
    make_led_blinking(nullptr, 100);
    stop_led_blinking(nullptr);

    led *l = ch[0].led;
    make_led_blinking(l, 250);
    EXPECT_EQ(l->interval, 250);
    EXPECT_EQ(timeline(4, 250)[10], "LDLD");
    fw_advance(250);  // lit again
    std::size_t before = driver.gpio_writes.size();
    stop_led_blinking(l);
    EXPECT_STREQ(l->machine.state_name, "LED NO BLINKING STATE");
    fw_advance(2000);
    EXPECT_EQ(writes_since(before, 10), "");  // keeps the level it had
}

// Start-up makes the lines one after the other, each some milliseconds after the last, then the
// GPIO monitor. However their timers started, the lines' loop polls (each 200 ms), the monitor
// (500 ms) and the blinking LEDs (100 ms) then wake the loop together: every wake-up falls in
// one phase, at most ten a second, and each timer keeps its own period.
class SharedWakeUps : public LedTest {
  protected:
    void check(bool leds_tick) {
        audio_dev_init();
        std::vector<std::unique_ptr<agent_end>> agents;
        fxo_channel *lines[8] = {};
        for (int line = 0; line < 8; ++line) {
            std::string n = std::to_string(line + 1);
            env.set_cfg("O_L" + n + "_LED", std::to_string(10 + 2 * line));
            env.set_cfg("O_L" + n + "_P_LED", std::to_string(11 + 2 * line));
            agents.push_back(std::make_unique<agent_end>(env.root(), line));
            lines[line] = fxo_create(line);
            ASSERT_NE(lines[line], nullptr) << line;
            enter_idle(lines[line]);
            ASSERT_NE(lines[line]->loop_detector, nullptr) << line;
            fw_advance(37);
        }
        fw_advance(13);
        ASSERT_EQ(gpio_monitor_create(), 0);
        fw_advance(20000);  // the creation's one-off timers (the echo filter's 15 s) are over

        // Each millisecond: whether anything woke the loop, and which timers just re-armed
        // (a timer that fired at this instant has its whole period left).
        std::vector<int> wakes, led_ticks, monitor_reads;
        std::vector<int> polls[8];
        for (int ms = 1; ms <= 2000; ++ms) {
            if (fw_advance(1) == 0) continue;
            wakes.push_back(ms);
            if (fw_timer_remaining_ms(lines[0]->p_led->machine.timer) == 100)
                led_ticks.push_back(ms);
            if (fw_timer_remaining_ms(gpio_m) == 500) monitor_reads.push_back(ms);
            for (int line = 0; line < 8; ++line)
                if (fw_timer_remaining_ms(lines[line]->loop_detector->poll_timer) == 200)
                    polls[line].push_back(ms);
        }
        ASSERT_FALSE(wakes.empty());
        EXPECT_LE(wakes.size(), 20u);
        for (int w : wakes) EXPECT_EQ((w - wakes[0]) % 100, 0) << "a wake-up at " << w;
        if (leds_tick) {
            EXPECT_EQ(led_ticks, wakes);  // nothing wakes the loop on its own
        }
        auto spaced = [](const std::vector<int> &at, int period, std::size_t count) {
            if (at.size() != count) return false;
            for (std::size_t i = 1; i < at.size(); ++i)
                if (at[i] - at[i - 1] != period) return false;
            return true;
        };
        EXPECT_TRUE(spaced(monitor_reads, 500, 4));
        for (int line = 0; line < 8; ++line) EXPECT_TRUE(spaced(polls[line], 200, 10)) << line;
    }
};

TEST_F(SharedWakeUps, WithBlinkingLeds) {
    configure("8", "1");
    check(true);
}

TEST_F(SharedWakeUps, WithoutBlinking) {
    configure("8", nullptr);
    check(false);
}

}  // namespace
