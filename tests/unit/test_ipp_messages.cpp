// The agent's words on a line and the system notifications: events, login and logout,
// status keys, LEDs, relayed keys and DSP reopening.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_channel.h"
#include "app/startup.h"
#include "callback/ipp_messages.h"
#include "fake_driver.h"
#include "fxo/gpio.h"
#include "fxo/led.h"
#include "fxo/registry.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Feeds agent text to one channel, or a notice to the process as a whole, then checks what it left
// behind: emitted events, configuration keys, LED states, log text and requests on the fake
// driver. line() makes a channel under an id, say() passes text to that channel, and notify()
// passes a notice that names no channel. Effects pile up in the shared env and drv, so some loops
// clear logs or requests before acting. Loops that make a fresh channel per case drop it with
// lines.clear(), after which references from line() are dead.
class AgentWords : public ::testing::Test {
  protected:
    // The fixture's members are built before SetUp runs, so the fake driver already exists when
    // the GPIO device is opened.
    void SetUp() override { ASSERT_GE(gpio_init(), 0); }
    void TearDown() override { lines.clear(); }

    // The reference stays valid while further lines are added, because the vector holds pointers
    // and only those move when it grows.
    agent_test_channel &line(int id) {
        lines.push_back(std::make_unique<agent_test_channel>(id));
        return *lines.back();
    }
    // The line's DSP control device, opened on the fake driver.
    void open_dsp_of(agent_test_channel &t) {
        // For id 3 the path is "/dev/vpdspctl3". The descriptor goes into the channel itself,
        // where the code under test looks for it.
        t.ch->dsp.ctl_fd =
            dev_open(("/dev/vpdspctl" + std::to_string(t.ch->id)).c_str(), O_RDWR | O_NONBLOCK);
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_GE(t.ch->dsp.ctl_fd, 0);
    }
    // A line LED as channel creation makes it, in the blink mode of "LED_BLINKING".
    led *add_led(agent_test_channel &t, const char *mode) {
        // Both keys must be set before create_led, which picks the mode from them. Without
        // TELPORT, or with "1", the LED would come out in mode 0 whatever the blink setting.
        env.set_cfg("TELPORT", "8");
        env.set_cfg("LED_BLINKING", mode);
        t.ch->led = create_led(10 + t.ch->id);
        return t.ch->led;
    }
    // The text is copied into a writable, NUL-terminated buffer because the function takes a plain
    // char pointer, which a string literal or a const string cannot supply.
    void say(agent_test_channel &t, std::string text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipp_info(t.ch, buf.data());
    }
    void notify(std::string text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipin_info(buf.data());
    }
    // An absent key reads as "<unset>", so a test can tell it from a key that is present but
    // empty.
    std::string cfg(const char *key) {
        const char *v = getsyscfg(key);
        return v ? v : "<unset>";
    }
    // Requests recorded with a null argument are skipped: they carry no word to read.
    std::vector<uint32_t> dtmf_words(int id) const {
        std::vector<uint32_t> out;
        for (auto &r : drv.requests_for(id, VPDSP_GEN_DTMF))
            if (!r.null_arg) out.push_back(r.word());
        return out;
    }

    // Members are destroyed in reverse order, so the lines would go before the driver and the
    // environment; keep them declared last.
    test_env env;
    fake_driver drv;
    std::vector<std::unique_ptr<agent_test_channel>> lines;
};

