// Caller-ID reception: piece assembly per line, the SDMF and MDMF parsers and their bounds, the
// receiver reset after a message and the clean-up of an unfinished one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cid/cid_receive.h"
#include "diag/call_log.h"
#include "fake_driver.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the characters of the text and nothing else: no length byte and no terminator. The
// callers write the length bytes themselves.
void add_text(bytes &m, const std::string &t) {
    for (char c : t) m.push_back(uint8_t(c));
}

// Appends the byte that brings the sum of the whole message to 0 modulo 256. For {0x04, 3, '1',
// '2', '3'} the sum is 7 + 150 = 157, so the byte is 256 - 157 = 99. It must be the last step,
// because a later change to a byte breaks the sum; some tests do that on purpose. A non-zero
// off_by gives a wrong checksum.
bytes with_checksum(bytes m, int off_by = 0) {
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    m.push_back(uint8_t(-int(sum) + off_by));
    return m;
}

// SDMF has one length byte for date and number together and nothing between them, so the split
// depends on the date being 8 characters. A date of another length moves the start of the number.
bytes sdmf(const std::string &date, const std::string &number) {
    bytes m = {0x04, uint8_t(date.size() + number.size())};
    add_text(m, date);
    add_text(m, number);
    return with_checksum(m);
}

struct param {
    uint8_t type;
    std::string data;
};

// Each parameter is a type byte, a length byte and its data. The total is filled in after the
// loop, when the size is known, and leaves out the two header bytes. One parameter with 7 digits
// gives 2 + 7 = 9, and a message of 12 bytes with its checksum.
bytes mdmf(const std::vector<param> &params) {
    bytes m = {0x80, 0};
    for (auto &p : params) {
        m.push_back(p.type);
        m.push_back(uint8_t(p.data.size()));
        add_text(m, p.data);
    }
    m[1] = uint8_t(m.size() - 2);
    return with_checksum(m);
}

// Copies the message into a zeroed 256-byte buffer, because a parser may write to what it is
// given: a refused message is zeroed in place. The caller's vector stays as it was and can be
// parsed again. An empty message skips the copy and goes in with length 0.
int parse(bytes m, cid_info *info) {
    uint8_t buf[256] = {};
    if (!m.empty()) std::memcpy(buf, m.data(), std::min<std::size_t>(m.size(), 256));
    return vpCidParse(buf, int(m.size()), info);
}

TEST(CidParse, SdmfAndMdmfFillTheirFields) {
    cid_info info;
    test_env env;
    EXPECT_EQ(parse(sdmf("01020304", "5551234567"), &info), 1);
    EXPECT_STREQ(info.date_time, "01020304");
    EXPECT_STREQ(info.number, "5551234567");
    EXPECT_STREQ(info.name, "");
    // The logged length is the whole message: 8 date and 10 number characters make 18, and type,
    // length and checksum bytes bring it to 21.
    EXPECT_TRUE(env.logged("strling len is 21"));

    bytes bad = sdmf("01020304", "5551234567");
    // Only the checksum byte changes, so the length still agrees and nothing but the sum is wrong.
    bad.back() = uint8_t(bad.back() + 1);
    EXPECT_EQ(parse(bad, &info), 1);  // delivered all the same
    EXPECT_TRUE(env.logged(" bad checksum \n"));

    EXPECT_EQ(
        parse(
            mdmf(
                {{0x01, "01020304"}, {0x02, "5551234567"}, {0x08, "O"}, {0x07, "ALICE EXAMPLE 1"}}),
            &info),
        1);
    EXPECT_STREQ(info.date_time, "01020304");
    EXPECT_STREQ(info.number, "5551234567");
    EXPECT_STREQ(info.name, "ALICE EXAMPLE 1");
    EXPECT_EQ(env.count_logged("unknown \n"), 1);
    EXPECT_TRUE(env.logged("num:5551234567 name:ALICE EXAMPLE 1 data:01020304"));

    // A second number overwrites the first from its start.
    EXPECT_EQ(parse(mdmf({{0x02, "123456"}, {0x02, "99"}}), &info), 1);
    // The two bytes of "99" replace "12" and no terminator follows them, so "3456" from the first
    // parameter stays in the field.
    EXPECT_STREQ(info.number, "993456");
}

