// "ata-cfg check": reads a store file line by line as the store does and reports, for each
// value the daemon cannot use as it stands, what it will do instead.
#include "config/cfg_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "config/known_keys.h"
#include "utils/national_tones.h"

namespace {

constexpr std::size_t KEY_CHARS_MAX = 254;   // the daemon formats keys into 255 bytes
constexpr std::size_t TEXT_LINE_MAX = 4096;  // no value the daemon reads comes near this
constexpr std::size_t PLAN_CHARS_MAX = 255;  // dial plans are built in 256 bytes
constexpr std::size_t STAR_RULE_LEN = 13;    // "*xx:star_cmd|" before the line's VoIP map
constexpr int MAX_LINES = 8;

// The line is counted from 1 and includes blank and comment lines, so it matches what an editor
// shows. Key and value are the bytes as they stand around the first '=', blanks not trimmed: "
// TELPORT=4" gives a key that begins with a blank.
struct entry {
    int line;
    std::string key, value;
};

// Passed by reference through one run of the check. Findings pile up in the order they are
// discovered, which is not line order until the final sort; telport is the limit check_scope
// measures line numbers against.
struct checker {
    std::vector<cfg_finding> findings;
    int telport = MAX_LINES;

    void add(int line, const std::string &key, const std::string &text) {
        findings.push_back({line, key, text});
    }
};

// Printable form of a text from the file: bytes outside ASCII's printable range as \xNN.
std::string escape(std::string_view s, std::size_t limit = 60) {
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The limit counts output characters and is tested before each input byte, so an escape is
        // never cut in half. With limit 40, a \xNN that starts at 39 still goes in whole, giving
        // 43 characters before the dots.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The backslash is escaped too, as \x5c, so a literal "\x09" in the file can't be confused
        // with an escaped tab.
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Tab is let through and so are bytes from 0x80 up, which lets UTF-8 text stand in a value. The
// other control bytes, NUL and DEL included, count as binary.
bool has_binary(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// Upper case only: 'a' to 'd' are refused, both in key sequences and in digit maps.
bool is_key_char(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// The store's reading of a file: a line per '\n', a CR before it dropped, blank and '#' lines
// skipped, the first '=' ending the key.
std::vector<entry> read_entries(const std::string &text, checker &c) {
    std::vector<entry> out;
    std::size_t pos = 0;
    int number = 0;
    // A newline at the very end of the text starts no further line: "A=1\n" leaves pos at 4, the
    // size, and the loop ends after one entry.
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + pos, end - pos);
        pos = end + 1;
        ++number;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // An overlong line is only reported. It is still split below and its value checked, so one
        // line can yield several findings.
        if (l.size() > TEXT_LINE_MAX)
            c.add(number, "",
                  "overlong line (" + std::to_string(l.size()) + " bytes): " + escape(l, 40));
        std::size_t first = l.find_first_not_of(" \t");
        if (first == std::string_view::npos || l[first] == '#') continue;
        // Later '=' characters belong to the value: "A=b=c" gives key "A" and value "b=c". An '='
        // in first place counts as no key, so every entry has at least one key character.
        std::size_t eq = l.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            c.add(number, "", "no KEY= on this line: skipped: " + escape(l, 40));
            continue;
        }
        out.push_back({number, std::string(l.substr(0, eq)), std::string(l.substr(eq + 1))});
    }
    return out;
}

// TELPORT as start-up reads it: absent 8, text 0, above 8 the first 8.
int effective_telport(const std::vector<entry> &entries) {
    const std::string *v = nullptr;
    for (const auto &e : entries)
        if (e.key == "TELPORT") v = &e.value;
    if (!v) return MAX_LINES;
    const char *s = v->c_str();
    char *end = nullptr;
    unsigned long n = std::strtoul(s, &end, 0);
    const char *p = s;
    while (*p == ' ' || *p == '\t') ++p;
    // strtoul accepts a minus sign and wraps the result to a huge number, which would otherwise be
    // capped to 8; the sign test turns "-3" into 0. Trailing text doesn't matter here: "4x" gives
    // 4, and check_line_count reports the text.
    if (end == s || (*p == '-' && n != 0)) return 0;
    return n > static_cast<unsigned long>(MAX_LINES) ? MAX_LINES : static_cast<int>(n);
}

// ---- values ------------------------------------------------------------------------------------

std::string quoted(const known_key &k, const std::string &v) {
    return k.secret ? std::string("the value") : "'" + escape(v) + "'";
}

// atoi's reading: blanks, a sign, digits; the rest ignored.
bool whole_number(const std::string &v, long *out) {
    const char *s = v.c_str();
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look out of range.
    errno = 0;
    long n = std::strtol(s, &end, 10);
    *out = (end == s) ? 0 : n;
    return end != s && *end == '\0' && errno == 0;
}

void check_number(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty()) return;  // present and empty: the documented default
    long n;
    if (!whole_number(e.value, &n)) {
        long used = std::atoi(e.value.c_str());
        c.add(e.line, e.key,
              "text " + quoted(k, e.value) + " where a number belongs: the daemon reads " +
                  std::to_string(used));
        return;
    }
    // Reached only with a whole number, so a value gets either the text finding or the range
    // finding, never both. The instead text may be null here and is then left out.
    if (n < k.min || n > k.max)
        c.add(e.line, e.key,
              std::to_string(n) + " is outside " + std::to_string(k.min) + " to " +
                  std::to_string(k.max) + (k.instead ? std::string(": ") + k.instead : ""));
}

