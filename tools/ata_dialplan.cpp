// ata-dialplan: replays keys against a line's dial plans, as the line would take them.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dial_plan/dial_key.h"
#include "dial_plan/dial_plan_check.h"
#include "dial_plan/dial_plan_source.h"
#include "dial_plan/dial_rewrite.h"
#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "dial_plan/star_cmd.h"
#include "fxo/fxo_channel.h"
#include "platform/cli_options.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

// Replays a number through the daemon's own dial plan code and reports what comes out, without
// opening a telephone device. main parses the command line, points the framework at the chosen
// store, loads the digit map and sets up one channel, which then goes to replay_keys or
// replay_pstn. Both check the configured rules, run the daemon's functions on that channel and
// print text or one JSON object. Complaints logged on the way and problems found by check gather
// in one list, which is printed just before the result. The order in main matters: the store must
// be chosen before anything reads a setting.
constexpr int MAX_LINES = 8;

void usage(std::FILE *to) {
    std::fputs(
        "Usage: ata-dialplan [--root DIR] [--config FILE] [--line N] [--json] KEYS\n"
        "       ata-dialplan [--root DIR] [--config FILE] [--line N] [--json] --pstn NUMBER\n"
        "\n"
        "Shows what a line's dial plans do with a number, using the daemon's own matching.\n"
        "\n"
        "KEYS are the keys a PSTN caller presses towards VoIP (0-9, * and #), one after the\n"
        "other. For each key the tool shows how the line's rules stand (prefix_rule, full_rule,\n"
        "chosen_rule, rule_exact), then whether a rule completed the number, and what the\n"
        "agent is sent after rewriting, or which star code is served and what it speaks.\n"
        "As on the line, '*' is stored without trying the rules and '#' dials at once; when\n"
        "the keys run out first, the inter-digit timeout dials what was keyed.\n"
        "\n"
        "--pstn NUMBER shows what the line dials on the PSTN for a \"PDIAL\" with NUMBER.\n"
        "\n"
        "Options:\n"
        "  --root DIR     the device's files under DIR: the store DIR/etc/ata.conf and the\n"
        "                 digit map DIR/tmp/digit_map (default: /)\n"
        "  --config FILE  the configuration store (default: /etc/ata.conf under the root)\n"
        "  --line N       the line, 1 to 8 as the configuration numbers them (default: 1)\n"
        "  --json         print one JSON object: outcome (\"sent\", \"star\" or \"none\"), "
        "number,\n"
        "                 trigger (\"match\", \"pound\" or \"timeout\"), rule, spoken and "
        "language\n"
        "                 for a star code; with --pstn, dialled (null when nothing is dialled)\n"
        "  -h, --help     show this text\n"
        "  --version      show the version\n"
        "\n"
        "Rules that are written wrong get a warning naming the key, the rule and the place.\n"
        "Exit status: 0 shown, 1 the output could not be written, 2 a bad option or line.\n",
        to);
}

constexpr const char *kUsageLine =
    "Usage: ata-dialplan [--root DIR] [--config FILE] [--line N] [--json] KEYS | --pstn NUMBER";

// The messages of a bad command line; set by parse.
cli_parser *command_line = nullptr;

// Returns the status that the parser's fail gives, so parse can pass it straight on to main.
// command_line points at a local of parse, so this may be called only while parse is running.
int usage_error(const std::string &message) {
    return command_line->fail("%s", message.c_str());
}

// The daemon's own complaints (a plan cut, a rule left out, an unreadable store) become
// warnings; its trace is not for the person running the tool.
std::vector<std::string> *logged_warnings = nullptr;

// Keeps messages of level 2 and below, each text once, so a complaint repeated by several calls
// gives one warning. The text is copied into the list and need not outlive the call.
void collect(int level, const char *, const char *, int, const char *text) {
    if (level > 2 || !logged_warnings) return;
    for (const std::string &w : *logged_warnings)
        if (w == text) return;
    logged_warnings->push_back(text);
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            // Six characters and the closing zero fit in the eight bytes, as c is at most 0xff.
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Keeps "no value" apart from an empty text: a null pointer gives null, "" gives a pair of quotes.
std::string json_or_null(const char *s) {
    return s ? json_string(s) : "null";
}

// A text for the terminal: bytes that would garble it are shown as \xNN.
std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += char(c);
        }
    }
    return out;
}

// The state of the line right after one key. The rule texts are copies, because the channel they
// come from goes on changing with the next key. result is what dial_key_step returned: 1 ends the
// number as complete, 2 dials at once, and other values let the replay go on.
struct step {
    char key;
    bool stored;
    int result;
    std::string digits, prefix_rule, full_rule, chosen_rule;
    int rule_exact;
};