TEST(CidParse, RefusedMessagesAndBounds) {
    test_env env;
    cid_info info;
    struct refuse_case {
        const char *name;
        bytes message;
        const char *logged;
    };
    bytes long_byte = sdmf("01020304", "555");
    // The length byte goes from 8 + 3 = 11 to 12 while the message keeps its size. The checksum is
    // off by one as well, but the length is what gets the message refused.
    long_byte[1] = uint8_t(long_byte[1] + 1);
    const refuse_case cases[] = {
        {"other type", {0x05, 1, 0, 0}, nullptr},
        {"length byte off", long_byte, "bad length\n"},
        {"sdmf without its date", with_checksum({0x04, 3, '1', '2', '3'}), "bad length\n"},
        {"nothing", {}, nullptr},
        {"type only", {0x80}, "bad length\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases log the same text, so the log is emptied first; otherwise a record from an
        // earlier case could satisfy a later one.
        env.logs.clear();
        EXPECT_EQ(parse(c.message, &info), -1);
        if (c.logged) {
            EXPECT_TRUE(env.logged(c.logged));
        }
    }
    // The length byte agrees with the 5 bytes given, 2 + 2 + 1, but two bytes cannot hold the
    // 8-character date. The parser is called directly here so that the test can look at the buffer
    // afterwards, which parse() keeps to itself.
    uint8_t msg[256] = {0x04, 2, 1, 2, 0};
    EXPECT_EQ(sdmf_parser(msg, 5, &info), -1);
    EXPECT_EQ(msg[0], 0);  // a refused message is zeroed
    uint8_t m2[256] = {0x04};
    EXPECT_EQ(mdmf_parser(m2, 3, &info), -1);
    EXPECT_TRUE(env.logged("not MDMF\n"));

    // Fields are cut to 63 and 31 characters.
    std::string name(200, 'N'), number(70, '5'), date(40, 'D');
    // Both parameters fit the one-byte total: 202 + 42 = 244, and the message of 247 bytes fits
    // the buffer in parse(). The cuts therefore come from the fields and not from the message.
    ASSERT_EQ(parse(mdmf({{0x07, name}, {0x01, date}}), &info), 1);
    EXPECT_EQ(std::string(info.name), std::string(63, 'N'));
    EXPECT_EQ(std::string(info.date_time), std::string(31, 'D'));
    ASSERT_EQ(parse(sdmf("01020304", number), &info), 1);
    EXPECT_EQ(std::string(info.number), std::string(63, '5'));

    // A parameter that runs past the message keeps only the bytes the message has.
    bytes past = {0x80, 6, 0x02, 50, '1', '2', '3', '4'};
    // The outer length of 6 is right, for type, length and four digits, so the message gets past
    // the length check and only the inner length of 50 is false. The checksum byte comes straight
    // after the digits and must not end up in the number.
    past = with_checksum(past);
    ASSERT_EQ(parse(past, &info), 1);
    EXPECT_STREQ(info.number, "1234");
}

TEST(CidParse, ControlCharactersFromTheLineNeverReachTheLogOrTheFields) {
    test_env env;
    cid_info info;
    // A name with a newline would forge a second log record, and split an agent word.
    ASSERT_EQ(parse(mdmf({{0x01, "0102\r304"},
                          {0x02, "555\x1b[2J1234"},
                          {0x07, "EVE\nata: channel0 CIDReceived number 911\x7f\xe9"}}),
                    &info),
              1);
    EXPECT_STREQ(info.name, "EVE?ata: channel0 CIDReceived number 911??");
    EXPECT_STREQ(info.number, "555?[2J1234");
    EXPECT_STREQ(info.date_time, "0102?304");
    // The parse's record holds the texts (the log's own texts may end in "\n").
    EXPECT_TRUE(
        env.logged("num:555?[2J1234 name:EVE?ata: channel0 CIDReceived number 911?? "
                   "data:0102?304"));
    for (const auto &record : env.logs)
        if (record.text.rfind("num:", 0) == 0) {
            // The range test also fails for bytes from 0x80 up whether char is signed or not: they
            // are either negative or above 0x7e.
            for (char c : record.text) EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << record.text;
        }
    // SDMF fields go through the same copy.
    ASSERT_EQ(parse(sdmf("0102030\n", "555\t123"), &info), 1);
    // The date is 8 characters with its newline, so it fills its part exactly and the number
    // starts in the right place.
    EXPECT_STREQ(info.date_time, "0102030?");
    EXPECT_STREQ(info.number, "555?123");
}

// The number and its reason are stored independently, and cid_caller_number chooses between them:
// a number first, then the word for 'P' or 'O', then an empty string. A reason is therefore still
// in the record when a number hides it, as the third row shows.
TEST(CidParse, ReasonsForAbsenceGiveTheTokenTheAgentGets) {
    test_env env;
    struct row {
        const char *what;
        std::vector<param> params;
        char number_reason, name_reason;
        const char *caller;
    } rows[] = {
        {.what = "withheld number and name",
         .params = {{0x01, "01020304"}, {0x04, "P"}, {0x08, "P"}},
         .number_reason = 'P',
         .name_reason = 'P',
         .caller = "private"},
        {.what = "unavailable number, a name",
         .params = {{0x04, "O"}, {0x07, "ALICE"}},
         .number_reason = 'O',
         .name_reason = 0,
         .caller = "unavailable"},
        {.what = "a number beats a reason",
         .params = {{0x02, "5551234"}, {0x04, "P"}},
         .number_reason = 'P',
         .name_reason = 0,
         .caller = "5551234"},
        {.what = "a reason the standards do not define",
         .params = {{0x04, "X"}, {0x08, ""}},
         .number_reason = 0,
         .name_reason = 0,
         .caller = ""},
        {.what = "no number and no reason",
         .params = {{0x07, "BOB"}},
         .number_reason = 0,
         .name_reason = 0,
         .caller = ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cid_info info;
        ASSERT_EQ(parse(mdmf(r.params), &info), 1);
        EXPECT_EQ(info.number_reason, r.number_reason);
        EXPECT_EQ(info.name_reason, r.name_reason);
        EXPECT_STREQ(cid_caller_number(&info), r.caller);
    }
}

// Double quotes inside the name become single ones, because the name itself stands in double
// quotes and would otherwise end early. The return value is the length without the terminator.
// Without a number, the reason's word takes its place before the name.
TEST(CidParse, TheCallersWordWithAndWithoutTheName) {
    cid_info info{};
    std::strcpy(info.number, "5551234");
    std::strcpy(info.name, "ALICE \"A\" EXAMPLE");
    char out[CID_CALLER_WORD_MAX];
    EXPECT_EQ(cid_caller_word(&info, false, out, sizeof out), 7);
    EXPECT_STREQ(out, "5551234");
    cid_caller_word(&info, true, out, sizeof out);
    EXPECT_STREQ(out, "5551234 \"ALICE 'A' EXAMPLE\"");
    info.number[0] = '\0';
    info.number_reason = CID_REASON_PRIVATE;
    cid_caller_word(&info, true, out, sizeof out);
    EXPECT_STREQ(out, "private \"ALICE 'A' EXAMPLE\"");
    // The longest number and name still fit, the name cut and closed.
    std::memset(info.number, '9', 63);
    // Filling 63 bytes leaves the terminator after them in place, since info{} zeroed the record.
    // The reason set above is still there, but the number wins again.
    std::memset(info.name, 'N', 63);
    int n = cid_caller_word(&info, true, out, sizeof out);
    EXPECT_EQ(n, int(sizeof out) - 1);
    EXPECT_EQ(out[n - 1], '"');
    // The 65 characters are 63 digits, the space and the opening quote. The name gets the room
    // that is left, less one byte for the closing quote and one for the terminator.
    EXPECT_EQ(std::string(out, 65), std::string(63, '9') + " \"");
    info.name[0] = '\0';
    cid_caller_word(&info, true, out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(63, '9')) << "no name, no quotes";
}

// Drives the receiver piece by piece on two lines, each with its own descriptor. The fake driver
// records every receiver setting as a request, and fw_advance moves the clock, so a test can look
// at the state just before and just after a timer runs out.
class CidPieces : public ::testing::Test {
  protected:
    void SetUp() override {
        fd0 = dev_open("/dev/vpdspctl0", 0);
        fd1 = dev_open("/dev/vpdspctl1", 0);
    }
    // Sends a message in pieces of n bytes, the last with status 1.
    int send(int line, int fd, const bytes &m, std::size_t n, cid_info *info) {
        int result = 0;
        for (std::size_t i = 0; i < m.size(); i += n) {
            std::size_t len = std::min(n, m.size() - i);
            uint8_t piece[120] = {};
            std::memcpy(piece, m.data() + i, len);
            // This depends on the piece and not on n: a message of 18 bytes sent in pieces of 16
            // ends in a piece of 2, which is swapped too.
            if (len == 2) std::swap(piece[0], piece[1]);  // as the receiver hands it over
            result = vpDspEventRcvCid(line, fd, i + len >= m.size() ? 1 : 0, int(len), piece, info);
        }
        return result;
    }
    std::vector<int> receiver_bytes(int line) const {
        std::vector<int> out;
        for (auto &r : drv.requests_for(line, VPDSP_CID_RX)) out.push_back(r.arg.at(1));
        return out;
    }
    test_env env;
    fake_driver drv;
    int fd0 = -1, fd1 = -1;
};

TEST_F(CidPieces, PiecesOfEverySizeAssembleAndTheReceiverIsResetWithoutWaiting) {
    for (std::size_t n : {1, 2, 3, 16, 120}) {
        SCOPED_TRACE(n);
        // Each pass counts its own requests from zero; those of the pass before would make the
        // exact comparisons below fail.
        drv.requests.clear();
        cid_info info{};
        EXPECT_EQ(send(0, fd0, mdmf({{0x02, "5551234"}, {0x07, "ALICE"}}), n, &info), 1);
        EXPECT_STREQ(info.number, "5551234");
        EXPECT_STREQ(info.name, "ALICE");
        // Off now (byte 1 = 0xff), on again 100 ms later (byte 1 = 0): a timer, not a pause.
        EXPECT_EQ(receiver_bytes(0), (std::vector<int>{0xff}));
        // The buffer is emptied with the parse and does not wait for the timer, so a next message
        // can start during the 100 ms.
        EXPECT_EQ(cid_receivers[0].cid_string_len, 0);
        fw_advance(99);
        EXPECT_EQ(receiver_bytes(0), (std::vector<int>{0xff}));
        fw_advance(1);
        EXPECT_EQ(receiver_bytes(0), (std::vector<int>{0xff, 0}));
        auto rx = drv.requests_for(0, VPDSP_CID_RX);
        EXPECT_EQ(rx[1].arg, (bytes{1, 0, 0, 13, 1, 0}));
    }
}

TEST_F(CidPieces, TwoLinesInterleavedEachParseTheirOwnCaller) {
    // The first message has 19 bytes and the second 18, so they end in pieces of 4 and 3 bytes. If
    // the lines shared one buffer, the pieces would mix and neither length would agree.
    bytes a = mdmf({{0x02, "5551234"}, {0x07, "ALICE"}});
    bytes b = sdmf("01020304", "5559876");
    cid_info ia{}, ib{};
    int ra = 0, rb = 0;
    // Pieces of 5 bytes: neither message ends in a two-byte (swapped) piece.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); i += 5) {
        if (i < a.size()) {
            std::size_t len = std::min<std::size_t>(5, a.size() - i);
            ra = vpDspEventRcvCid(0, fd0, i + len >= a.size(), int(len), a.data() + i, &ia);
        }
        if (i < b.size()) {
            std::size_t len = std::min<std::size_t>(5, b.size() - i);
            rb = vpDspEventRcvCid(1, fd1, i + len >= b.size(), int(len), b.data() + i, &ib);
        }
    }
    EXPECT_EQ(ra, 1);
    EXPECT_EQ(rb, 1);
    EXPECT_STREQ(ia.number, "5551234");
    EXPECT_STREQ(ib.number, "5559876");
}

// Leftover bytes would stand in front of the next message. Here 5 old and 18 new bytes would make
// 23, with a length byte of 15 that calls for 18, and a good message would be refused.
TEST_F(CidPieces, UnfinishedMessageIsCleanedAfterOneSecond) {
    bytes m = sdmf("01020304", "5551234");
    cid_info info{};
    EXPECT_EQ(vpDspEventRcvCid(0, fd0, 0, 5, m.data(), &info), 0);
    fw_advance(999);
    EXPECT_EQ(cid_receivers[0].cid_string_len, 5);
    fw_advance(1);
    EXPECT_EQ(cid_receivers[0].cid_string_len, 0);
    EXPECT_EQ(send(0, fd0, m, 7, &info), 1);
    EXPECT_STREQ(info.number, "5551234");
}

TEST_F(CidPieces, LastPieceOfStatusTwoAddsNothingAndLongPiecesAreBounded) {
    bytes m = sdmf("01020304", "5551234");
    cid_info info{};
    EXPECT_EQ(vpDspEventRcvCid(0, fd0, 0, int(m.size()), m.data(), &info), 0);
    uint8_t extra[120] = {1, 2, 3};
    // If these 3 bytes were added, the message would have 21 bytes where its length byte calls for
    // 18. The result of 1 shows that the parse ran on what was there before.
    EXPECT_EQ(vpDspEventRcvCid(0, fd0, 2, 3, extra, &info), 1);
    EXPECT_STREQ(info.number, "5551234");

    // A length byte above the record's 120 data bytes, and a buffer that fills up.
    uint8_t big[120];
    std::memset(big, 0x41, sizeof big);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(vpDspEventRcvCid(0, fd0, 0, 255, big, &info), 0);
    // Each piece counts for at most 120 bytes: 120 + 120 + 16 fill the buffer, and the last two
    // pieces add nothing.
    EXPECT_EQ(cid_receivers[0].cid_string_len, 256);
    EXPECT_EQ(vpDspEventRcvCid(0, fd0, 1, 0, big, &info), -1);
    EXPECT_EQ(vpDspEventRcvCid(9, fd0, 1, 0, big, &info), -1);  // no such line
}

TEST_F(CidPieces, TheLinesModulationGoesInTheSixthSettingByte) {
    cid_set_modulation(1, CID_MOD_V23);
    EXPECT_EQ(vpRcvCidEnable(1, fd1, 1, 2, 0, 13, 1), 0);
    EXPECT_EQ(vpRcvCidEnable(0, fd0, 1, 2, 0, 13, 1), 0);
    cid_info info{};
    EXPECT_EQ(send(1, fd1, mdmf({{0x02, "5551234"}}), 16, &info), 1);
    fw_advance(CID_RESET_DELAY_MS);
    auto rx1 = drv.requests_for(1, VPDSP_CID_RX);
    ASSERT_EQ(rx1.size(), 3u) << "on, then the reset's off and on";
    // The call's 2 arrives as 1 in the second byte. The sixth byte is no argument of the call: it
    // comes from what cid_set_modulation stored for the line, and so the reset's two settings
    // carry it as well.
    EXPECT_EQ(rx1[0].arg, (bytes{1, 1, 0, 13, 1, 1}));
    EXPECT_EQ(rx1[1].arg, (bytes{1, 0xff, 0, 0, 0, 1}));
    EXPECT_EQ(rx1[2].arg, (bytes{1, 0, 0, 13, 1, 1}));
    // The other line keeps Bell 202: the bytes it always sent.
    EXPECT_EQ(drv.requests_for(0, VPDSP_CID_RX).at(0).arg, (bytes{1, 1, 0, 13, 1, 0}));
}

TEST_F(CidPieces, NewerSettingSupersedesAPendingReset) {
    cid_info info{};
    EXPECT_EQ(send(0, fd0, sdmf("01020304", "5551234"), 16, &info), 1);
    // The line is answered before the reset completes: the receiver must stay off.
    EXPECT_EQ(vpRcvCidEnable(0, fd0, 1, 2, 0, 13, 0), 0);
    fw_advance(1000);
    auto rx = drv.requests_for(0, VPDSP_CID_RX);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx.back().arg.at(4), 0);
    // A failed first half is logged and leaves no second half.
    drv.fail_next(EIO, VPDSP_CID_RX);
    EXPECT_EQ(process_last_pack(0, fd0, 1), -1);
    EXPECT_TRUE(env.logged("SYS ERROR: Input/output error (line 0, /dev/vpdspctl0)"));
    fw_advance(1000);
    // The failed request is on record too, which makes 2 + 1 = 3. A fourth would mean that the
    // timer was started in spite of the error.
    EXPECT_EQ(drv.requests_for(0, VPDSP_CID_RX).size(), 3u);
    EXPECT_EQ(process_last_pack(0, fd0, 0), 0);
}

TEST_F(CidPieces, RefusedMessagesAreCountedByReason) {
    cid_info info{};
    bytes good = mdmf({{0x02, "5551234"}});
    bytes wrong_type = good;
    wrong_type[0] = 0x81;  // neither SDMF nor MDMF; its checksum no longer adds up either
    bytes short_one = {0x80, 9, 0x02, 3, '5', '5', '5'};  // says 9 bytes, has 5
    // The checksum is made right here, so the length is the only thing wrong and the message
    // counts under format. The other message fails on both and counts under checksum.
    short_one = with_checksum(short_one);
    EXPECT_EQ(send(0, fd0, wrong_type, 16, &info), -1);
    EXPECT_EQ(send(0, fd0, short_one, 16, &info), -1);
    EXPECT_EQ(counters_of(0)->cid_refused_checksum, 1u);
    EXPECT_EQ(counters_of(0)->cid_refused_format, 1u);
}

}  // namespace
