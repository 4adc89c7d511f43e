// The configuration check and the table of known keys it works from.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_check.h"
#include "config/known_keys.h"

namespace {

// Puts line, key and text of each finding on one line. It serves as the failure message and, in
// the secrets test, as the text to search, so a secret leaking through either the key or the text
// is caught.
std::string joined(const std::vector<cfg_finding> &fs) {
    std::string s;
    for (const auto &f : fs) s += std::to_string(f.line) + ": " + f.key + ": " + f.text + "\n";
    return s;
}

// Each row: a store, and the findings it must give (line, key, a part of the text); no others.
struct want {
    // Lines are counted from 1. A finding that belongs to no key, such as a line without '=', has
    // an empty key here, and the loop below then leaves the key uncompared.
    int line;
    std::string key, part;
};

// Findings are compared by position, so a row must list them in the order the check reports them.
// One store line may give several: the second AUTO_RELOAD_COUNT, set to -1, is reported both as
// set again and as never reloaded.
TEST(cfg_check, reports_what_the_daemon_makes_of_each_value) {
    struct row {
        const char *name;
        // Take care with hex escapes in these texts: an escape swallows all hex digits after it.
        // That is why the value a, byte 2, b is written as two literals; "\x02b" would be the
        // single byte 0x2b.
        std::string store;
        // An empty list means that the store must give no findings at all. The clean store
        // includes a comment, a blank line and another program's setting, so none of these may be
        // reported.
        std::vector<want> findings;
    } rows[] = {
        {"clean store",
         "TELPORT=4\nO_L1_OH=0x10\nLED_BLINKING=1\nL2_V_DIGIT_MAP=[2-9]xxxxxx|1x.T\n"
         "SYSCFG_VPDSP0_CGC_E=-6\nAUTO_RELOAD_COUNT=30\nEARLY_MEDIA=1\n# note\n\n"
         "OTHER_DAEMON_SETTING=anything\n@eth0_ip=10.0.0.1\nSTATUS_LINE7=LOGIN\n",
         {}},
        {"text in number keys",
         "O_L1_RING=abc\nO_L2_VOIP_ANSWER_T=4s\n",
         {{1, "O_L1_RING",
           "text 'abc' where a number belongs (decimal, 0x hex or 0 octal): the daemon uses 0"},
          {2, "O_L2_VOIP_ANSWER_T", "text '4s' where a number belongs: the daemon reads 4"}}},
        {"disconnect tones",
         "O_L1_DISCONNECT_TONE=es\nO_L2_DISCONNECT_TONE=auto\nO_L3_DISCONNECT_TONE=400/350,225/"
         "525\n"
         "O_L4_DISCONNECT_TONE=\nO_L5_DISCONNECT_TONE=Spain\nO_L6_DISCONNECT_TONE=200-200\n"
         "O_L7_DISCONNECT_TONE=qq\n",
         {{5, "O_L5_DISCONNECT_TONE",
           "'Spain' is not a country code, \"auto\" or on/off steps in ms such as 200/200: the "
           "line uses the common busy-tone detector"},
          {6, "O_L6_DISCONNECT_TONE", "'200-200' needs each tone step followed by /off"},
          {7, "O_L7_DISCONNECT_TONE", "'qq' is not a country of the tone table"}}},
        {"a TELPORT of text serves no line",
         "TELPORT=four\nO_L1_OH=1\n",
         {{1, "TELPORT", "serves no line"}, {2, "O_L1_OH", "line 1 is above TELPORT (0 lines)"}}},
        {"out of range",
         "TELPORT=12\nO_L1_OH=0x12345\nVPDSP3_CGC_E=99\nAUTO_RELOAD_COUNT=5\n"
         "O_L1_LOOP_N=17\nAUTO_RELOAD_COUNT=-1\n",
         {{1, "TELPORT", "above 8: only lines 1-8 are served"},
          {2, "O_L1_OH", "the low 16 bits, 9029"},
          {3, "VPDSP3_CGC_E", "99 is outside -96 to 56: the daemon uses -4"},
          {4, "AUTO_RELOAD_COUNT", "counted as 30"},
          {5, "O_L1_LOOP_N", "the low 4 bits, 1"},
          {6, "AUTO_RELOAD_COUNT", "set again (first on line 4)"},
          {6, "AUTO_RELOAD_COUNT", "never reloaded"}}},
        {"the metrics file takes an absolute path",
         "METRICS_FILE=/var/lib/node_exporter/ata.prom\nMETRICS_FILE=ata.prom\n",
         {{2, "METRICS_FILE", "set again (first on line 1)"},
          {2, "METRICS_FILE", "'ata.prom' is not an absolute path: no metrics file is written"}}},
        {"choices and flags",
         "LED_BLINKING=yes\nEARLY_MEDIA=true\nENDPOINT_TYPE=sip\n",
         {{1, "LED_BLINKING", "not one of 0, 1, 2: no blinking"},
          {2, "EARLY_MEDIA", "takes it as off"},
          {3, "ENDPOINT_TYPE", "not one of SIP, H323"}}},
        {"caller-ID standards",
         "O_L1_CID_STANDARD=etsi-dtas\nO_L2_CID_STANDARD=v23\nO_L3_CID_STANDARD=\n"
         "O_L4_CID_STANDARD=dtmf\n",
         {{2, "O_L2_CID_STANDARD",
           "not one of bell, etsi, etsi-dtas, etsi-rpas, dtmf: bell (Bell 202 caller ID after"}}},
        {"lines above TELPORT",
         "TELPORT=2\nL3_V_DIGIT_MAP=1x\nO_L2_OH=1\nVPDSP2_CGC_E=0\n"
         "H323_L4_IN_G1=1\nL0_P_DIGIT_MAP=1\nH323_GROUP9_NUMBER=5\n",
         {{2, "L3_V_DIGIT_MAP", "line 3 is above TELPORT (2 lines)"},
          {4, "VPDSP2_CGC_E", "line 3 is above TELPORT"},
          {5, "H323_L4_IN_G1", "line 4 is above TELPORT"},
          {6, "L0_P_DIGIT_MAP", "no line 0"},
          {7, "H323_GROUP9_NUMBER", "group 9 does not exist"}}},
        {"no TELPORT means 8 lines",
         "L8_V_DIGIT_MAP=1x\nL9_V_DIGIT_MAP=1x\n",
         {{2, "L9_V_DIGIT_MAP", "line 9 is above TELPORT (8 lines)"}}},
        {"keys one edit away",
         "TELPROT=8\nLED_BLINKNG=1\nL1_V_DIGT_MAP=1\ntelport=3\nO_L1_0H=1\n"
         "UNRELATED_KEY=1\n",
         {{1, "TELPROT", "did you mean TELPORT?"},
          {2, "LED_BLINKNG", "did you mean LED_BLINKING?"},
          {3, "L1_V_DIGT_MAP", "did you mean L1_V_DIGIT_MAP?"},
          {4, "telport", "did you mean TELPORT?"},
          {5, "O_L1_0H", "did you mean O_L1_OH?"}}},
        {"digit map rules that never match",
         "L1_V_DIGIT_MAP=[2-9xxx|9[1-]xx:-9|:-5|1yyy|5T5|[]1||x.T\n",
         {{1, "L1_V_DIGIT_MAP", "rule 1 '[2-9xxx' has a set '[' without ']'"},
          {1, "L1_V_DIGIT_MAP", "rule 2 '9[1-]xx:-9' has a range without an end"},
          {1, "L1_V_DIGIT_MAP", "rule 3 ':-5' has an action but no pattern"},
          {1, "L1_V_DIGIT_MAP", "rule 4 '1yyy' has 'y', which no telephone key gives"},
          {1, "L1_V_DIGIT_MAP", "rule 5 '5T5' has 'T' before the end"},
          {1, "L1_V_DIGIT_MAP", "rule 6 '[]1' has an empty set"}}},
        {"long maps are cut",
         "L1_V_DIGIT_MAP=" + std::string(250, '1') + "\n",
         {{1, "L1_V_DIGIT_MAP", "the daemon keeps 242"}}},
        {"passwords are never shown",
         "L1_FW_TO_PSTN_PASSWD=12ab\nL1_FW_TO_VOIP_PASSWD=s3\x01t\n",
         {{1, "L1_FW_TO_PSTN_PASSWD", "the value holds character 3, which no telephone key"},
          {2, "L1_FW_TO_VOIP_PASSWD", "the value holds binary bytes"}}},
        {"bad lines",
         std::string("no equals here\n=5\nBIN\x01KEY=1\nLANG=a\x02") + "b\nLANG=../x\r\n" +
             "X=" + std::string(5000, 'y') + "\nK" + std::string(300, 'E') + "=1\n",
         {{1, "", "no KEY= on this line"},
          {2, "", "no KEY= on this line"},
          {3, "BIN\\x01KEY", "binary bytes"},
          {4, "LANG", "'a\\x02b' holds binary bytes"},
          {5, "LANG", "set again (first on line 4)"},
          {5, "LANG", "holds '/' or '..'"},
          {6, "", "overlong line (5002 bytes)"},
          {7, "", "the daemon never reads keys longer than 254"}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        auto got = check_config_text(r.store);
        // Has to stop the row on a mismatch, because the loop indexes the expected findings with
        // the index of the actual ones and would run past the end if there were more.
        ASSERT_EQ(got.size(), r.findings.size()) << joined(got);
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(r.findings[i].part);
            EXPECT_EQ(got[i].line, r.findings[i].line);
            if (!r.findings[i].key.empty()) {
                EXPECT_EQ(got[i].key, r.findings[i].key);
            }
            // The expected text is a fragment, so wording around it can change without breaking a
            // row. The parts that carry meaning, such as the value the daemon uses instead, are
            // what the rows spell out.
            EXPECT_NE(got[i].text.find(r.findings[i].part), std::string::npos) << got[i].text;
        }
    }
}

TEST(cfg_check, secrets_never_appear_in_findings) {
    auto got = check_config_text("L1_FW_TO_PSTN_PASSWD=hunter2\nL2_FW_TO_VOIP_PASSWD=\x7fpw\n");
    // Both values must be reported, the first for characters no telephone key gives and the second
    // for a binary byte. Without this check the searches below would pass on an empty text.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(joined(got).find("hunter"), std::string::npos) << joined(got);
    // The search is case-sensitive, so the PASSWD in the key names does not match. A hit can come
    // from the value alone.
    EXPECT_EQ(joined(got).find("pw"), std::string::npos) << joined(got);
}

TEST(known_keys, patterns_take_numbers_as_the_daemon_formats_them) {
    // Starting at -1, a value no key here contains, shows that key_matches really wrote both
    // numbers.
    long a = -1, b = -1;
    EXPECT_TRUE(key_matches("H323_L%d_IN_G%d", "H323_L3_IN_G12", &a, &b));
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 12);
    EXPECT_FALSE(key_matches("L%d_V_DIGIT_MAP", "L01_V_DIGIT_MAP", &a, &b));
    EXPECT_FALSE(key_matches("L%d_V_DIGIT_MAP", "L_V_DIGIT_MAP", &a, &b));
    // The pattern must cover the whole key: what follows it, here a "2", makes the match fail.
    EXPECT_FALSE(key_matches("TELPORT", "TELPORT2", &a, &b));
    EXPECT_TRUE(key_matches("@%s_ip", "@ppp0_ip", &a, &b));
    // A device name needs at least one character, so the empty one between '@' and "_ip" is
    // refused.
    EXPECT_FALSE(key_matches("@%s_ip", "@_ip", &a, &b));
    // Each pattern names one entry: no key could be read under two.
    std::size_t n;
    const known_key *keys = known_keys(&n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (i != j) {
                // One side is made a std::string so that the characters are compared. Two plain
                // char pointers would compare as addresses and differ even for equal patterns.
                EXPECT_NE(std::string(keys[i].pattern), keys[j].pattern);
            }
}

// The documentation's placeholders for the numbers in a key's name.
std::string documented_name(const known_key &k) {
    std::string s = k.pattern;
    // The scope decides the name of the first number. A pattern with two numbers, such as
    // H323_L%d_IN_G%d, becomes H323_L<n>_IN_G<g> when its scope is neither index nor group.
    const char *first = k.scope == key_scope::index   ? "<i>"
                        : k.scope == key_scope::group ? "<g>"
                                                      : "<n>";
    // Replaces the first occurrence and leaves the name alone if there is none, so keys without
    // placeholders pass through unchanged. The length 2 fits both %d and %s.
    auto put = [&](const char *from, const char *to) {
        auto at = s.find(from);
        if (at != std::string::npos) s.replace(at, 2, to);
    };
    put("%d", first);
    // This call finds the second %d because the one above has already used up the first. Swapping
    // the two would give the first number the group's name.
    put("%d", "<g>");
    put("%s", "<dev>");
    return s;
}

TEST(known_keys, the_documentation_lists_exactly_the_keys_of_the_table) {
    // ATA_SOURCE_DIR has to be a string literal supplied by the build, since it is joined to the
    // path at compile time. A missing document stops the test instead of leaving an empty set of
    // names.
    std::ifstream in(ATA_SOURCE_DIR "/docs/configuration-keys.md");
    ASSERT_TRUE(in) << "docs/configuration-keys.md";
    // Keys are the backticked names in the first cell of each table row.
    std::set<std::string> documented;
    // Backticked text containing any other character, such as '=' or a space, is not taken as a
    // key.
    std::regex name("`([A-Z0-9_@<>a-z]+)`");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        // Cuts out what lies between the first two bars. In "| `A` | x" the second bar is at 6, so
        // five characters from position 1 are taken. The copy must stay a named variable, because
        // the regex iterator points into it.
        std::string cell = line.substr(1, line.find('|', 1) - 1);
        // A cell may name several keys, and all of them are collected. Group 1 is the name without
        // its backticks.
        for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it)
            documented.insert((*it)[1]);
    }
    std::set<std::string> table;
    std::size_t n;
    const known_key *keys = known_keys(&n);
    for (std::size_t i = 0; i < n; ++i) table.insert(documented_name(keys[i]));
    // The first half of the comparison: a key added to the table without a row in the document
    // fails here. The loop after it covers the opposite direction.
    for (const auto &k : table) EXPECT_TRUE(documented.count(k)) << k << " is not documented";
    // A documented concrete name ("@eth1_ip") may be one the table has as a pattern.
    for (const auto &k : documented)
        EXPECT_TRUE(table.count(k) || (k.find('<') == std::string::npos &&
                                       find_known_key(k.c_str(), nullptr, nullptr)))
            << k << " is documented but not in the table of known keys";
}

}  // namespace