TEST_F(AgentWords, KeywordsBecomeEventsWithTheRestOfTheLine) {
    struct Case {
        const char *line;
        const char *event;  // null: nothing emitted
        const char *data;
    };
    // The data is whatever follows the keyword, its separating blank included: "ci 5551234" gives
    // " 5551234". White space is cut only at the two ends of the line, so "\tPDIAL 0123 \r" still
    // gives " 0123".
    const Case cases[] = {
        {"dl", "IPPINFO_DL_TONE", ""},
        {"wt", "IPPINFO_WT_TONE", ""},
        {"bz", "IPPINFO_BZ_TONE", ""},
        {"rg", "IPPINFO_RG", ""},
        {"ss", "IPPINFO_SS", ""},
        {"hd", "IPPINFO_HD", ""},
        {"hu", "IPPINFO_HU", ""},
        {"ci 5551234", "IPPINFO_CI", " 5551234"},
        {"SCRI", "IPPINFO_SCRI", ""},
        {"callstate 3", "IPPINFO_CSTATE", " 3"},
        {"idle", "IPPINFO_IDLE", ""},
        {"FAIL", "IPPINFO_RSIP", ""},
        {"music on", "IPPINFO_MUSIC", " on"},
        {"CONNECTED", "IPPINFO_CNT", ""},
        {"dial 123", "IPPINFO_DIAL", " 123"},
        {"PDIAL 0123", "PDIAL", " 0123"},
        // Only the leading characters are compared; the first matching row wins.
        {"rgxyz", "IPPINFO_RG", "xyz"},
        {"hdial", "IPPINFO_HD", "ial"},
        {"FAILED", "IPPINFO_RSIP", "ED"},
        {"  dl \r", "IPPINFO_DL_TONE", ""},
        {"\tPDIAL 0123 \r", "PDIAL", " 0123"},
        // Case-sensitive, and a keyword must be complete.
        {"DL", nullptr, nullptr},
        {"Rg", nullptr, nullptr},
        {"PDIA", nullptr, nullptr},
        {"callstat", nullptr, nullptr},
        {"d", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"hello", nullptr, nullptr},
    };
    // One channel serves all the cases, so a word that left it in a changed state could also show
    // up in the cases after it.
    agent_test_channel &t = line(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        t.events.clear();
        say(t, c.line);
        // For a rejected word an empty list is the whole check; there is no first event to look at
        // below.
        if (!c.event) {
            EXPECT_TRUE(t.events.empty());
            continue;
        }
        // This has to stop the test on failure, since the lines below index the first event.
        ASSERT_EQ(t.events.size(), 1u);
        EXPECT_EQ(t.events[0].event, c.event);
        // A word with nothing after it hands over an empty string, not a null pointer.
        EXPECT_FALSE(t.events[0].null_data);
        EXPECT_EQ(t.events[0].data, c.data);
    }
}

TEST_F(AgentWords, CallEndingWordsClearTheDtmfQueueAndConnectedCountsACall) {
    struct Case {
        const char *line;
        bool clears;
        int countdown_change;
    };
    // Trailing text does not matter, so "CONNECTED 1" counts as a call, while the incomplete
    // "CONNECT" neither clears nor counts. "SVRD" is acted on elsewhere but must leave waiting
    // digits alone.
    const Case cases[] = {
        {"CONNECTED", true, -1}, {"CONNECTED 1", true, -1}, {"idle", true, 0},  {"ss", true, 0},
        {"dl", false, 0},        {"CONNECT", false, 0},     {"SVRD", false, 0},
    };
    agent_test_channel &t = line(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::strcpy(t.ch->dsp.dtmf_q, "5551234");
        // Marks the first queued digit as already handed to the DSP. That is why clearing
        // "5551234" leaves "5" and not an empty queue.
        t.ch->dsp.dtmf_pending = 1;
        t.ch->reload_countdown = 30;
        say(t, c.line);
        // The waiting digits go; the 5 the DSP is generating stays awaited.
        EXPECT_EQ(std::string(t.ch->dsp.dtmf_q), c.clears ? "5" : "5551234");
        // "CONNECTED" takes the countdown from 30 to 29; the other words leave it at 30.
        EXPECT_EQ(t.ch->reload_countdown, 30 + c.countdown_change);
    }
}

TEST_F(AgentWords, SvrdLogsInAndRsipLogsOut) {
    agent_test_channel &t = line(3);
    // Set by hand so that its return to 0 on "RSIP" is visible.
    t.ch->hw_test_done = 1;

    say(t, "SVRD");
    EXPECT_EQ(t.ch->login, 1);
    EXPECT_EQ(cfg("STATUS_LINE3"), "LOGIN");
    EXPECT_EQ(cfg("WD_TIMER"), "1000");

    // "FAIL" is a word of its own: it changes neither the login nor the keys.
    say(t, "FAIL");
    EXPECT_EQ(t.ch->login, 1);
    EXPECT_EQ(cfg("STATUS_LINE3"), "LOGIN");
    EXPECT_EQ(cfg("WD_TIMER"), "1000");

    // The word "RSIP" logs the line out without emitting an event, whereas "FAIL" emits
    // IPPINFO_RSIP without logging out. The single recorded event below tells the two apart.
    say(t, "RSIP");
    EXPECT_EQ(t.ch->login, 0);
    EXPECT_EQ(t.ch->hw_test_done, 0);
    EXPECT_EQ(cfg("STATUS_LINE3"), "LOGOUT");
    EXPECT_EQ(cfg("WD_TIMER"), "100");
    EXPECT_EQ(cfg("STATUS_LINE0"), "<unset>");
    EXPECT_EQ(t.names(), std::vector<std::string>{"IPPINFO_RSIP"});  // from "FAIL" only
}

