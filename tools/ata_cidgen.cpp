// ata-cidgen: caller ID (type 1 or 2) and the call-waiting alert on one line's DSP devices, for
// bench work; uses the daemon's own generator.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cid/cid_callwaiting.h"
#include "cid/cid_generate.h"
#include "platform/cli_options.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "Usage: ata-cidgen [--root DIR] --line N [--number NUM] [--name NAME]\n"
        "                  [--date MMDDHHMM | --no-date] [--type 1|2] [--callwaiting] [--verbose]\n"
        "  sends caller ID (an MDMF message as Bell 202 FSK) and/or the call-waiting alert to\n"
        "  the telephone on one line, through the line's DSP devices /dev/vpdspctl<N-1> and\n"
        "  /dev/vpdsp<N-1>; use a line the daemon does not serve (a warning says when a\n"
        "  daemon has the line's agent socket /tmp/.ippui<N-1> bound)\n"
        "  --root DIR       root directory of the devices (a simulated board's; default /)\n"
        "  --line N         the line, 1-8 as the configuration numbers them\n"
        "  --number NUM     calling number\n"
        "  --name NAME      calling name\n"
        "  --date MMDDHHMM  date and time sent (default: now, local time)\n"
        "  --no-date        send no date and time\n"
        "  --type 1|2       1: on-hook caller ID, after channel seizure (default);\n"
        "                   2: caller ID during a call, mark only (the default with "
        "--callwaiting)\n"
        "  --callwaiting    play the call-waiting alert (440 Hz, then 2130 + 2750 Hz) and wait\n"
        "                   up to 5 s for the terminal's acknowledgement; caller ID, if asked\n"
        "                   for, follows only once the terminal acknowledged\n"
        "  --verbose        show the generator's log on standard error\n"
        "  -h, --help       this text\n"
        "  --version        show the version\n"
        "exit status: 0 sent (and acknowledged), 1 failed or not acknowledged, 2 bad usage\n");
}

constexpr const char *kUsageLine =
    "Usage: ata-cidgen [--root DIR] --line N [--number NUM] [--name NAME] [--date MMDDHHMM]...";

// Points at the parser in main so that usage_error can report through it. It must be set before
// the first option is looked at. The parser is a local of main, but std::exit does not unwind
// main's frame, so it is still there when used.
const cli_parser *command_line = nullptr;

[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, not as the format, so a percent sign in what the
    // user typed is not read as a conversion. Text beyond 511 characters is cut.
    std::exit(command_line->fail("%s", text));
}

