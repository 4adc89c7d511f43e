// The VoIP and PSTN plans of a line, and the H.323 default plan, from the configuration.
#include "dial_plan/dial_plan_source.h"

#include <cstdio>
#include <cstring>

#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

const char STAR_RULE[] = "*xx:star_cmd|";

// The line's own map after what out already holds, cut to 255 characters in all; a cut is
// logged with the key, since the rest of the map is never used.
void append_line_map(char *out, const char *key_format, int line) {
    const char *map = get_syscfg(key_format, line + 1);
    if (!map || !*map) return;
    std::size_t used = std::strlen(out);
    std::size_t len = std::strlen(map);
    std::size_t room = DIAL_PLAN_SIZE - 1 - used;
    std::size_t take = len < room ? len : room;
    std::memcpy(out + used, map, take);
    out[used + take] = '\0';
    if (take < len) {
        char key[32];
        std::snprintf(key, sizeof key, key_format, line + 1);
        ATA_LOG(2, "line %d: %s is cut after %zu of its %zu characters: the plan holds 255",
                line + 1, key, take, len);
    }
}

// One rule "V:-V|" for a value that is present and not empty; a rule that does not fit whole
// is left out.
void add_number_rule(char *out, const char *value, const char *key) {
    if (!value || !*value) return;
    char rule[2 * DEFAULT_PLAN_SIZE + 4];
    int len = std::snprintf(rule, sizeof rule, "%s:-%s|", value, value);
    if (len < 0) return;
    std::size_t need = std::size_t(len);
    if (need >= sizeof rule || append_whole_rules(out, DEFAULT_PLAN_SIZE, rule, need) > 0)
        ATA_LOG(2, "default plan: the rule of %s left out: the plan holds 127 characters", key);
}

void add_rule_of(char *out, const char *format, int n) {
    char key[64];
    std::snprintf(key, sizeof key, format, n);
    add_number_rule(out, getsyscfg(key), key);
}

// A line's plan of one direction, with the loaded map in front while it is in use.
void with_loaded_map(int line, char *out, void (*plan_of)(int, char *)) {
    if (!use_load_digit_map()) {
        plan_of(line, out);
        return;
    }
    char plan[DIAL_PLAN_SIZE];
    plan_of(line, plan);
    get_digit_map(out, plan);
}

}  // namespace

void get_voip_dial_plan(int line, char *out) {
    std::memcpy(out, STAR_RULE, sizeof STAR_RULE);
    append_line_map(out, "L%d_V_DIGIT_MAP", line);
}

void get_default_dial_plan(int line, char *out) {
    if (equals(getsyscfg("ENDPOINT_TYPE"), "H323")) {
        const char *mode = getsyscfg("H323_CONFIG_MODE");
        if (equals(mode, "SINGLE_MODE")) {
            add_number_rule(out, getsyscfg("H323_PHONE_NUM"), "H323_PHONE_NUM");
            add_number_rule(out, getsyscfg("H323_GW_PREFIX"), "H323_GW_PREFIX");
        } else if (equals(mode, "LINE_MODE")) {
            add_rule_of(out, "H323_LINE%d_NUMBER", line + 1);
            add_rule_of(out, "H323_LINE%d_GW_PREFIX", line + 1);
        } else {
            for (int g = 1; g <= 8; ++g) {
                if (!equals(get_syscfg("H323_L%d_IN_G%d", line + 1, g), "1")) continue;
                add_rule_of(out, "H323_GROUP%d_NUMBER", g);
                add_rule_of(out, "H323_GROUP%d_GW_PREFIX", g);
            }
        }
    }
    ATA_LOG(4, "prefix=%s", out);
}

void get_pstn_dial_plan(int line, char *out) {
    out[0] = '\0';
    append_line_map(out, "L%d_P_DIGIT_MAP", line);
    char def[DEFAULT_PLAN_SIZE] = {};
    get_default_dial_plan(line, def);
    if (def[0]) {
        // The '|' goes in only with a rule after it: alone it would end the plan in an empty
        // rule, which takes every number.
        std::size_t used = std::strlen(out);
        std::size_t sep = used > 0 && out[used - 1] != '|' ? 1 : 0;
        std::size_t room = DIAL_PLAN_SIZE - 1 - used;
        char tail[DEFAULT_PLAN_SIZE] = {};
        if (room > sep)
            append_whole_rules(tail, room - sep + 1 < sizeof tail ? room - sep + 1 : sizeof tail,
                               def, std::strlen(def));
        if (tail[0]) {
            if (sep) out[used++] = '|';
            std::memcpy(out + used, tail, std::strlen(tail) + 1);
        }
        if (std::strcmp(tail, def) != 0)
            ATA_LOG(2, "line %d: default plan %s left out in part: the PSTN plan holds 255",
                    line + 1, def);
    }
    ATA_LOG(4, "dial_plan=%s", out);
}

void build_voip_digit_map(int line, char *out) {
    with_loaded_map(line, out, get_voip_dial_plan);
}

void build_pstn_digit_map(int line, char *out) {
    with_loaded_map(line, out, get_pstn_dial_plan);
}