TEST_F(AgentWords, LoginAndLogoutDriveTheLineLed) {
    struct Case {
        const char *mode;
        const char *after_svrd;
        int interval_svrd;
        const char *after_rsip;
    };
    // Mode 0 stays steady throughout, though its interval still goes to 1000 and back to 100. Mode
    // 1 always blinks, slowly when logged in and fast when logged out. Mode 2 is steady when
    // logged in and blinks when logged out, so login leaves its interval at the 100 it was created
    // with.
    const Case cases[] = {
        {"0", "LED NO BLINKING STATE", 1000, "LED NO BLINKING STATE"},
        {"1", "LED BLINKING STATE", 1000, "LED BLINKING STATE"},
        {"2", "LED NO BLINKING STATE", 100, "LED BLINKING STATE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        agent_test_channel &t = line(0);
        led *l = add_led(t, c.mode);
        ASSERT_NE(l, nullptr);

        say(t, "SVRD");
        EXPECT_STREQ(l->machine.state_name, c.after_svrd);
        EXPECT_EQ(l->interval, c.interval_svrd);
        if (std::strcmp(c.mode, "1") == 0) {
            // Registered: the slow blink, in step with the others from the SYNC.
            std::size_t before = drv.gpio_writes.size();
            // The login restarts the cycle, so the first slow tick is due exactly 1000 ms later:
            // nothing after 999, one write after one more. One write and not two, because only one
            // LED was made.
            fw_advance(999);
            EXPECT_EQ(drv.gpio_writes.size(), before);
            fw_advance(1);
            EXPECT_EQ(drv.gpio_writes.size(), before + 1);
        }

        say(t, "RSIP");
        EXPECT_STREQ(l->machine.state_name, c.after_rsip);
        EXPECT_EQ(l->interval, 100);
        // Mode 0 has no blink tick to wait for.
        if (std::strcmp(c.mode, "0") != 0) {
            std::size_t before = drv.gpio_writes.size();
            fw_advance(100);
            EXPECT_EQ(drv.gpio_writes.size(), before + 1);
        }
        lines.clear();
    }
}

TEST_F(AgentWords, RelayedKeyIsPlayedOnTheLineDuringACall) {
    agent_test_channel &t = line(1);
    open_dsp_of(t);
    say(t, "DTMF 5");
    say(t, "DTMF #");
    // The first digit is being sent; the second waits in the queue for its turn.
    EXPECT_EQ(dtmf_words(1), std::vector<uint32_t>{0x8105});
    // The digit being generated keeps its place at the head of the queue, so both keys are still
    // there although only one request went out.
    EXPECT_EQ(std::string(t.ch->dsp.dtmf_q), "5#");
    EXPECT_TRUE(t.events.empty());
    EXPECT_EQ(t.ch->agent_dtmf, 0);
    EXPECT_TRUE(env.logged("channel 1: DTMF 5"));
}

TEST_F(AgentWords, RelayedKeyIsPasswordInputWhileTheLineAsksForOne) {
    struct Case {
        char key;
        const char *event;
    };
    // Digits, star and pound have events; other characters are swallowed. ':' directly follows '9'
    // in ASCII and so tests the upper edge of the digit range, and '\x80' is negative where char
    // is signed.
    const Case cases[] = {
        {'5', "DTMFKeyPress"},  {'0', "DTMFKeyPress"}, {'9', "DTMFKeyPress"}, {'*', "StarKeyPress"},
        {'#', "PoundKeyPress"}, {'A', nullptr},        {'D', nullptr},        {':', nullptr},
        {'+', nullptr},         {'\x80', nullptr},
    };
    for (const Case &c : cases) {
        // Printed as a number because '\x80' is not a printable character.
        SCOPED_TRACE(int(c.key));
        agent_test_channel &t = line(0);
        open_dsp_of(t);
        t.ch->voip_auth = 1;
        // Cleared after the device is open, so that the requests examined below come from the
        // relayed key alone.
        drv.requests.clear();
        say(t, std::string("DTMF ") + c.key);

        // The switch to relayed keys happens even for a key that has no event, such as 'A'.
        EXPECT_EQ(t.ch->agent_dtmf, 1);
        EXPECT_TRUE(dtmf_words(0).empty());
        // Local key detection is switched off: the agent now delivers the keys.
        auto modes = drv.requests_for(0, VPDSP_DTMF_DETECT);
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ(modes[0].word(), 2u);
        if (c.event) {
            ASSERT_EQ(t.events.size(), 1u);
            EXPECT_EQ(t.events[0].event, c.event);
            EXPECT_EQ(t.events[0].data, std::string(1, c.key));
        } else {
            EXPECT_TRUE(t.events.empty());
        }
        lines.clear();
    }
}

TEST_F(AgentWords, PasswordKeysNeverReachTheLog) {
    struct Case {
        const char *name;
        int voip_auth;
        int keys_secret;  // set by entering "PSTN AUTH STATE" or "VOIP AUTH STATE"
    };
    // Either flag alone must be enough to mask the keys.
    const Case cases[] = {
        {"VoIP caller's password", 1, 0},
        {"PSTN password state", 0, 1},
        {"VoIP password state", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        agent_test_channel &t = line(2);
        open_dsp_of(t);
        t.ch->voip_auth = c.voip_auth;
        t.ch->keys_secret = c.keys_secret;
        env.logs.clear();
        say(t, "DTMF 7");
        say(t, "DTMF 3 ");
        EXPECT_EQ(env.count_logged("channel 2: DTMF *"), 2);
        // Nothing goes out on the line either: no call is connected while a password is keyed.
        EXPECT_TRUE(drv.requests_for(2, VPDSP_GEN_DTMF).empty());
        for (auto &r : env.logs) {
            std::string text = r.text;  // the temporary root's name may hold any digit
            // Each pass removes one occurrence of the root until none is left. Without this a root
            // containing a 7 or a 3 would fail the test though no key had leaked.
            for (std::size_t at; (at = text.find(env.root())) != std::string::npos;)
                text.erase(at, env.root().size());
            EXPECT_EQ(text.find_first_of("73"), std::string::npos) << r.text;
        }
        lines.clear();
    }
}

TEST_F(AgentWords, DtmfWithoutAKeyIsIgnored) {
    agent_test_channel &t = line(0);
    open_dsp_of(t);
    // Two auth settings with four texts make eight rounds on the same line. The events are not
    // cleared between them, so one stray event fails the later rounds too.
    for (int auth : {0, 1}) {
        t.ch->voip_auth = auth;
        for (const char *text : {"DTMF", "DTMF ", "DTMF\t\r", "  DTMF"}) {
            SCOPED_TRACE(text);
            drv.requests.clear();
            say(t, text);
            EXPECT_TRUE(drv.requests.empty());
            EXPECT_TRUE(t.events.empty());
            EXPECT_EQ(t.ch->agent_dtmf, 0);
        }
    }
}

TEST_F(AgentWords, NetdownAndUnplugTakeEveryConfiguredLineDown) {
    // Only the leading characters are compared, so trailing text and even "UNPLUGGED" take the
    // lines down.
    for (const char *word : {"UNPLUG", "NETDOWN", "NETDOWN eth0 lost", "UNPLUGGED"}) {
        SCOPED_TRACE(word);
        // Three configured lines means ids 0 to 2. Id 1 is left without a channel to show that the
        // gap is skipped and gets no status key.
        telport = 3;
        agent_test_channel &l0 = line(0);
        agent_test_channel &l2 = line(2);
        agent_test_channel &l5 = line(5);  // beyond the configured lines
        for (auto *t : {&l0, &l2, &l5}) t->ch->login = 1;
        led *l = add_led(l2, "1");
        // Brings the LED to its slow 1000 ms blink and WD_TIMER to 1000, so that the fall to 100
        // in both is caused by the notice.
        say(l2, "SVRD");
        env.unset_cfg("STATUS_LINE2");

        notify(word);
        EXPECT_EQ(cfg("WD_TIMER"), "100");
        EXPECT_EQ(cfg("STATUS_LINE0"), "DOWN");
        EXPECT_EQ(cfg("STATUS_LINE1"), "<unset>");  // no channel there
        EXPECT_EQ(cfg("STATUS_LINE2"), "DOWN");
        EXPECT_EQ(cfg("STATUS_LINE5"), "<unset>");
        for (auto *t : {&l0, &l2}) {
            ASSERT_EQ(t->events.size(), 1u);
            EXPECT_EQ(t->events[0].event, "UNPLUG");
            EXPECT_TRUE(t->events[0].null_data);
            EXPECT_EQ(t->ch->login, 0);
        }
        EXPECT_TRUE(l5.events.empty());
        EXPECT_EQ(l5.ch->login, 1);
        EXPECT_STREQ(l->machine.state_name, "LED BLINKING STATE");
        EXPECT_EQ(l->interval, 100);
        lines.clear();
        // The next word has to write these keys itself. WD_TIMER needs no removal, since the next
        // round's "SVRD" sets it to 1000 again.
        env.unset_cfg("STATUS_LINE0");
        env.unset_cfg("STATUS_LINE2");
    }
}

TEST_F(AgentWords, PlugOnlyTellsTheLines) {
    telport = 2;
    agent_test_channel &l0 = line(0);
    agent_test_channel &l1 = line(1);
    agent_test_channel &l2 = line(2);
    l1.ch->login = 1;
    // Unlike "UNPLUG", this leaves the login and the status keys as they are, but it sets WD_TIMER
    // to 100 all the same.
    notify("PLUG");
    EXPECT_EQ(cfg("WD_TIMER"), "100");
    EXPECT_EQ(l0.names(), std::vector<std::string>{"PLUG"});
    EXPECT_EQ(l1.names(), std::vector<std::string>{"PLUG"});
    EXPECT_TRUE(l0.events[0].null_data);
    EXPECT_TRUE(l2.events.empty());
    EXPECT_EQ(l1.ch->login, 1);  // logged in again only by the agent's next "SVRD"
    EXPECT_EQ(cfg("STATUS_LINE0"), "<unset>");
}

TEST_F(AgentWords, DspStartNoticesReopenTheirGroupOnly) {
    struct Case {
        const char *line;
        bool group1, group2;
    };
    // These notices must match in full: one trailing blank is enough for "DSP1START " to reopen
    // nothing, where "UNPLUGGED" still counts as "UNPLUG".
    const Case cases[] = {
        {"DSP1START", true, false},    {"DSP2START", false, true},   {"DSP1START ", false, false},
        {"DSP1STARTED", false, false}, {" DSP2START", false, false}, {"dsp1start", false, false},
        {"DSP3START", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        agent_test_channel &l0 = line(0);
        agent_test_channel &l4 = line(4);
        notify(c.line);
        EXPECT_EQ(l0.ch->dsp.ctl_fd >= 0, c.group1);
        EXPECT_EQ(l4.ch->dsp.ctl_fd >= 0, c.group2);
        EXPECT_EQ(drv.is_open("/dev/vpdspctl0"), c.group1);
        EXPECT_EQ(drv.is_open("/dev/vpdspctl4"), c.group2);
        // The notice is logged even when it reopens nothing.
        EXPECT_TRUE(env.logged(c.line));
        lines.clear();
    }
}

TEST_F(AgentWords, NotificationsAreNotTrimmed) {
    telport = 1;
    agent_test_channel &t = line(0);
    for (const char *text : {" UNPLUG", "\tPLUG", "unplug", ""}) notify(text);
    EXPECT_TRUE(t.events.empty());
    // Any accepted plug or unplug notice would have set this key, so its absence shows that none
    // of the texts was acted on.
    EXPECT_EQ(cfg("WD_TIMER"), "<unset>");
}

}  // namespace
