// ata-linesim: runs the daemon on a simulated 8-line board, with a console.
//
// Sets up a root directory, serves the board's devices under it, plays the VoIP agent on the
// line sockets, starts `ata --root ROOT --config ROOT/etc/ata.conf --log-stderr` as a child
// (its output in ROOT/ata.log) and reads console commands from the terminal or a script.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent_peer.h"
#include "board.h"
#include "console.h"
#include "platform/cli_options.h"
#include "root_setup.h"
#include "server.h"

namespace fs = std::filesystem;

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "Usage: ata-linesim [OPTION]...\n"
        "  runs ata on a simulated board of 8 FXO lines and gives a console (type help)\n"
        "  --root DIR       root directory of the daemon (default: a new /tmp/ata.XXXXXX)\n"
        "  --bin-dir DIR    where ata, set_gain and reload_dsp are (default: beside ata-linesim,\n"
        "                   or the installed layout: ../sbin/ata and ../libexec/ata-sim/)\n"
        "  --prompts DIR    prompt files copied to ROOT/usr/au (default: the source tree's "
        "share/au,\n"
        "                   also from a build tree outside it, or the installed share/ata/au)\n"
        "  --lines N        lines the daemon serves, TELPORT (default 8)\n"
        "  --set KEY=VALUE  an extra configuration key (repeatable)\n"
        "  --no-agent       leave the agent out: another program binds /tmp/.ippui_cli<line>\n"
        "  --script FILE    run the commands of FILE (- for standard input) and leave;\n"
        "                   the exit status is 1 when a command failed or the script\n"
        "                   was interrupted\n"
        "  --keep-root      do not remove the temporary root at the end\n"
        "  -h, --help       this text\n"
        "  --version        show the version\n");
}

volatile sig_atomic_t interrupted = 0;
void on_signal(int) {
    interrupted = 1;
}

std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    return fs::path(buf).parent_path().string();
}

// A board already serving this root answers on its control socket: a second one would take
// its device sockets away.
bool board_runs_under(const std::string &root) {
    std::string path = root + "/tmp/.linesim";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    bool answers = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(s);
    return answers;
}

// What the command line asks for.
struct linesim_options {
    std::string root;  // empty: a new temporary root
    std::string bin_dir, prompts, script;
    std::string daemon;  // the ata found in prepare
    bool agent_on = true, keep_root = false, have_script = false;
    sim::root_options board;  // lines and extra keys; prompts and programs are found later
};

constexpr int PARSED = -1;

// Where the install rules put the daemon and the stand-ins, seen from ata-linesim's directory.
#ifdef ATA_REL_SBIN
constexpr const char *kInstalledSbin = ATA_REL_SBIN;
constexpr const char *kInstalledTools = ATA_REL_TOOLS;
#else
constexpr const char *kInstalledSbin = "../sbin";
constexpr const char *kInstalledTools = "../libexec/ata-sim";
#endif

// Fills o from the command line; returns PARSED, or the exit status when the run ends here
// (--help, a usage error).
int parse_options(int argc, char **argv, linesim_options &o) {
    static const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                                       {"bin-dir", required_argument, nullptr, 'b'},
                                       {"prompts", required_argument, nullptr, 'p'},
                                       {"lines", required_argument, nullptr, 'l'},
                                       {"set", required_argument, nullptr, 's'},
                                       {"no-agent", no_argument, nullptr, 'n'},
                                       {"script", required_argument, nullptr, 'S'},
                                       {"keep-root", no_argument, nullptr, 'k'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, CLI_VERSION},
                                       {nullptr, 0, nullptr, 0}};
    cli_parser cli({"ata-linesim", "Usage: ata-linesim [OPTION]...", "h", long_opts, stderr}, argc,
                   argv);
    for (int c; (c = cli.next()) != -1;) {
        if (cli.answered(c, usage)) return 0;
        std::string v = cli.value() ? cli.value() : "";
        switch (c) {
            case 'r':
                o.root = v;
                break;
            case 'b':
                o.bin_dir = v;
                break;
            case 'p':
                o.prompts = v;
                break;
            case 'l': {
                char *end = nullptr;
                long n = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end || n < 0 || n > 8)
                    return cli.fail("--lines takes 0-8, not '%s'", v.c_str());
                o.board.telport = static_cast<int>(n);
                break;
            }
            case 's': {
                auto eq = v.find('=');
                if (eq == std::string::npos || eq == 0)
                    return cli.fail("--set takes KEY=VALUE, not '%s'", v.c_str());
                o.board.config.emplace_back(v.substr(0, eq), v.substr(eq + 1));
                break;
            }
            case 'n':
                o.agent_on = false;
                break;
            case 'S':
                o.script = v;
                o.have_script = true;
                break;
            case 'k':
                o.keep_root = true;
                break;
            default:
                return 2;
        }
    }
    if (cli.index() < argc) return cli.fail("unexpected argument '%s'", argv[cli.index()]);
    return PARSED;
}