// k.max serves as the upper limit and as a bit mask. If it were 255, a value of 300 would be
// reported as used as 44, which is 300 & 255. Base 0 makes "010" octal, so it counts as 8. An
// empty value is not skipped: it has no digits and is reported as 0.
void check_wiring(checker &c, const entry &e, const known_key &k) {
    const char *s = e.value.c_str();
    char *end = nullptr;
    unsigned long n = std::strtoul(s, &end, 0);
    const char *p = s;
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long mask = static_cast<unsigned long>(k.max);
    if (end == s || *end != '\0' || *p == '-') {
        c.add(e.line, e.key,
              "text " + quoted(k, e.value) +
                  " where a number belongs (decimal, 0x hex or 0 octal): the daemon uses " +
                  std::to_string(end == s ? 0 : (n & mask)));
        return;
    }
    if (n > mask)
        c.add(e.line, e.key,
              e.value + " is above " + std::to_string(k.max) + ": the daemon uses " + k.instead +
                  ", " + std::to_string(n & mask));
}

// Negative gains are normal, hence the signed strtol, and hex or octal are accepted through base
// 0. For text after a number the leading part decides: "-6dB" is reported as -6 if that lies in
// the range, otherwise as k.instead.
void check_gain(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty()) return;  // empty: the other gain key, or -80
    const char *s = e.value.c_str();
    char *end = nullptr;
    long n = std::strtol(s, &end, 0);
    bool in_range = n >= k.min && n <= k.max;
    if (end == s || *end != '\0') {
        c.add(e.line, e.key,
              "text " + quoted(k, e.value) + " where a gain belongs: the daemon uses " +
                  (in_range ? std::to_string(end == s ? 0 : n) : std::string(k.instead)));
        return;
    }
    if (!in_range)
        c.add(e.line, e.key,
              e.value + " is outside " + std::to_string(k.min) + " to " + std::to_string(k.max) +
                  ": the daemon uses " + k.instead);
}

// The comparison is on the exact text, so "01", "yes" and "1 " are all reported although some
// would read as a number. k.instead is appended without a null test; a flag key in the table must
// have one.
void check_flag(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty() || e.value == "0" || e.value == "1") return;
    c.add(e.line, e.key,
          quoted(k, e.value) + " is not 1 or 0: the daemon takes it as " + k.instead);
}

void check_path(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty() || e.value[0] == '/') return;
    c.add(e.line, e.key, quoted(k, e.value) + " is not an absolute path: " + k.instead);
}

