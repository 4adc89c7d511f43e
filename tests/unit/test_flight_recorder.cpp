// The flight recorder: a fixed ring per line in order, state changes without re-entries, texts
// cut to fit, the DSP requests kept and their values in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag_events.h"
#include "diag/flight_recorder.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Gives the callee room for a full ring, then shrinks the vector to the number of entries it
// reports, so a line with nothing recorded yields an empty vector.
std::vector<rec_entry> history(int line) {
    std::vector<rec_entry> out(REC_ENTRIES);
    out.resize(rec_history(line, out.data(), out.size()));
    return out;
}

class FlightRecorder : public ::testing::Test {
  protected:
    // The framework builds a new fixture for each test, so counts start from zero and the tests
    // can assert exact totals.
    test_env env;  // the manual clock, and every ring empty
};

TEST_F(FlightRecorder, RingKeepsTheLastEntriesOfEachLineInOrderWithTheirTimes) {
    for (int i = 0; i < 300; ++i) {
        // The two texts are stored joined by a space: "key" and "44" become "key 44".
        rec_note(2, rec_kind::report, "key", std::to_string(i).c_str());
        // The clock moves after each note, so note i is stamped i ms after the first. Notes 44 to
        // 299 remain, which makes the first and last stamps 299 - 44 = 255 ms apart.
        fw_advance(1);
    }
    rec_note(3, rec_kind::agent_in, "SVRD");
    auto h = history(2);
    ASSERT_EQ(h.size(), REC_ENTRIES);
    // The count covers all notes ever made on the line, including overwritten ones, so it exceeds
    // the size of the history.
    EXPECT_EQ(rec_count(2), 300u);
    // The 44 oldest were overwritten; the rest come oldest first, a millisecond apart.
    EXPECT_STREQ(h.front().text, "key 44");
    EXPECT_STREQ(h.back().text, "key 299");
    EXPECT_EQ(h.back().ms - h.front().ms, 255);
    ASSERT_EQ(history(3).size(), 1u);
    EXPECT_STREQ(history(3)[0].text, "SVRD");
    EXPECT_TRUE(history(0).empty());
    // Lines out of range are not recorded and have nothing.
    rec_note(8, rec_kind::report, "ring start");
    rec_note(-1, rec_kind::report, "ring start");
    EXPECT_TRUE(history(8).empty());
    EXPECT_EQ(rec_count(8), 0u);
}

TEST_F(FlightRecorder, StateChangesOnlyWhenTheStateChanges) {
    static const char idle[] = "FXO IDLE STATE", dial[] = "FXO DIAL STATE";
    // A line's first state has no predecessor; the null from still counts as a change and takes an
    // entry.
    rec_state(1, nullptr, idle, nullptr);
    rec_state(1, idle, dial, "PSTNIncoming");
    rec_state(1, dial, dial, "DTMFKeyPress");  // a key collected: the same state again
    auto h = history(1);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].kind, rec_kind::state);
    EXPECT_STREQ(h[1].from, idle);
    EXPECT_STREQ(h[1].to, dial);
    EXPECT_STREQ(h[1].text, "PSTNIncoming");
    EXPECT_STREQ(rec_current_state(1), dial);
    EXPECT_EQ(rec_current_state(0), nullptr);
}

TEST_F(FlightRecorder, LongTextsAreCutToTheEntry) {
    std::string name(100, 'N');
    diag_caller_id(0, "5551234", name.c_str());
    auto h = history(0);
    ASSERT_EQ(h.size(), 1u);
    std::string text = h[0].text;
    // The full text would be 10 + 7 + 1 + 100 = 118 characters; the cut leaves one place of the
    // entry for the terminator.
    EXPECT_EQ(text.size(), REC_TEXT - 1);
    EXPECT_EQ(text.rfind("caller ID 5551234 NNN", 0), 0u) << text;
}