// Finds the programs and the prompts and lays out the root. Returns PARSED when all is ready,
// else the exit status; temp_root tells whether the root was made here.
int prepare(linesim_options &o, bool *temp_root) {
    std::string error;
    // A build tree has everything beside ata-linesim; an installed one has the daemon in sbin
    // and the stand-ins for the device's outside programs in the simulator's own directory.
    std::string tools_dir;
    std::string ata;
    if (o.bin_dir.empty()) {
        std::string here = exe_dir();
        ata = here + "/ata";
        if (::access(ata.c_str(), X_OK) != 0) ata = here + "/" + kInstalledSbin + "/ata";
        tools_dir = here;
        if (::access((tools_dir + "/set_gain").c_str(), X_OK) != 0)
            tools_dir = here + "/" + kInstalledTools;
        o.bin_dir = here;
    } else {
        ata = o.bin_dir + "/ata";
        tools_dir = o.bin_dir;
    }
    o.bin_dir = fs::absolute(o.bin_dir).lexically_normal().string();
    ata = fs::absolute(ata).lexically_normal().string();
    tools_dir = fs::absolute(tools_dir).lexically_normal().string();
    o.daemon = ata;
    if (::access(ata.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "ata-linesim: no daemon at %s (give --bin-dir)\n", ata.c_str());
        return 1;
    }
    *temp_root = o.root.empty();
    if (*temp_root) {
        o.root = sim::make_temp_root(&error);
        if (o.root.empty()) {
            std::fprintf(stderr, "ata-linesim: %s\n", error.c_str());
            return 1;
        }
    } else {
        o.root = fs::absolute(o.root).lexically_normal().string();
        while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
    }
    // The longest socket path the daemon and the agent use must fit an AF_UNIX address.
    if ((o.root + "/tmp/.ippui_cli7").size() > 107) {
        std::fprintf(stderr,
                     "ata-linesim: root %s is too long for socket paths (keep it under 90 bytes)\n",
                     o.root.c_str());
        return 1;
    }
    if (!*temp_root && board_runs_under(o.root)) {
        std::fprintf(stderr, "ata-linesim: a simulated board already runs under %s\n",
                     o.root.c_str());
        return 1;
    }

    // A build tree outside the sources knows where they are; an installed copy looks in its
    // own share/ata/au.
    std::vector<std::string> prompt_dirs = {o.bin_dir, exe_dir()};
    std::error_code ec;
#if defined(ATA_BUILD_DIR) && defined(ATA_SOURCE_DIR)
    if (fs::equivalent(exe_dir(), ATA_BUILD_DIR, ec)) prompt_dirs.push_back(ATA_SOURCE_DIR);
#endif
    o.board.prompts_dir = o.prompts.empty() ? sim::find_prompts(prompt_dirs) : o.prompts;
#ifdef ATA_REL_PROMPTS
    fs::path installed = (fs::path(exe_dir()) / ATA_REL_PROMPTS).lexically_normal();
    if (o.board.prompts_dir.empty() && fs::exists(installed / "enter.au", ec))
        o.board.prompts_dir = installed.string();
#endif
    if (o.board.prompts_dir.empty())
        std::fprintf(stderr, "ata-linesim: no prompt files found; prompts will fail\n");
    o.board.bin_dir = tools_dir;
    if (::access((tools_dir + "/set_gain").c_str(), X_OK) != 0 ||
        ::access((tools_dir + "/reload_dsp").c_str(), X_OK) != 0) {
        std::fprintf(stderr,
                     "ata-linesim: no set_gain/reload_dsp in %s; the daemon's outside programs are "
                     "missing\n",
                     tools_dir.c_str());
        o.board.bin_dir.clear();
    }
    if (!sim::setup_root(o.root, o.board, &error)) {
        std::fprintf(stderr, "ata-linesim: %s\n", error.c_str());
        return 1;
    }
    return PARSED;
}