// Choices are separated by '|' and compared whole, with case. The loop also builds the readable
// list as it goes, so the list is complete only when no choice matched, which is exactly when it
// is printed.
void check_choice(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty() || k.written) return;
    std::string_view all(k.choices);
    std::string list;
    std::size_t pos = 0;
    // The <= lets the last choice be taken when no bar follows it: for "a|b" pos goes 0, 2, 4, and
    // 4 is past the size of 3.
    while (pos <= all.size()) {
        std::size_t bar = all.find('|', pos);
        if (bar == std::string_view::npos) bar = all.size();
        std::string_view one = all.substr(pos, bar - pos);
        if (one == e.value) return;
        list += (list.empty() ? "" : ", ") + std::string(one);
        pos = bar + 1;
    }
    c.add(e.line, e.key, quoted(k, e.value) + " is not one of " + list + ": " + k.instead);
}

// Stops at the first bad character, one finding per value. For a secret key the message gives the
// character's position, counted from 1, instead of the character itself.
void check_keys(checker &c, const entry &e, const known_key &k) {
    for (std::size_t i = 0; i < e.value.size(); ++i) {
        if (is_key_char(e.value[i])) continue;
        std::string what = k.secret ? "character " + std::to_string(i + 1)
                                    : "'" + escape(std::string_view(&e.value[i], 1)) + "'";
        c.add(e.line, e.key,
              quoted(k, e.value) + " holds " + what +
                  ", which no telephone key gives (0-9 * # A-D): " + k.instead);
        return;
    }
}

// Zero passes without a finding, and so does 30 or more. Text is judged by its leading number:
// "12x" is read as 12 and then counted as 30, while "off" is read as 0 and means no reloads.
void check_reload_count(checker &c, const entry &e, const known_key &k) {
    if (e.value.empty()) return;
    long n;
    if (!whole_number(e.value, &n)) {
        long used = std::atoi(e.value.c_str());
        c.add(e.line, e.key,
              "text " + quoted(k, e.value) + " where a number belongs: the daemon reads " +
                  std::to_string(used) +
                  (used <= 0   ? " and never reloads the DSPs"
                   : used < 30 ? ", counted as 30"
                               : ""));
    } else if (n < 0) {
        c.add(e.line, e.key, e.value + " is negative: the DSPs are never reloaded");
    } else if (n >= 1 && n <= 29) {
        c.add(e.line, e.key,
              e.value + " is below 30: counted as 30 (a reload costs more than it saves)");
    }
}

// Must agree with effective_telport, which decides the limit for other keys. "-3" and "abc" serve
// no line, "4x" serves 4, "12" serves 8. An empty value has no digits and is reported as serving
// no line.
void check_line_count(checker &c, const entry &e, const known_key &k) {
    const char *s = e.value.c_str();
    char *end = nullptr;
    unsigned long n = std::strtoul(s, &end, 0);
    const char *p = s;
    while (*p == ' ' || *p == '\t') ++p;
    if (end == s || (*p == '-' && n != 0) || *end != '\0') {
        bool none = end == s || (*p == '-' && n != 0);
        c.add(e.line, e.key,
              "text " + quoted(k, e.value) + " where a line count belongs: the daemon " +
                  (none ? std::string("serves no line")
                        : "serves " + std::to_string(n > 8 ? 8 : n) + " lines"));
    } else if (n > static_cast<unsigned long>(k.max)) {
        c.add(e.line, e.key, e.value + " is above 8: only lines 1-8 are served");
    }
}

