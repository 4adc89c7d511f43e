// The configuration keys the daemon reads or writes, in one table, with what it makes of them.
#pragma once

#include <cstddef>

// What the number in a key's name counts.
enum class key_scope {
    global,      // no number: "TELPORT"
    line,        // line number from 1: "L%d_V_DIGIT_MAP"
    index,       // line index from 0: "STATUS_LINE%d", "VPDSP%d_CGC_E"
    group,       // H.323 group 1-8: "H323_GROUP%d_NUMBER"
    line_group,  // line number from 1, then group 1-8: "H323_L%d_IN_G%d"
    device,      // a network device name: "@%s_ip"
};

// How the daemon reads the value.
enum class key_kind {
    text,          // taken as it is
    number,        // atoi: leading digits, text gives 0
    wiring,        // strtoul base 0 (decimal, 0x hex, 0 octal), cut to `max`'s bits
    gain,          // strtol base 0, -96..56, else -4
    flag,          // exactly "1" is on; anything else off
    choice,        // one of `choices`; anything else as described
    keys,          // keyed on a telephone: 0-9 * # A-D
    digit_map,     // rules of the dial plan
    reload_count,  // atoi; 1-29 count as 30, 0 or less never
    line_count,    // TELPORT: strtoul base 0, 0-8
    disconnect,    // a country code, on/off steps in ms or "auto" (utils/national_tones.h)
    path,          // an absolute file path
};

struct known_key {
    const char *pattern;  // the key with %d (or %s) where its number goes
    key_scope scope;
    key_kind kind;
    long min, max;        // accepted numbers (number, wiring, gain)
    const char *choices;  // choice: the accepted values, separated by '|'
    const char *instead;  // what the daemon does with a value it cannot use as it stands
    bool secret;          // never shown in a finding
    bool written;         // written by the daemon, not read
};

// The table and its length.
const known_key *known_keys(std::size_t *count);

// Matches a concrete key against a pattern; on success fills the numbers in its name (up to
// two; 0 where there is none). A number with a leading zero does not match: the daemon
// formats "L1_", never "L01_".
bool key_matches(const char *pattern, const char *key, long *first, long *second);

// The entry the key names, or null.
const known_key *find_known_key(const char *key, long *first, long *second);