// What parse hands to main. An empty root or config means the option was not given, and the
// framework's own setting then stays in force. line counts from 1 here, while the channel's id
// counts from 0.
struct options {
    std::string root, config, keys, pstn;
    int line = 1;
    bool json = false;
    bool pstn_mode = false;
};

// Returns -1 when parsed, else the exit status (0 after --help).
int parse(int argc, char **argv, options &o) {
    static const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                                       {"config", required_argument, nullptr, 'c'},
                                       {"pstn", required_argument, nullptr, 'p'},
                                       {"line", required_argument, nullptr, 'l'},
                                       {"json", no_argument, nullptr, 'j'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, CLI_VERSION},
                                       {nullptr, 0, nullptr, 0}};
    // A key sequence may well start with '*' or '#', never with '-'; options may follow it.
    cli_parser cli({"ata-dialplan", kUsageLine, "h", long_opts, stderr}, argc, argv);
    command_line = &cli;
    for (int c; (c = cli.next()) != -1;) {
        // The switch below has no case for 'h' or CLI_VERSION, so they must be dealt with here; in
        // the default branch they would end as a bad option with status 2.
        if (cli.answered(c, usage)) return 0;
        std::string v = cli.value() ? cli.value() : "";
        switch (c) {
            case 'j':
                o.json = true;
                break;
            case 'r':
            case 'c':
                if (v.empty())
                    return usage_error(std::string("option ") + (c == 'r' ? "--root" : "--config") +
                                       " needs a value");
                (c == 'r' ? o.root : o.config) = v;
                break;
            case 'p':
                if (v.empty()) return usage_error("option --pstn needs a NUMBER");
                o.pstn = v;
                o.pstn_mode = true;
                break;
            case 'l': {
                if (v.empty()) return usage_error("option --line needs a line number, 1 to 8");
                char *end = nullptr;
                // strtol sets errno on overflow but does not clear it on success, so an old value
                // would make a good number look wrong. "3x" is refused by *end, "0" and "9" by the
                // range.
                errno = 0;
                long n = std::strtol(v.c_str(), &end, 10);
                if (*end || errno || n < 1 || n > MAX_LINES)
                    return usage_error("unknown line '" + v + "': lines are numbered 1 to 8");
                o.line = int(n);
                break;
            }
            default:
                return 2;
        }
    }
    std::vector<std::string> args(argv + cli.index(), argv + argc);
    // pstn_mode rather than the text decides which form was asked for. In this form a leftover
    // word is an error and the checks on KEYS are skipped.
    if (o.pstn_mode) {
        if (!args.empty()) return usage_error("give either KEYS or --pstn NUMBER, not both");
        return -1;
    }
    // A single empty argument, as an unset shell variable in quotes gives, counts as no keys.
    if (args.empty() || (args.size() == 1 && args[0].empty()))
        return usage_error("no KEYS given (or --pstn NUMBER)");
    if (args.size() > 1)
        return usage_error("give the keys as one word, such as 9123, not '" + args[0] + " " +
                           args[1] + "'");
    o.keys = args[0];
    // Checked here, so replay_keys sees nothing but digits, '*' and '#'. The cast is needed
    // because isdigit is undefined for negative char values.
    for (char c : o.keys)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '*' && c != '#')
            return usage_error("'" + shown(std::string(1, c)) +
                               "' in KEYS is not a telephone key: keys are 0-9, * and #");
    return -1;
}

// The lines the daemon serves, as start-up counts them from "TELPORT".
int served_lines() {
    // An unset value means all 8 lines. Base 0 lets the prefix choose the base, so "4" and "0x4"
    // both give 4 and "010" gives 8. Larger values are held to 8, including those that overflow.
    const char *value = getsyscfg("TELPORT");
    if (!value) return MAX_LINES;
    char *end = nullptr;
    unsigned long n = std::strtoul(value, &end, 0);
    const char *first = value;
    while (*first == ' ' || *first == '\t') ++first;
    // A text without a number serves no line. The minus sign needs its own test because strtoul
    // accepts "-1" and wraps it to a huge value, which the limit below would turn into 8 lines.
    if (end == value || (*first == '-' && n != 0)) return 0;
    return n > MAX_LINES ? MAX_LINES : int(n);
}