TEST_F(FlightRecorder, RequestsThatMatterAreKeptWithTheirArgument) {
    // The recorder keeps these eight bytes as two 32-bit values. In little-endian order the words
    // 0, 0x10 give 0x100000, and 0x10, 0 give 0x10.
    uint16_t relay[4] = {0, 0x10, 0x10, 0};
    rec_request(0, uint32_t(VPDSP_GPIO_WRITE), relay, sizeof relay, 0);
    uint32_t gain = 5;
    rec_request(0, uint32_t(VPDSP_SET_GAIN), &gain, 4, 0);    // not kept
    // The size says four bytes although the pointer is null, so the recorder must test the pointer
    // before reading.
    rec_request(0, uint32_t(VPDSP_GEN_DTMF), nullptr, 4, 0);  // the generator's reset: nothing
    uint32_t dtmf = 0x8105;
    // A negative result does not drop the request: it is kept with its value and marked failed.
    rec_request(0, uint32_t(VPDSP_GEN_DTMF), &dtmf, 4, -1);
    auto h = history(0);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].code, uint32_t(VPDSP_GPIO_WRITE));
    EXPECT_EQ(h[0].value, 0x100000u);
    EXPECT_EQ(h[0].value2, 0x10u);
    EXPECT_FALSE(h[0].failed);
    EXPECT_EQ(h[1].value, 0x8105u);
    EXPECT_TRUE(h[1].failed);
}

TEST_F(FlightRecorder, RequestValuesInWords) {
    struct row {
        unsigned long code;
        // Both relay rows share the same value, so only value2 tells closed from open.
        uint32_t value, value2;
        const char *text;  // null: not a request the recorder keeps
    };
    const row rows[] = {
        {VPDSP_GPIO_WRITE, 0x100000, 0x10, "hook relay closed (off hook)"},
        {VPDSP_GPIO_WRITE, 0x100000, 0x00, "hook relay open (on hook)"},
        {VPDSP_GEN_DTMF, 0x8105, 0, "dial 5"},
        {VPDSP_GEN_DTMF, 0x810a, 0, "dial *"},
        {VPDSP_GEN_DTMF, 0x810b, 0, "dial 0"},
        {VPDSP_GEN_DTMF, 0x810c, 0, "dial #"},
        {VPDSP_GEN_TONE, 0x80000000u, 0, "tone off"},
        {VPDSP_GEN_TONE, 0, 0, "tone stop"},
        {VPDSP_GEN_TONE, 2, 0, "waiting tone"},
        {VPDSP_GEN_TONE, 0x80808006u, 0, "password tone"},
        {VPDSP_GEN_TONE, 0x80000003u, 0, "tone 3"},
        {VPDSP_DTMF_DETECT, 2, 0, "key detection reset"},
        {VPDSP_DTMF_DETECT, 0, 0, "key detection off"},
        {VPDSP_DTMF_DETECT, 7, 0, "key detection on (mode 7)"},
        {VPDSP_TONE_DETECT, 1, 0, "tone detection on"},
        {VPDSP_TONE_DETECT, 0, 0, "tone detection off"},
        {VPDSP_CID_RX, 0x0d000001, 0, "caller-ID receiver on"},
        {VPDSP_CID_RX, 0x0d000000, 0, "caller-ID receiver off"},
        {VPDSP_PLAY_MODE, PLAY_MODE_START, 0, "play start"},
        {VPDSP_PLAY_MODE, PLAY_MODE_STOP, 0, "play stop"},
        {VPDSP_SET_EC, 32, 0, "echo canceller 32"},
        {VPDSP_SET_GAIN, 1, 0, nullptr},
        {VPDSP_GPIO_READ, 1, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "not kept");
        char buf[64];
        const char *got = rec_request_text(uint32_t(r.code), r.value, r.value2, buf, sizeof buf);
        // The two functions must agree: a code that is not kept has no text, and a kept one has.
        EXPECT_EQ(rec_request_kept(uint32_t(r.code)), r.text != nullptr);
        // A null text needs its own branch, since there the returned pointer itself is checked,
        // not a string.
        if (r.text)
            EXPECT_STREQ(got, r.text);
        else
            EXPECT_EQ(got, nullptr);
    }
}

}  // namespace