// A simple reading of the rule grammar: what makes a rule unable to ever match.
void check_digit_map(checker &c, const entry &e, const known_key &k) {
    bool voip = std::strncmp(k.pattern, "L%d_V", 5) == 0;
    // A VoIP map shares its buffer with the star rule put before it, which leaves 255 - 13 = 242
    // characters; other maps get the full 255.
    std::size_t room = voip ? PLAN_CHARS_MAX - STAR_RULE_LEN : PLAN_CHARS_MAX;
    if (e.value.size() > room)
        c.add(e.line, e.key,
              "the map is " + std::to_string(e.value.size()) + " characters: the daemon keeps " +
                  std::to_string(room) + ", the rules after that are lost");
    std::string_view map(e.value);
    std::size_t pos = 0;
    int number = 0;
    // Empty rules are skipped but still numbered, so in "11||[2-9" the broken rule is reported as
    // rule 3, its place between the bars.
    while (pos <= map.size()) {
        std::size_t bar = map.find('|', pos);
        if (bar == std::string_view::npos) bar = map.size();
        std::string_view rule = map.substr(pos, bar - pos);
        pos = bar + 1;
        ++number;
        if (rule.empty()) continue;
        std::string where = "rule " + std::to_string(number) + " '" + escape(rule, 40) + "'";
        std::size_t colon = rule.find(':');
        // Without a colon the position is npos and substr takes the whole rule as the pattern.
        // Whatever follows the colon is an action and isn't checked.
        std::string_view pattern = rule.substr(0, colon);
        if (colon != std::string_view::npos && pattern.empty()) {
            c.add(e.line, e.key, where + " has an action but no pattern: it never matches");
            continue;
        }
        std::string fault;
        // The loop ends at the first fault, so each rule gives one finding at most and later
        // faults show up only after the first is mended.
        for (std::size_t i = 0; i < pattern.size() && fault.empty(); ++i) {
            char ch = pattern[i];
            if (ch == '[') {
                std::size_t close = pattern.find(']', i + 1);
                if (close == std::string_view::npos) {
                    fault = "a set '[' without ']'";
                    break;
                }
                std::string_view set = pattern.substr(i + 1, close - i - 1);
                if (set.empty()) fault = "an empty set '[]'";
                // "[1-]" is caught here. The size test leaves a set that is just "-" alone, and
                // the loop below accepts '-' anywhere in a set.
                if (!set.empty() && set.back() == '-' && set.size() > 1)
                    fault = "a range without an end '[" + escape(set) + "]'";
                for (char s : set)
                    if (fault.empty() && s != '-' && !is_key_char(s))
                        fault = "'" + escape(std::string_view(&s, 1)) +
                                "' in a set, which no telephone key gives";
                // Moves to the closing bracket; the loop's own step then goes past it, so the ']'
                // branch below sees only brackets that were never opened.
                i = close;
            } else if (ch == ']') {
                fault = "a ']' without '['";
            } else if (ch == 'T' && i + 1 != pattern.size()) {
                fault = "'T' before the end of the pattern";
            } else if (!is_key_char(ch) && ch != 'x' && ch != 'X' && ch != '.' && ch != 'T') {
                fault = "'" + escape(std::string_view(&ch, 1)) + "', which no telephone key gives";
            }
        }
        if (!fault.empty()) c.add(e.line, e.key, where + " has " + fault + ": it never matches");
    }
}

// The setting's own parser gives both the verdict and the reason, so this check can't drift from
// the syntax it accepts. The parsed setting is dropped.
void check_disconnect(checker &c, const entry &e, const known_key &k) {
    disconnect_setting s;
    const char *why = nullptr;
    if (parse_disconnect_tone(e.value.c_str(), &s, &why) < 0)
        c.add(e.line, e.key, quoted(k, e.value) + " " + why + ": " + k.instead);
}

void check_value(checker &c, const entry &e, const known_key &k) {
    switch (k.kind) {
        case key_kind::text:
            break;
        case key_kind::path:
            check_path(c, e, k);
            break;
        case key_kind::number:
            check_number(c, e, k);
            break;
        case key_kind::wiring:
            check_wiring(c, e, k);
            break;
        case key_kind::gain:
            check_gain(c, e, k);
            break;
        case key_kind::flag:
            check_flag(c, e, k);
            break;
        case key_kind::choice:
            check_choice(c, e, k);
            break;
        case key_kind::keys:
            check_keys(c, e, k);
            break;
        case key_kind::digit_map:
            check_digit_map(c, e, k);
            break;
        case key_kind::reload_count:
            check_reload_count(c, e, k);
            break;
        case key_kind::line_count:
            check_line_count(c, e, k);
            break;
        case key_kind::disconnect:
            check_disconnect(c, e, k);
            break;
    }
    // Runs in addition to the check for the key's kind. The string_view makes this a comparison of
    // characters; two plain pointers would be compared by address.
    if (k.pattern == std::string_view("LANG") &&
        (e.value.find('/') != std::string::npos || e.value.find("..") != std::string::npos))
        c.add(e.line, e.key,
              "'" + escape(e.value) + "' holds '/' or '..': ignored, the prompts play in English");
}

