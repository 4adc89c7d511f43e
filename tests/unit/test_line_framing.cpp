// Splitting received bytes into lines, and trimming a line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/line_framing.h"
#include "test_env.h"

namespace {

// Collects what split_lines() hands over. The receiver gets its context as a void pointer, so the
// vector travels through that. Each line is copied into a std::string, which ends at the first
// NUL.
std::vector<std::string> split(const std::string &bytes) {
    std::vector<std::string> lines;
    split_lines(
        bytes.data(), bytes.size(),
        [](void *ctx, char *line) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(line);
        },
        &lines);
    return lines;
}

std::string a(std::size_t n) {
    return std::string(n, 'a');
}

TEST(LineFraming, SplitsAndLimitsLines) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;
        int failed;  // "FAILED" records
    };
    // The longest line is 254 characters. The 255th drops what was collected, with one "FAILED"
    // record, and collecting starts again. So 300 characters leave 300 - 255 = 45, 509 leave 254,
    // and 510 fail twice and leave nothing. After exactly 255 the newline ends an empty line,
    // hence the "".
    const Case cases[] = {
        {"two lines", "dl\nbz\n", {"dl", "bz"}, 0},
        {"last line unterminated", "dl\nbz", {"dl", "bz"}, 0},
        {"two newlines", "\n\n", {"", ""}, 0},
        {"nothing", "", {}, 0},
        {"carriage returns are kept", "rg\r\n\rx", {"rg\r", "\rx"}, 0},
        {"254 characters", a(254) + "\n", {a(254)}, 0},
        {"255 characters", a(255) + "\n", {""}, 1},
        {"300 characters, no newline", a(300), {a(45)}, 1},
        {"255 then 254", a(509) + "\nok", {a(254), "ok"}, 1},
        {"two overflows", a(510), {}, 2},
        {"overflow then a short line", a(255) + "xy\nz\n", {"xy", "z"}, 1},
        // A NUL is a character like any other: it counts, and it ends the text handed over.
        {"NUL counts", std::string(100, 'b') + '\0' + a(154) + "\n", {""}, 1},
        {"NUL inside a line", std::string("d\0l\nbz", 6), {"d", "bz"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, so the "FAILED" records counted below are those of this case.
        test_env env;
        EXPECT_EQ(split(c.bytes), c.lines);
        EXPECT_EQ(env.count_logged("FAILED"), c.failed);
    }
}

TEST(LineFraming, EachLineIsHandledBeforeTheNextIsCollected) {
    // The receiver may scribble over its buffer (chop does); the next line is unaffected.
    std::vector<std::string> lines;
    const std::string bytes = "  hd  \nbz\n";
    split_lines(
        bytes.data(), bytes.size(),
        [](void *ctx, char *line) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(chop(line));
            // For "bz" these three bytes take in the terminating NUL as well, so the copy has to
            // be made first.
            std::memset(line, 'X', 3);
        },
        &lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"hd", "bz"}));
}

TEST(LineFraming, ChopTrimsBothEndsInPlace) {
    const std::pair<std::string, std::string> cases[] = {
        {"dl", "dl"},
        {"  dl  ", "dl"},
        {"\t\r\nrg 123\r\n", "rg 123"},
        {"PDIAL 0123", "PDIAL 0123"},
        {"a  b", "a  b"},
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\xa0x\xff", "\xa0x\xff"},  // bytes above 0x7f are not blanks
    };
    for (auto &[in, out] : cases) {
        SCOPED_TRACE(in);
        // chop() works in the buffer it is given, so the text is copied into one that may be
        // written to.
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('\0');
        buf.push_back('Z');  // past the end: must stay untouched
        char *trimmed = chop(buf.data());
        EXPECT_EQ(std::string(trimmed), out);
        EXPECT_GE(trimmed, buf.data());
        // The result must lie within the original text: "  dl  " gives a start at offset 2 and an
        // end at 4, with 6 allowed.
        EXPECT_LE(trimmed + std::strlen(trimmed), buf.data() + in.size());
        EXPECT_EQ(buf.back(), 'Z');
    }
}

}  // namespace
