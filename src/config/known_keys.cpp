// The configuration keys the daemon reads or writes, in one table; docs/configuration-keys.md
// lists the same keys (a test keeps the two alike).
#include "config/known_keys.h"

#include <cctype>
#include <cstring>

namespace {

using S = key_scope;
using K = key_kind;

// Describes configuration keys as name patterns with their scope, value kind, limits and fallback,
// and resolves a concrete key to its row. find_known_key tries the rows in order; key_matches
// walks pattern and key side by side, with read_number taking the digits wherever the pattern has
// %d. The numbers found in the name go back through the caller's pointers. Nothing here checks
// them against the scope's range: "O_L99_RING" matches, with 99 as its line.
constexpr long MAX_U16 = 0xffff;

// clang-format off
const known_key KNOWN_KEYS[] = {
    // start-up, lines, LEDs
    {"TELPORT", S::global, K::line_count, 0, 8, nullptr,
     "above 8 only lines 1-8 are served; text that is not a number serves no line", false, false},
    {"O_L%d_OH", S::line, K::wiring, 0, MAX_U16, nullptr, "the low 16 bits", false, false},
    {"O_L%d_LED", S::line, K::wiring, 0, 0xff, nullptr, "the low 8 bits", false, false},
    {"O_L%d_P_LED", S::line, K::wiring, 0, 0xff, nullptr, "the low 8 bits", false, false},
    {"L%d_FW_TO_PSTN_PASSWD", S::line, K::keys, 0, 0, nullptr,
     "a password with other characters can never be keyed", true, false},
    {"L%d_FW_TO_VOIP_PASSWD", S::line, K::keys, 0, 0, nullptr,
     "a password with other characters can never be keyed", true, false},
    {"O_L%d_DISABLE_OUT", S::line, K::number, 0, 1, nullptr,
     "any number but 0 disables VoIP-to-PSTN calls", false, false},
    {"O_L%d_DISABLE_IN", S::line, K::number, 0, 1, nullptr,
     "any number but 0 disables PSTN-to-VoIP calls", false, false},
    {"LED_BLINKING", S::global, K::choice, 0, 0, "0|1|2", "no blinking", false, false},
    {"SLIC", S::global, K::wiring, 0, 0x7fffffff, nullptr, "0", false, false},
    // calls
    {"EARLY_MEDIA", S::global, K::flag, 0, 0, nullptr, "off", false, false},
    {"ENDPOINT_TYPE", S::global, K::choice, 0, 0, "SIP|H323",
     "neither SIP nor H.323 settings apply", false, false},
    {"SIP_CONFIG_MODE", S::global, K::text, 0, 0, nullptr, nullptr, false, false},
    {"L%d_FW_NUM_TO_VOIP", S::line, K::text, 0, 0, nullptr, nullptr, false, false},
    {"L%d_FW_NUM_TO_PSTN", S::line, K::keys, 0, 0, nullptr,
     "other characters cannot be dialled as DTMF", false, false},
    {"DTMF_MIN_TGAP", S::global, K::number, 0, 0x7fffffff / 4, nullptr,
     "no distance between DSP time stamps means that", false, false},
    {"O_L%d_RING", S::line, K::wiring, 0, MAX_U16, nullptr, "the low 16 bits", false, false},
    {"O_L%d_VOIP_ANSWER_T", S::line, K::number, 0, 0x7fffffff / 1000, nullptr,
     "the answer delay in milliseconds does not fit a timer", false, false},
    {"O_L%d_CID_STANDARD", S::line, K::choice, 0, 0, "bell|etsi|etsi-dtas|etsi-rpas|dtmf",
     "bell (Bell 202 caller ID after the first ring)", false, false},
    {"O_L%d_LOOP_N", S::line, K::wiring, 0, 15, nullptr, "the low 4 bits", false, false},
    {"O_L%d_LOOP_P", S::line, K::wiring, 0, 15, nullptr, "the low 4 bits", false, false},
    {"O_L%d_DISCONNECT_TONE", S::line, K::disconnect, 0, 0, nullptr,
     "the line uses the common busy-tone detector", false, false},
    {"INBAND_DTMF", S::global, K::flag, 0, 0, nullptr, "off", false, false},
    {"H323_INBAND_DTMF", S::global, K::flag, 0, 0, nullptr, "off", false, false},
    // DSP and prompts
    {"SYSCFG_VPDSP%d_CGC_E", S::index, K::gain, -96, 56, nullptr, "-4", false, false},
    {"VPDSP%d_CGC_E", S::index, K::gain, -96, 56, nullptr, "-4", false, false},
    {"LANG", S::global, K::text, 0, 0, nullptr, nullptr, false, false},
    {"AUTO_RELOAD_COUNT", S::global, K::reload_count, 30, 0x7fffffff, nullptr, nullptr, false,
     false},
    {"TZ", S::global, K::text, 0, 0, nullptr, nullptr, false, false},
    // diagnostics
    {"METRICS_FILE", S::global, K::path, 0, 0, nullptr, "no metrics file is written", false,
     false},
    // dial plan
    {"USE_LOADED_DIGIT_MAP", S::global, K::flag, 0, 0, nullptr, "the loaded map is not used",
     false, false},
    {"L%d_V_DIGIT_MAP", S::line, K::digit_map, 0, 0, nullptr, nullptr, false, false},
    {"L%d_P_DIGIT_MAP", S::line, K::digit_map, 0, 0, nullptr, nullptr, false, false},
    {"H323_CONFIG_MODE", S::global, K::choice, 0, 0, "SINGLE_MODE|LINE_MODE|GROUP_MODE",
     "group mode", false, false},
    {"H323_PHONE_NUM", S::global, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    {"H323_GW_PREFIX", S::global, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    {"H323_LINE%d_NUMBER", S::line, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    {"H323_LINE%d_GW_PREFIX", S::line, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    {"H323_L%d_IN_G%d", S::line_group, K::flag, 0, 0, nullptr, "not in the group", false,
     false},
    {"H323_GROUP%d_NUMBER", S::group, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    {"H323_GROUP%d_GW_PREFIX", S::group, K::keys, 0, 0, nullptr, "it can never begin a number",
     false, false},
    // star commands: the device's addresses
    {"LAN_PORT_DEV", S::global, K::text, 0, 0, nullptr, nullptr, false, false},
    {"@%s_ip", S::device, K::text, 0, 0, nullptr, nullptr, false, false},
    // written by the daemon
    {"STATUS_LINE%d", S::index, K::choice, 0, 0, "LOGIN|LOGOUT|DOWN", nullptr, false, true},
    {"WD_TIMER", S::global, K::choice, 0, 0, "1000|100", nullptr, false, true},
};
// clang-format on

// A decimal number without a leading zero (a lone "0" is allowed); returns its end or null.
const char *read_number(const char *p, long *out) {
    // At least one digit is required, so "STATUS_LINE" does not match "STATUS_LINE%d". The cast
    // keeps isdigit defined for bytes above 127.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return nullptr;
    // "0" passes, "01" does not.
    if (*p == '0' && std::isdigit(static_cast<unsigned char>(p[1]))) return nullptr;
    long n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Stops adding digits once six are held, so a long run cannot overflow n: "1234567" gives
        // 123456. The remaining digits are still skipped, which lets the key match with a number
        // cut short rather than fail.
        if (n < 100000) n = n * 10 + (*p - '0');
        ++p;
    }
    *out = n;
    return p;
}

}  // namespace

// count is written unconditionally and must not be null. The pointer refers to static storage and
// is not for the caller to free.
const known_key *known_keys(std::size_t *count) {
    *count = sizeof KNOWN_KEYS / sizeof KNOWN_KEYS[0];
    return KNOWN_KEYS;
}

// Both strings must be used up together, and case counts. "H323_L%d_IN_G%d" against
// "H323_L3_IN_G2" gives first 3 and second 2. The outputs are written only at the end, so a failed
// match leaves them as they were.
bool key_matches(const char *pattern, const char *key, long *first, long *second) {
    long numbers[2] = {0, 0};
    int taken = 0;
    const char *p = pattern;
    const char *k = key;
    while (*p) {
        if (p[0] == '%' && p[1] == 'd') {
            long n;
            // Takes the whole run of digits, so "L12_V_DIGIT_MAP" yields 12, never 1 followed by a
            // stray 2.
            const char *end = read_number(k, &n);
            if (!end) return false;
            // Only two numbers can be handed back; a further %d would still have to match, but its
            // number would be dropped.
            if (taken < 2) numbers[taken++] = n;
            k = end;
            p += 2;
        } else if (p[0] == '%' && p[1] == 's') {
            // A name of at least one character, up to the rest of the pattern's text.
            const char *rest = p + 2;
            // What follows %s is compared as plain text, so a pattern cannot have another
            // placeholder after it. For "@%s_ip" and "@eth0_ip", rest is "_ip" and k is "eth0_ip",
            // 7 characters long.
            std::size_t rest_len = std::strlen(rest);
            std::size_t key_len = std::strlen(k);
            // The length test must come first: it keeps the subtraction from going below zero, and
            // it refuses "@_ip", whose name would be empty. Comparing from the end lets a name
            // contain "_ip" itself, as in "@a_ip_ip".
            if (key_len < rest_len + 1 || std::strcmp(k + key_len - rest_len, rest) != 0)
                return false;
            // Skips just the name, 4 characters for "eth0"; the loop then walks over "_ip" in both
            // strings.
            k += key_len - rest_len;
            p += 2;
        } else {
            // Also ends the walk when the key is the shorter one: its terminator differs from any
            // pattern character still to come.
            if (*p != *k) return false;
            ++p;
            ++k;
        }
    }
    // Text left over in the key is a mismatch, so "TELPORTX" is not "TELPORT".
    if (*k) return false;
    // Either pointer may be null when the caller has no use for the number. A key without numbers
    // reports 0.
    if (first) *first = numbers[0];
    if (second) *second = numbers[1];
    return true;
}

// On a null result first and second are untouched, so look at the result before using them. The
// first matching row wins, which makes row order matter if two patterns ever overlap.
const known_key *find_known_key(const char *key, long *first, long *second) {
    // Iterating by reference is needed: the address returned must be that of the table's row, not
    // of a loop copy.
    for (const auto &k : KNOWN_KEYS)
        if (key_matches(k.pattern, key, first, second)) return &k;
    return nullptr;
}