// Warnings for the rules of one configured text.
void check(const char *name, const char *plan, std::vector<std::string> &warnings) {
    if (!plan || !*plan) return;
    rule_problem found[32];
    // The count may be larger than the array, so the loop stops at 32 entries and a last warning
    // says that there were more.
    int n = check_dial_plan(plan, found, 32);
    std::string text = plan;
    for (int i = 0; i < n && i < 32; ++i) {
        // The rule's text, for the message.
        std::size_t start = 0;
        // Rules are numbered from 1, so rule r starts after r - 1 bars. In "9xx|0x.|11", rule 2
        // starts at 4 and the next bar is at 7, which gives "0x.". For the last rule find returns
        // npos, and substr then takes all that is left.
        for (int r = 1; r < found[i].rule; ++r) start = text.find('|', start) + 1;
        std::string rule = text.substr(start, text.find('|', start) - start);
        // Cut before escaping, so an escape such as \x1b is not split. Even 40 escaped bytes take
        // only 160 characters of msg.
        if (rule.size() > 40) rule = rule.substr(0, 40) + "...";
        char msg[512];
        std::snprintf(msg, sizeof msg, "%s rule %d \"%s\", character %d: %s", name, found[i].rule,
                      shown(rule).c_str(), found[i].character, found[i].what);
        warnings.push_back(msg);
    }
    if (n > 32) warnings.push_back(std::string(name) + ": more problems not shown");
}

// An empty cell would look like a gap in the row and make the columns hard to tell apart, so it
// gets a dash.
std::string table_cell(const std::string &s) {
    return s.empty() ? "-" : shown(s);
}

// Builds all rows as text first, because a column's width is known only when its longest cell is.
// heads, the cells of each row and the width list must keep the same seven columns.
void print_steps(const std::vector<step> &steps) {
    const char *heads[] = {"key",       "digits",      "result",    "prefix_rule",
                           "full_rule", "chosen_rule", "rule_exact"};
    std::vector<std::vector<std::string>> rows;
    rows.push_back(std::vector<std::string>(std::begin(heads), std::end(heads)));
    for (const step &s : steps) {
        // The key is looked at before the result, so '#' and '*' get their own wording whatever
        // number the step returned.
        std::string result = s.key == '#'   ? "dial now"
                             : s.key == '*' ? "stored, rules not tried"
                             : s.result     ? "complete"
                                            : "not complete";
        if (!s.stored) result += " (key not stored: 127 keys held)";
        rows.push_back({std::string(1, s.key), shown(s.digits), result, table_cell(s.prefix_rule),
                        table_cell(s.full_rule), table_cell(s.chosen_rule),
                        std::to_string(s.rule_exact)});
    }
    std::vector<std::size_t> width(7, 0);
    for (auto &r : rows)
        for (std::size_t c = 0; c < r.size(); ++c)
            if (r[c].size() > width[c]) width[c] = r[c].size();
    for (auto &r : rows) {
        std::string line;
        for (std::size_t c = 0; c < r.size(); ++c) {
            line += r[c];
            // Pads to the column's width plus two blanks. In a column 3 wide, "9" gets 4 blanks.
            // The last column gets none, so lines do not end in blanks.
            if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
        }
        std::printf("%s\n", line.c_str());
    }
}

// Output is buffered, so a full disk may show only at the flush, while ferror remembers a write
// that failed earlier. Both replays end here to turn either into status 1.
int finish() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "ata-dialplan: cannot write the output: %s\n", std::strerror(errno));
    return 1;
}

// Sends the warnings to stderr in both output forms and appends them to json as one more member.
// That text starts with a comma, so it must follow another member of the object.
void print_warnings(const std::vector<std::string> &warnings, std::string &json) {
    for (const std::string &w : warnings)
        std::fprintf(stderr, "ata-dialplan: warning: %s\n", w.c_str());
    json += ", \"warnings\": [";
    for (std::size_t i = 0; i < warnings.size(); ++i)
        json += (i ? ", " : "") + json_string(warnings[i]);
    json += "]";
}

// The order of the tests gives the reason: a map that was not loaded is reported as such before
// the setting that enables it is looked at.
std::string map_state() {
    if (!digit_map_loaded) return "not loaded (no digit map file, or an empty one)";
    if (!use_load_digit_map()) return "loaded but not in use (USE_LOADED_DIGIT_MAP is not \"1\")";
    return std::string("in use: ") + shown(d_plan_b);
}

