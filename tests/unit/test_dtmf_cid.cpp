// DTMF caller ID: the start, end and reason codes around the number.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cid/dtmf_cid.h"

namespace {

TEST(DtmfCid, StartEndAndReasonCodes) {
    struct row {
        const char *keys;
        int result;
        const char *number;
        char reason;
    } rows[] = {
        {"A5551234C", 1, "5551234", 0},
        {"D5551234C", 1, "5551234", 0},
        {"A5551234#", 1, "5551234", 0},
        {"5551234", 1, "5551234", 0},   // no codes at all: the digits as they came
        {"A5551234", 1, "5551234", 0},  // the end code was not heard
        {"B00C", 1, "", 'P'},
        {"B10C", 1, "", 'O'},
        {"AB00C", 1, "", 'P'},
        {"B01C", 1, "", 'O'},       // another code: unavailable
        {"A123C456", 1, "123", 0},  // what follows the end code belongs to nothing
        {"AC", 0, "", 0},
        {"", 0, "", 0},
        {"B", 0, "", 0},
        {"A12*3C", 1, "123", 0},  // a key that is no digit is no part of a number
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.keys);
        cid_info info;
        std::memset(&info, 0x55, sizeof info);
        EXPECT_EQ(dtmf_cid_parse(r.keys, &info), r.result);
        EXPECT_STREQ(info.number, r.number);
        EXPECT_EQ(info.number_reason, r.reason);
        EXPECT_STREQ(info.name, "");
    }
}

TEST(DtmfCid, ALongNumberIsCutToTheField) {
    std::string keys = "A" + std::string(100, '7') + "C";
    cid_info info;
    EXPECT_EQ(dtmf_cid_parse(keys.c_str(), &info), 1);
    EXPECT_EQ(std::string(info.number), std::string(63, '7'));
}

}  // namespace
