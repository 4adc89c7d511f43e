// ata-cfg's commands: get, set, unset and list, with their usage and messages.
#include "config/cfg_tool.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/cfg_check.h"
#include "config/known_keys.h"
#include "platform/config_store.h"
#include "platform/framework.h"
#include "platform/fw_internal.h"
#include "utils/cli_options.h"

namespace {

// Runs one command against a key-value store: results go to out, complaints to err, and the exit
// status tells the shell how it went. ata_cfg_main settles the options and the store's path first.
// "check" is handed to cfg_check_file with the path alone; the other commands open a config_store
// while borrowed_log is in force, so that what the store logs reaches err through show and the
// shared messages pointer. "list" asks secret_key, which consults the key table, what to mask.
std::FILE *messages = stderr;

void usage(std::FILE *to) {
    std::fputs(
        "Usage: ata-cfg [--config FILE | --root DIR] [--show-secrets] COMMAND\n"
        "Commands:\n"
        "  get KEY          print the value of KEY (exit status 1 when it is not set)\n"
        "  set KEY VALUE    store VALUE for KEY\n"
        "  unset KEY        remove KEY\n"
        "  list             print every KEY=VALUE; passwords show as ****\n"
        "  check            report values the daemon cannot use as they stand, one a line\n"
        "                   (exit status 0 clean, 1 with findings, 2 store unreadable)\n"
        "Options:\n"
        "  --config FILE    the configuration store (default: /etc/ata.conf)\n"
        "  --root DIR       take the default store under DIR (DIR/etc/ata.conf)\n"
        "  --show-secrets   list passwords as they are stored\n"
        "  -h, --help       show this text\n"
        "  --version        show the version\n",
        to);
}

constexpr const char *kUsageLine =
    "Usage: ata-cfg [--config FILE | --root DIR] [--show-secrets] COMMAND";

// A value list does not show: the passwords of the table, and whatever else names itself one.
bool secret_key(const std::string &key) {
    long a, b;
    const known_key *k = find_known_key(key.c_str(), &a, &b);
    // The table has the last word: L1_FW_TO_VOIP_PASSWD matches a secret row, and a known key
    // without that mark is shown whatever its name. The name test below is left for keys the table
    // does not hold.
    if (k) return k->secret;
    std::string upper;
    // toupper is undefined for a negative char, so bytes above 127 go through unsigned char.
    // Upper-casing makes "my_passwd" count as a password too.
    for (char c : key) upper += char(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("PASSWD") != std::string::npos || upper.find("PASSWORD") != std::string::npos;
}

// The store's own complaints (unreadable file, malformed lines, failed writes) become the
// tool's messages; its informational records are not for a shell user.
void show(int level, const char *, const char *, int, const char *text) {
    // The hook's signature has no room for a stream, hence the file-wide messages pointer. Levels
    // above 2 are dropped.
    if (level <= 2) std::fprintf(messages, "ata-cfg: %s\n", text);
}

// Lends the log to the tool for one run and gives it back, hook and threshold as they were.
class borrowed_log {
  public:
    // The old hook, stream and level are each read before they are replaced; the other way round
    // the destructor would restore the tool's own settings.
    explicit borrowed_log(std::FILE *err) : saved_hook_(fw_get_log_hook()) {
        saved_err_ = messages;
        messages = err;
        saved_level_ = fw_log_level();
        fw_set_log_hook(show);
        fw_set_log_level(-1);
    }
    ~borrowed_log() {
        fw_set_log_hook(saved_hook_);
        fw_set_log_level(saved_level_);
        messages = saved_err_;
    }

  private:
    fw_log_hook saved_hook_;
    std::FILE *saved_err_;
    int saved_level_;
};

// A value that never reached its reader (a full disk, a closed pipe) is a failure, not a result.
int finish_output(std::FILE *out, std::FILE *err) {
    // Flushing brings out an error that buffering still hides, and ferror catches an earlier
    // failed write that a later successful flush would not report.
    if (std::fflush(out) == 0 && !std::ferror(out)) return 0;
    std::fprintf(err, "ata-cfg: cannot write the output: %s\n", std::strerror(errno));
    return 1;
}

}  // namespace

int ata_cfg_main(int argc, char **argv, std::FILE *out, std::FILE *err) {
    std::string config;
    std::string root;
    bool show_secrets = false;
    static const option long_opts[] = {
        {"config", required_argument, nullptr, 'c'},    {"root", required_argument, nullptr, 'r'},
        {"show-secrets", no_argument, nullptr, 's'},    {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, CLI_VERSION}, {nullptr, 0, nullptr, 0}};
    // '+': a value after the command may start with '-' ("set GAIN -6").
    cli_parser cli({"ata-cfg", kUsageLine, "+h", long_opts, err}, argc, argv);
    for (int c; (c = cli.next()) != -1;) {
        switch (c) {
            case 'h':
                usage(out);
                return 0;
            case CLI_VERSION:
                cli.print_version(out);
                return finish_output(out, err);
            case 's':
                show_secrets = true;
                break;
            case 'c':
            case 'r':
                // An empty value must be refused here, because an empty config string means "not
                // given" further down: "--config=" would otherwise quietly select the default
                // store.
                if (!*cli.value())
                    return cli.fail("option %s needs a value", c == 'c' ? "--config" : "--root");
                (c == 'c' ? config : root) = cli.value();
                break;
            default:
                return 2;
        }
    }
    int i = cli.index();
    auto usage_error = [&](std::FILE *, const char *fmt, const char *what) {
        return cli.fail(fmt, what);
    };
    if (i >= argc) return usage_error(err, "%s", "no command given");

    // --config wins over --root in whichever order they come. Trailing slashes go, so "/srv/x//"
    // gives "/srv/x/etc/ata.conf", while "/" and no root both give "/etc/ata.conf".
    if (config.empty()) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        config = (root == "/" ? std::string() : root) + "/etc/ata.conf";
    }