// Shows the road from the agent to the PSTN. The rewriting works on the channel, and the plan text
// built here is only for the output.
int replay_pstn(const options &o, fxo_channel &ch, std::vector<std::string> &warnings) {
    char key[32];
    std::snprintf(key, sizeof key, "L%d_P_DIGIT_MAP", o.line);
    check(key, getsyscfg(key), warnings);
    if (use_load_digit_map()) check("digit map", d_plan_b, warnings);
    char plan[DIGIT_MAP_SIZE] = {};
    build_pstn_digit_map(ch.id, plan);
    // The agent's text after "PDIAL": leading blanks are skipped.
    const char *text = o.pstn.c_str();
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    // The rewriting works in place, so it gets a copy, and o.pstn stays as typed for the output.
    // Text beyond 255 characters is cut.
    char number[256];
    std::snprintf(number, sizeof number, "%s", text);
    rewrite_pstn_number(&ch, number, sizeof number);
    bool dialled = number[0] != '\0';

    std::string json;
    // Comes after the plan has been built and the number rewritten, since what those calls log is
    // added to this same list through collect.
    print_warnings(warnings, json);
    if (o.json) {
        std::printf("{\"line\": %d, \"plan\": %s, \"number\": %s, \"dialled\": %s%s}\n", o.line,
                    json_string(plan).c_str(), json_string(o.pstn).c_str(),
                    dialled ? json_string(number).c_str() : "null", json.c_str());
    } else {
        std::printf("line %d, PSTN plan: %s\n", o.line, plan[0] ? shown(plan).c_str() : "(empty)");
        std::printf("loaded digit map: %s\n", map_state().c_str());
        std::printf("number from the agent: %s\n", shown(o.pstn).c_str());
        if (dialled)
            std::printf("dialled on the PSTN line: %s\n", shown(number).c_str());
        else
            std::printf("nothing is dialled: the number is empty%s\n",
                        text[0] ? " after rewriting" : "");
    }
    return finish();
}