// Whether the line or group in the key's name exists; false after a finding.
bool check_scope(checker &c, const entry &e, const known_key &k, long first, long second) {
    auto line_ok = [&](long n, bool from_one) {
        long number = from_one ? n : n + 1;
        if (from_one && n < 1) {
            c.add(e.line, e.key, "there is no line 0: this key numbers lines from 1");
            return false;
        }
        if (number > c.telport) {
            c.add(e.line, e.key,
                  "line " + std::to_string(number) + " is above TELPORT (" +
                      std::to_string(c.telport) + " lines): the daemon never reads it");
            return false;
        }
        return true;
    };
    auto group_ok = [&](long g) {
        if (g >= 1 && g <= 8) return true;
        c.add(e.line, e.key, "group " + std::to_string(g) + " does not exist: groups are 1-8");
        return false;
    };
    switch (k.scope) {
        case key_scope::line:
            return line_ok(first, true);
        case key_scope::index:
            return line_ok(first, false);
        case key_scope::group:
            return group_ok(first);
        case key_scope::line_group:
            // A bad line ends the test before the group is looked at, so a key wrong in both gives
            // one finding.
            return line_ok(first, true) && group_ok(second);
        default:
            return true;
    }
}

// ---- keys one edit away
// --------------------------------------------------------------------------

// One insertion, deletion, substitution or swap of neighbours apart.
bool one_edit(std::string_view a, std::string_view b) {
    if (a == b) return false;
    if (a.size() == b.size()) {
        std::size_t i = 0;
        while (a[i] == b[i]) ++i;
        if (a.substr(i + 1) == b.substr(i + 1)) return true;
        return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
               a.substr(i + 2) == b.substr(i + 2);
    }
    // Makes a the longer text. For "TELPOR" and "TELPORT" the match runs through all 6 characters
    // of the shorter one; dropping the next character of the longer leaves two empty rests, which
    // are equal.
    if (a.size() + 1 == b.size()) std::swap(a, b);
    if (b.size() + 1 != a.size()) return false;
    std::size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    return a.substr(i + 1) == b.substr(i);
}

// Finds keys wrong only in case, such as "telport", which are many edits away for one_edit. The
// casts matter because toupper is undefined for negative char values.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Every name the table's patterns give for lines 1-8 (indexes 0-7, groups 1-8).
std::vector<std::string> known_names() {
    std::vector<std::string> names;
    std::size_t n;
    const known_key *keys = known_keys(&n);
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
        const known_key &k = keys[i];
        switch (k.scope) {
            case key_scope::global:
                names.push_back(k.pattern);
                break;
            case key_scope::device:
                break;
            case key_scope::line_group:
                for (int a = 1; a <= 8; ++a)
                    for (int b = 1; b <= 8; ++b) {
                        std::snprintf(buf, sizeof buf, k.pattern, a, b);
                        names.push_back(buf);
                    }
                break;
            default: {
                int from = k.scope == key_scope::index ? 0 : 1;
                for (int a = from; a < from + 8; ++a) {
                    std::snprintf(buf, sizeof buf, k.pattern, a);
                    names.push_back(buf);
                }
            }
        }
    }
    return names;
}

// The exact name is known to be absent from the table when this is called. At most three names are
// kept, the first in table order, which limits the message for short keys close to many lines'
// names.
void check_unknown(checker &c, const entry &e, const std::vector<std::string> &names) {
    std::vector<std::string> near;
    for (const auto &name : names)
        if ((one_edit(e.key, name) || same_ignoring_case(e.key, name)) && near.size() < 3)
            near.push_back(name);
    if (near.empty()) return;  // another program's key: the store is shared
    std::string text = "not a key the daemon reads; did you mean " + near[0];
    // Joins the names as a sentence: two give "A or B", three give "A, B or C".
    for (std::size_t i = 1; i < near.size(); ++i)
        text += (i + 1 == near.size() ? " or " : ", ") + near[i];
    c.add(e.line, e.key, text + "?");
}

}  // namespace