// A daemon serving the line has its agent socket bound: a datagram connect to it succeeds,
// while a socket file left by a daemon that ended is refused.
bool line_served_by_daemon(int line, std::string *path) {
    char name[32];
    std::snprintf(name, sizeof name, "/tmp/.ippui%d", line);
    char buf[512];
    *path = fw_path(buf, sizeof buf, name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison keeps room for the terminating null, which the copy below includes. The
    // caller's path is already filled in at this point, whatever the result.
    if (path->size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    // Connecting a datagram socket sends nothing, so a daemon that is there does not notice the
    // probe.
    bool bound = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(s);
    return bound;
}

// Accepts space to tilde, and the empty string. The loop variable is unsigned so that bytes from
// 0x80 up compare as large values and are refused as such, not as negative ones.
bool printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The caller must have checked that both characters exist and are digits; nothing is checked here.
bool two_digits_in(const std::string &s, std::size_t at, int lo, int hi) {
    int v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return v >= lo && v <= hi;
}

// The length and digit checks come first because two_digits_in relies on them. Each pair is then
// held to its own range: 12312359 passes, 13010000 fails on the month, and the day may be 1-31
// whatever the month.
bool valid_date(const std::string &d) {
    if (d.size() != 8) return false;
    for (char c : d)
        if (c < '0' || c > '9') return false;
    return two_digits_in(d, 0, 1, 12) && two_digits_in(d, 2, 1, 31) && two_digits_in(d, 4, 0, 23) &&
           two_digits_in(d, 6, 0, 59);
}

// Gives the same eight digits that --date takes, from the framework's clock in microseconds: 7
// March, 14:05 local time becomes 03071405.
std::string date_now() {
    time_t t = time_t(fw_wall_time_us() / 1000000);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%m%d%H%M", &tm);
    return buf;
}

// The pattern must hold exactly one %d, which receives the line as 0-7. A failure is reported
// here, so callers only need to return.
int open_device(const char *pattern, int line, int flags) {
    char path[32];
    std::snprintf(path, sizeof path, pattern, line);
    int fd = dev_open(path, flags);
    if (fd < 0) {
        char resolved[256];
        // The path is shown as resolved under --root, so the message names the file that was
        // really tried.
        std::fprintf(stderr, "ata-cidgen: cannot open %s: %s\n",
                     fw_path(resolved, sizeof resolved, path), std::strerror(errno));
    }
    return fd;
}

// The given flags are kept apart from the strings because an empty value still counts as a
// request: --number "" asks for caller ID with no number.
struct request {
    int line = 0;  // 0-7
    std::string number, name, date;
    bool date_given = false, no_date = false, number_given = false, name_given = false;
    int type = 0;  // 0: not given
    bool callwaiting = false;
};

// The bits and frames a transmission takes, counted by the generator itself.
void count(const cid_message &built, int *bits, int *frames) {
    // Works on a copy, since generating uses the message up as it goes and send_cid still prints
    // the built one afterwards.
    cid_message m = built;
    *bits = *frames = 0;
    for (;;) {
        uint8_t out[8] = {};
        int n = vpCidGenerate(&m, out);
        if (n == 0) break;
        *bits += n;
        ++*frames;
    }
}

// Builds the message once on its own, before any device is opened, to find out whether the fields
// fit and to have the bytes for the printout. sendCidData is then given the same fields. Returns
// the exit status, 0 or 1.
int send_cid(const request &r) {
    bool type2 = r.type == 2;
    const char *date = r.no_date ? "" : r.date.c_str();
    cid_message m{};
    if (vpCidInit(&m, 0, type2, date, r.number.c_str(), r.name.c_str()) != 0) {
        std::fprintf(stderr,
                     "ata-cidgen: date, number and name do not fit one caller-ID message (at most "
                     "%d bytes, 2 for each parameter's type and length); nothing sent\n",
                     CID_MSG_MAX);
        return 1;
    }
    int bits, frames;
    count(m, &bits, &frames);
    int fd = open_device("/dev/vpdsp%d", r.line, O_RDWR);
    if (fd < 0) return 1;
    int res = sendCidData(fd, type2, 0, date, r.number.c_str(), r.name.c_str());
    // Saved at once, because closing the device may change errno before the message is printed.
    int err = errno;
    dev_close(fd);
    if (res < 0) {
        std::fprintf(stderr, "ata-cidgen: line %d: sending caller ID failed: %s\n", r.line + 1,
                     std::strerror(err));
        return 1;
    }
    std::printf("line %d: sent type %d caller ID: date \"%s\" number \"%s\" name \"%s\"\n",
                r.line + 1, type2 ? 2 : 1, date, r.number.c_str(), r.name.c_str());
    std::printf("  MDMF message, %d bytes:", m.msg_size);
    for (int i = 0; i < m.msg_size; ++i) std::printf(" %02x", m.msg_bytes[i]);
    // The bit count comes from count, and the time from 1200 bits a second. By the breakdown
    // printed, a 20-byte type 1 message takes 300 + 180 + 200 + 30 = 710 bits, or 592 ms.
    std::printf("\n  %d bits (%s, %d message, 30 trailing mark) in %d frames, %.0f ms\n", bits,
                type2 ? "300 mark" : "300 seizure, 180 mark", 10 * m.msg_size, frames,
                bits * 1000.0 / 1200);
    return 0;
}

struct alert_end {
    bool finished = false;
    int result = -1;
};

// Runs from inside fw_poll_once; arg is the alert_end on play_callwaiting's stack, whose loop
// stops once finished is set.
void alert_done(void *arg, int result) {
    auto *end = static_cast<alert_end *>(arg);
    end->finished = true;
    end->result = result;
}

// The alert on the framework's loop, turned here until it ends: each turn waits for the
// control descriptor at most until the job's timer is due. 0 when the terminal acknowledged.
int play_callwaiting(int fd) {
    // Both live on this stack while the framework holds pointers to them, so the function may
    // return only when the job has ended, was never started or has been cancelled.
    callwaiting_job job;
    alert_end end;
    if (callwaiting(&job, fd, alert_done, &end) < 0) return -1;
    while (!end.finished) {
        if (fw_poll_once(int(fw_timer_remaining_ms(job.timer))) < 0) {
            // The job is still running when the poll fails; without the cancel its timer and
            // callback would outlive job and end.
            callwaiting_cancel(&job);
            std::fprintf(stderr, "cannot read TE-ACK \n");
            return -1;
        }
    }
    return end.result;
}

}  // namespace

int main(int argc, char **argv) {
    request r;
    bool have_line = false, verbose = false;
    // Each long option maps to a letter for the switch below, but only h is also accepted as a
    // short option. The null entry ends the table.
    static const option long_opts[] = {
        {"root", required_argument, nullptr, 'r'},      {"line", required_argument, nullptr, 'l'},
        {"number", required_argument, nullptr, 'n'},    {"name", required_argument, nullptr, 'N'},
        {"date", required_argument, nullptr, 'd'},      {"no-date", no_argument, nullptr, 'D'},
        {"type", required_argument, nullptr, 't'},      {"callwaiting", no_argument, nullptr, 'w'},
        {"verbose", no_argument, nullptr, 'v'},         {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, CLI_VERSION}, {nullptr, 0, nullptr, 0}};
    cli_parser cli({"ata-cidgen", kUsageLine, "h", long_opts, stderr}, argc, argv);
    command_line = &cli;
    for (int c; (c = cli.next()) != -1;) {
        // Help and version end here with status 0, which is why the switch has no case for them.
        if (cli.answered(c, usage)) return 0;
        std::string v = cli.value() ? cli.value() : "";
        switch (c) {
            case 'r':
                if (v.empty()) usage_error("--root needs a directory");
                fw_set_root(v.c_str());
                break;
            case 'l':
                // The size test comes first, so an empty value or one such as 12 is refused before
                // the single digit is judged.
                if (v.size() != 1 || v[0] < '1' || v[0] > '8')
                    usage_error("--line takes 1-8, not '%s'", v.c_str());
                r.line = v[0] - '1';
                have_line = true;
                break;
            case 'n':
                r.number = v;
                r.number_given = true;
                if (!printable(r.number)) usage_error("--number has unprintable characters");
                break;
            case 'N':
                r.name = v;
                r.name_given = true;
                if (!printable(r.name)) usage_error("--name has unprintable characters");
                break;
            case 'd':
                r.date = v;
                r.date_given = true;
                if (!valid_date(r.date))
                    usage_error("--date takes MMDDHHMM (month, day, hour, minute), not '%s'",
                                r.date.c_str());
                break;
            case 'D':
                r.no_date = true;
                break;
            case 't':
                if (v != "1" && v != "2") usage_error("--type takes 1 or 2, not '%s'", v.c_str());
                r.type = v[0] - '0';
                break;
            case 'w':
                r.callwaiting = true;
                break;
            case 'v':
                verbose = true;
                break;
            default:
                return 2;
        }
    }
    if (cli.index() < argc) usage_error("unexpected argument '%s'", argv[cli.index()]);
    if (!have_line) usage_error("give the line with --line N (1-8)");
    if (r.date_given && r.no_date) usage_error("--date and --no-date exclude each other");
    // This has to be worked out before the default type is filled in below, or --callwaiting alone
    // would seem to ask for caller ID too. A bare --type or --no-date is enough to ask for it.
    bool want_cid = r.number_given || r.name_given || r.date_given || r.no_date || r.type != 0;
    if (!want_cid && !r.callwaiting)
        usage_error("nothing to send: give --number, --name, --date or --callwaiting");
    if (r.callwaiting && r.type == 1)
        usage_error("caller ID after the call-waiting alert is type 2, not --type 1");
    // Type 1 with --callwaiting was refused above, so only a type left out needs a default here.
    if (r.type == 0) r.type = r.callwaiting ? 2 : 1;
    if (want_cid && !r.date_given && !r.no_date) r.date = date_now();

    fw_log_set_ident("ata-cidgen");
    fw_set_log_stderr(true);
    fw_set_log_level(verbose ? 4 : 2);  // failures always, the generator's notes when asked

    // The check runs after the options are read because --root changes where the socket is looked
    // for. A bound socket brings only a warning, and sending goes on.
    std::string socket_path;
    if (line_served_by_daemon(r.line, &socket_path))
        std::fprintf(stderr,
                     "ata-cidgen: warning: line %d is served by a running daemon (%s is bound); "
                     "the daemon and this tool now share its DSP\n",
                     r.line + 1, socket_path.c_str());

    if (r.callwaiting) {
        int fd = open_device("/dev/vpdspctl%d", r.line, O_RDWR | O_NONBLOCK);
        if (fd < 0) return 1;
        std::printf("line %d: playing the call-waiting alert\n", r.line + 1);
        // The wait for the terminal can last seconds, and without the flush a buffered output
        // would show this line only afterwards.
        std::fflush(stdout);
        int acked = play_callwaiting(fd);
        dev_close(fd);
        std::printf(
            "line %d: the terminal %s\n", r.line + 1,
            acked == 0 ? "acknowledged the alert (key 14)" : "did not acknowledge the alert");
        // Without the acknowledgement no caller ID follows, and the status is 1 even when only the
        // alert was asked for.
        if (acked != 0) {
            if (want_cid) std::printf("line %d: no caller ID sent\n", r.line + 1);
            return 1;
        }
    }
    return want_cid ? send_cid(r) : 0;
}