    // From here args and nargs cover only what follows the command: "ata-cfg set GAIN -6" leaves
    // nargs 2 with args[0] "GAIN".
    const char *cmd = argv[i++];
    int nargs = argc - i;
    char **args = argv + i;
    auto want = [&](int n) { return nargs == n; };

    if (std::strcmp(cmd, "check") == 0) {
        if (!want(0)) return usage_error(err, "%s", "check takes no arguments");
        return cfg_check_file(config.c_str(), out, err);
    }

    // Declared before the store, so the hook is in place when the store is opened and is given
    // back only after the store is destroyed, on every return below.
    borrowed_log log(err);
    config_store store(config.c_str());

    if (std::strcmp(cmd, "get") == 0) {
        if (!want(1)) return usage_error(err, "%s", "get takes one KEY");
        const char *v = store.get(args[0]);
        // Only null counts as not set; an empty string prints an empty line and succeeds.
        if (!v) {
            std::fprintf(err, "ata-cfg: %s is not set in %s\n", args[0], config.c_str());
            return 1;
        }
        std::fprintf(out, "%s\n", v);
        return finish_output(out, err);
    }
    if (std::strcmp(cmd, "set") == 0 || std::strcmp(cmd, "unset") == 0) {
        bool set = cmd[0] == 's';
        if (!want(set ? 2 : 1))
            return usage_error(err, "%s", set ? "set takes KEY and VALUE" : "unset takes one KEY");
        // Refused before the store is touched, with the usage status 2 rather than the 1 of a
        // failed write.
        if (!config_store::valid_key(args[0])) {
            std::fprintf(err,
                         "ata-cfg: invalid key '%s': it must not be empty, start with '#' "
                         "or hold '=' or a line break\n",
                         args[0]);
            return 2;
        }
        // Testing set first matters: for "unset KEY" args[1] is argv's terminating null.
        if (set && !config_store::valid_value(args[1])) {
            std::fprintf(err, "ata-cfg: invalid value for %s: it must not hold a line break\n",
                         args[0]);
            return 2;
        }
        // A null value asks for removal, so "set KEY ''" still stores an empty string.
        if (store.set(args[0], set ? args[1] : nullptr) < 0) {
            std::fprintf(err, "ata-cfg: could not %s %s in %s: %s\n", cmd, args[0], config.c_str(),
                         std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (std::strcmp(cmd, "list") == 0) {
        if (!want(0)) return usage_error(err, "%s", "list takes no arguments");
        // An empty password is printed as empty, not as ****, so the listing tells "no password"
        // from a hidden one.
        for (auto &[k, v] : store.list())
            std::fprintf(out, "%s=%s\n", k.c_str(),
                         show_secrets || v.empty() || !secret_key(k) ? v.c_str() : "****");
        return finish_output(out, err);
    }
    return usage_error(err, "unknown command '%s'", cmd);
}