// Each entry passes through a fixed row of tests: repeated key, unusable key, table lookup, binary
// value, scope, then value. A test that fails ends the row for that entry, except the repeat,
// whose later value is the one in use and still needs checking.
std::vector<cfg_finding> check_config_text(const std::string &text) {
    checker c;
    std::vector<entry> entries = read_entries(text, c);
    c.telport = effective_telport(entries);
    std::map<std::string, int, std::less<>> first_line;
    std::vector<std::string> names;
    for (const auto &e : entries) {
        std::string shown = escape(e.key);
        // emplace leaves an existing element alone, so a third or fourth setting still refers to
        // the first line.
        auto [it, fresh] = first_line.emplace(e.key, e.line);
        if (!fresh)
            c.add(e.line, shown,
                  "set again (first on line " + std::to_string(it->second) +
                      "): the daemon uses this later value");
        // has_binary lets high bytes pass, so a key that starts with one is tested for separately.
        // Reading key[0] relies on read_entries never storing an empty key.
        if (has_binary(e.key) || static_cast<unsigned char>(e.key[0]) >= 0x80) {
            c.add(e.line, shown, "the key holds binary bytes: no daemon key is like it");
            continue;
        }
        if (e.key.size() > KEY_CHARS_MAX) {
            c.add(e.line, escape(e.key, 40),
                  "key of " + std::to_string(e.key.size()) +
                      " characters: the daemon never reads keys longer than 254");
            continue;
        }
        long first = 0, second = 0;
        const known_key *k = find_known_key(e.key.c_str(), &first, &second);
        if (!k) {
            // The list is built at the first unknown key and reused, so a file with known keys
            // only never pays for it.
            if (names.empty()) names = known_names();
            check_unknown(c, e, names);
            continue;
        }
        // Comes before the value checks because they parse C strings and would stop at an embedded
        // NUL, judging only the part before it.
        if (has_binary(e.value)) {
            c.add(e.line, shown,
                  (k->secret ? std::string("the value") : "'" + escape(e.value) + "'") +
                      " holds binary bytes");
            continue;
        }
        if (k->written) continue;  // the daemon's own status: whatever is there, it rewrites
        // A value that is never read gets no remarks of its own; the finding about the line or
        // group is enough.
        if (!check_scope(c, e, *k, first, second)) continue;
        check_value(c, e, *k);
    }
    // Findings from read_entries were all added before the others, so they have to be merged by
    // line. The stable sort keeps findings of one line in the order they were made.
    std::stable_sort(c.findings.begin(), c.findings.end(),
                     [](const cfg_finding &a, const cfg_finding &b) { return a.line < b.line; });
    return c.findings;
}

// The result serves as an exit status, as with grep or diff: 0 for no findings, 1 for findings, 2
// when the file can't be read or the report can't be written.
int cfg_check_file(const char *path, std::FILE *out, std::FILE *err) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        std::fprintf(err, "ata-cfg: cannot read %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    // Tested before the open because opening a FIFO for reading would block until a writer came.
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(err, "ata-cfg: cannot read %s: not a regular file\n", path);
        return 2;
    }
    std::FILE *in = std::fopen(path, "rb");
    if (!in) {
        std::fprintf(err, "ata-cfg: cannot read %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    // fread returns 0 both at the end and on an error, so only ferror tells a short read from a
    // complete file. It must be asked before fclose, after which the stream may not be used.
    bool failed = std::ferror(in);
    std::fclose(in);
    if (failed) {
        std::fprintf(err, "ata-cfg: cannot read %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    auto findings = check_config_text(text);
    for (const auto &f : findings) {
        if (f.key.empty())
            std::fprintf(out, "%s:%d: %s\n", path, f.line, f.text.c_str());
        else
            std::fprintf(out, "%s:%d: %s: %s\n", path, f.line, f.key.c_str(), f.text.c_str());
    }
    // Output is buffered, so a full disk may show only at the flush. Without this test a truncated
    // report would end with the status of a complete one.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(err, "ata-cfg: cannot write the output: %s\n", std::strerror(errno));
        return 2;
    }
    return findings.empty() ? 0 : 1;
}