// Serves the board, plays the agent, runs the daemon and the console, and tidies up.
int run(const linesim_options &o, bool temp_root) {
    std::string error;
    const std::string &root = o.root;
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: a pending read of the console returns
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);  // the terminal went away

    sim::board board;
    sim::wire_board(board);
    sim::board_server server(board, root);
    if (!server.start(&error)) {
        std::fprintf(stderr, "ata-linesim: board server: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<sim::agent_peer> agent;
    if (o.agent_on) {
        agent = std::make_unique<sim::agent_peer>(root);
        if (!agent->attach_all(o.board.telport, &error)) {
            std::fprintf(stderr, "ata-linesim: agent: %s\n", error.c_str());
            return 1;
        }
    }

    sim::daemon_launch launch;
    launch.program = o.daemon;
    launch.args = {o.daemon, "--root", root, "--config", sim::config_file(root), "--log-stderr"};
    launch.output_file = root + "/ata.log";
    sim::daemon_child daemon;
    if (!daemon.start(launch.program, launch.args, launch.output_file, &error)) {
        std::fprintf(stderr, "ata-linesim: %s\n", error.c_str());
        return 1;
    }

    int failed = 0;
    {
        sim::console con(board, server, agent.get(), daemon, launch, root, o.board.telport,
                         std::cout);
        con.set_interrupt_flag(&interrupted);
        bool interactive = !o.have_script && ::isatty(0);
        // The first commands usually talk to the lines: let the daemon bind them first.
        con.wait_ready(std::chrono::seconds(10));
        if (interactive) {
            std::printf(
                "ata-linesim: %d lines, root %s, daemon pid %d, log %s\n"
                "type help for the commands, show for the lines, quit to leave\n",
                o.board.telport, root.c_str(), static_cast<int>(daemon.pid()),
                launch.output_file.c_str());
            con.set_watch(true);
        }
        if (o.have_script && o.script != "-") {
            std::ifstream in(o.script);
            if (!in) {
                std::fprintf(stderr, "ata-linesim: cannot read script %s\n", o.script.c_str());
                failed = 1;
            } else {
                failed = con.run(in, false);
            }
        } else {
            failed = con.run(std::cin, interactive);
        }
        if (interactive) std::printf("\n");
    }
    if (interrupted) {
        std::fprintf(stderr, "ata-linesim: interrupted\n");
        if (o.have_script) failed = std::max(failed, 1);  // the script did not run to its end
    }

    auto st = daemon.stop();
    if (st) std::printf("daemon %s\n", sim::daemon_child::describe(*st).c_str());
    agent.reset();
    server.stop();
    if (temp_root && !o.keep_root)
        sim::remove_root(root);
    else
        std::printf("root kept at %s\n", root.c_str());
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    linesim_options options;
    int status = parse_options(argc, argv, options);
    if (status != PARSED) return status;
    bool temp_root = false;
    status = prepare(options, &temp_root);
    if (status != PARSED) return status;
    return run(options, temp_root);
}