// Feeds the keys one by one to dial_key_step until one ends the number, then rewrites what was
// collected and works out whether it is sent, served as a star code or dropped. The channel holds
// the rule state between keys, so the steps must run in order on the same channel.
int replay_keys(const options &o, fxo_channel &ch, std::vector<std::string> &warnings) {
    char key[32];
    std::snprintf(key, sizeof key, "L%d_V_DIGIT_MAP", o.line);
    check(key, getsyscfg(key), warnings);
    if (use_load_digit_map()) check("digit map", d_plan_b, warnings);
    char voip[DIAL_PLAN_SIZE];
    get_voip_dial_plan(ch.id, voip);

    // A dialling starts afresh, as when the line answers the call.
    clear_dial_rules(&ch);
    char digits[sizeof ch.machine.digits] = {};
    std::vector<step> steps;
    // This stands unless a key ends the number, so running out of keys needs no case of its own.
    const char *trigger = "timeout";
    std::string rule;
    bool have_rule = false;
    std::size_t used = 0;
    for (char k : o.keys) {
        // Whether a key was kept is seen from the length alone: it was stored if digits grew.
        std::size_t before = std::strlen(digits);
        int r = dial_key_step(&ch, digits, sizeof digits, k);
        ++used;
        steps.push_back({k, std::strlen(digits) > before, r, digits, ch.prefix_rule, ch.full_rule,
                         ch.chosen_rule, ch.rule_exact});
        // Both endings leave the loop with the deciding key already counted in used. If '#' ends
        // "12#45", used is 3 and the unused keys are "45".
        if (r == 2) {
            trigger = "pound";
            break;
        }
        if (r == 1) {
            trigger = "match";
            // A number can be complete with no chosen rule. This flag keeps that apart, so that
            // JSON gives null and the text explains it.
            have_rule = ch.chosen_rule[0] != '\0';
            rule = ch.chosen_rule;
            break;
        }
    }
    std::string unused = o.keys.substr(used);

    // The dial-out: an empty number sends nothing.
    const char *outcome = "none";
    char number[sizeof digits];
    // Rewritten in a copy, because the text output below still shows the digits as they were
    // keyed.
    std::snprintf(number, sizeof number, "%s", digits);
    star_speech speech{};
    if (number[0]) {
        int r = rewrite_voip_number(&ch, number, sizeof number);
        // star_cmd_speech is asked only when the rewriting returned more than 1, and anything but
        // 2 from it leaves the number as sent. speech is read further down only for a star code.
        outcome = r > 1 && star_cmd_speech(number, &speech) == 2 ? "star" : "sent";
    }
    bool star = std::strcmp(outcome, "star") == 0;

    std::string json;
    print_warnings(warnings, json);
    if (o.json) {
        std::string keys = "[";
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const step &s = steps[i];
            keys += std::string(i ? ", " : "") + "{\"key\": " + json_string(std::string(1, s.key)) +
                    ", \"stored\": " + (s.stored ? "true" : "false") +
                    ", \"digits\": " + json_string(s.digits) +
                    ", \"result\": " + std::to_string(s.result) +
                    ", \"prefix_rule\": " + json_string(s.prefix_rule) +
                    ", \"full_rule\": " + json_string(s.full_rule) +
                    ", \"chosen_rule\": " + json_string(s.chosen_rule) +
                    ", \"rule_exact\": " + std::to_string(s.rule_exact) + "}";
        }
        keys += "]";
        std::string out =
            "{\"line\": " + std::to_string(o.line) + ", \"plan\": " + json_string(voip) +
            ", \"digit_map\": " + json_or_null(use_load_digit_map() ? d_plan_b : nullptr) +
            ", \"keys\": " + keys + ", \"unused_keys\": " + json_string(unused) +
            ", \"outcome\": " + json_string(outcome) +
            ", \"number\": " + json_or_null(std::strcmp(outcome, "none") ? number : nullptr) +
            ", \"trigger\": " + json_string(trigger) +
            ", \"rule\": " + json_or_null(have_rule ? rule.c_str() : nullptr);
        if (star)
            out += ", \"spoken\": " + json_string(speech.text) +
                   ", \"language\": " + json_string(speech.language);
        std::printf("%s%s}\n", out.c_str(), json.c_str());
        return finish();
    }

    std::printf("line %d, VoIP plan: %s\n", o.line, shown(voip).c_str());
    std::printf("loaded digit map: %s\n", map_state().c_str());
    print_steps(steps);
    if (std::strcmp(trigger, "match") == 0) {
        if (have_rule)
            std::printf("complete after %s by rule %s\n", shown(digits).c_str(),
                        shown(rule).c_str());
        else
            std::printf(
                "complete after %s by a rule without a fixed part: no rule was chosen, "
                "the whole plan rewrites the number\n",
                shown(digits).c_str());
    } else if (std::strcmp(trigger, "pound") == 0) {
        std::printf("'#' dials %s at once\n", shown(digits).c_str());
    } else {
        std::printf("no rule completed %s: the inter-digit timeout dials it\n",
                    shown(digits).c_str());
    }
    if (!unused.empty())
        std::printf("keys after the number was dialled are not part of it: %s\n",
                    shown(unused).c_str());
    if (star)
        std::printf("star code %s served: speaks %s in %s; nothing is sent to the agent\n",
                    shown(number).c_str(), shown(speech.text).c_str(),
                    speech.language[0] ? shown(speech.language).c_str() : "the LANG language");
    else if (std::strcmp(outcome, "sent") == 0)
        std::printf("sent to the agent: %s\n",
                    number[0] ? shown(number).c_str() : "\"\" (an action cleared the number)");
    else
        std::printf("nothing is sent to the agent\n");
    return finish();
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    int status = parse(argc, argv, o);
    // parse gives -1 to go on, so 0 after the help text and the error statuses both end the
    // program here.
    if (status >= 0) return status;

    if (!o.root.empty()) fw_set_root(o.root.c_str());
    if (!o.config.empty()) {
        // A store named on the command line that is not there is a mistake, not an empty store.
        if (std::FILE *f = std::fopen(o.config.c_str(), "r")) {
            std::fclose(f);
        } else {
            std::fprintf(stderr, "ata-dialplan: cannot read the configuration store %s: %s\n",
                         o.config.c_str(), std::strerror(errno));
            return 2;
        }
        fw_set_config_path(o.config.c_str());
    }
    std::vector<std::string> warnings;
    // The list must be in place before the hook is set and before the settings are read, so that
    // complaints about the store itself are kept as well.
    logged_warnings = &warnings;
    fw_set_log_level(-1);
    fw_set_log_hook(collect);

    int lines = served_lines();
    if (o.line > lines) {
        std::fprintf(stderr, "ata-dialplan: line %d is not served: TELPORT in %s gives %d line%s\n",
                     o.line, fw_config_path(), lines, lines == 1 ? "" : "s");
        return 2;
    }
    // Must follow the choice of root, which decides where the map is found, and come before the
    // replays, which read digit_map_loaded and d_plan_b.
    load_digit_map();

    // The line as the daemon creates it, without any device: nothing here opens one.
    static fxo_channel ch{};
    ch.id = o.line - 1;
    // The channel starts zeroed, and 0 is a valid descriptor, normally stdin. -1 marks both as not
    // open.
    ch.dsp.ctl_fd = -1;
    ch.dsp.data_fd = -1;
    return o.pstn_mode ? replay_pstn(o, ch, warnings) : replay_keys(o, ch, warnings);
}
