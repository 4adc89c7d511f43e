// The real-time soak: the real daemon on the simulated board with calls both ways on every line
// and faults mixed in, reporting the calls, the daemon's memory and CPU and its longest callback.
//
// Each line has a thread of its own placing calls one after the other, from VoIP ("rg") and from
// the PSTN (a ring with caller ID forwarded to VoIP), in a random order. A fault thread applies
// one fault at a time after the warm-up: the agent going away and coming back, a hung DSP (both
// groups reloaded), a line unplugged, a run of failing control reads. While a fault is being
// applied and the daemon recovers no new call starts; the calls it caught count as hit by it,
// and the next call on each line must go through again.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "ata_bench.h"
#include "ctl_client.h"
#include "platform/config_store.h"
#include "platform/vpdsp.h"

namespace {

using e2e::ms;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

struct soak_options {
    long seconds = 0;
    long calls = 0;
    long rss_margin_kb = 512;
    long over_budget_allowed = 1;          // times one callback may go over the daemon's CPU budget
    bool budget_reported_only = false;     // --report-budget: printed, not held
    double max_total_callback_ms = 100.0;  // with the simulated board's replies
    unsigned seed = 0;
    bool seeded = false;
    bool verbose = false;
    bool faults = true;
    long ctl_poll_ms = 0;  // ask the control socket this often, as ata-ctl does (0: never)
};
soak_options opt;

enum call_kind { VOIP, PSTN, CALL_KINDS };
const char *const call_names[CALL_KINDS] = {"from VoIP", "from the PSTN"};

enum fault_kind {
    NO_FAULT,
    AGENT_GONE,
    DSP_TIMEOUT,
    UNPLUGGED,
    READ_FAILURES,
    GROUPS_REOPENED,
    FAULT_KINDS
};
const char *const fault_names[FAULT_KINDS] = {
    "none",           "agent gone and back",   "DSP time-out and reload",
    "line unplugged", "failing control reads", "DSP groups announced again"};

// Failing reads in a row the soak queues on one line: below the daemon's limit of 130.
constexpr int kFailedReads = 100;

struct tally {
    long completed[CALL_KINDS] = {};
    long failed[CALL_KINDS] = {};
    long hit[FAULT_KINDS] = {};            // calls a fault caught
    long hit_completed[FAULT_KINDS] = {};  // of which still reached their end
    long faults[FAULT_KINDS] = {};         // faults applied
    long fault_failures = 0;               // faults the daemon did not recover from in time
};

// One line's driver state, shared with the fault thread under soak::mu_.
struct line_state {
    bool in_call = false;
    fault_kind hit = NO_FAULT;
    std::atomic<bool> abort{false};  // the call's waits give up: a fault took it away
    long calls = 0;
    long next_number = 0;
    std::mt19937 rng;  // the line's own: talk times and hang-up kinds
    // A caller gave up while the line rang (a declined forward, a call a fault took away):
    // for the daemon rings within 6 s of the last belong to that same call.
    bool gave_up = false;
    clock_type::time_point gave_up_at;
};

long read_status_kb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    for (std::string l; std::getline(f, l);)
        if (l.rfind(field, 0) == 0) return std::atol(l.c_str() + std::strlen(field));
    return -1;
}

// utime + stime of the process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string number_of(const char *prefix, int line) {
    return std::string(prefix) + std::to_string(line);
}

class soak : public e2e::ata_bench {
  protected:
    void run();

  private:
    void drive_line(int line);
    void apply_faults();
    bool voip_call(int line, std::string *why);
    bool pstn_call(int line, std::string *why);
    bool declined_call(int line, std::string *why);
    bool release(int line, ms timeout, bool agent_idle = true);
    void give_up(int line);
    bool fault_agent_gone();
    bool fault_dsp_timeout();
    bool fault_unplugged(int line);
    bool fault_read_failures(int line);
    bool fault_groups_reopened();
    void open_window(fault_kind kind, int line, bool abort);
    void close_window();
    bool wait_word(int line, const std::string &word, std::size_t from, ms timeout,
                   long *at = nullptr);
    bool wait_board(int line, const std::function<bool()> &pred, ms timeout);
    bool hold(int line, ms time);
    bool stopping() const { return stop_.load(); }
    bool dsp_back(std::size_t from);
    void note(const std::string &text);
    void dump_line(int line);

    std::mutex mu_;
    std::condition_variable cv_;
    bool window_ = false;  // a fault is on: no call starts
    std::atomic<bool> stop_{false};
    std::atomic<long> started_{0};
    std::atomic<long> declined_{0};  // forwards the agent declined while the line rang
    line_state lines_[sim::NUM_LINES];
    tally tally_;
    std::mt19937 rng_;
    clock_type::time_point began_;
    // Warm-up: every line has finished a call of each kind.
    bool warm_[sim::NUM_LINES][CALL_KINDS] = {};
    bool warmed_up_ = false;
    long rss_start_kb_ = -1;
    double cpu_start_ = 0;
};

void soak::note(const std::string &text) {
    double t = std::chrono::duration<double>(clock_type::now() - began_).count();
    std::fprintf(stderr, "[%7.1f s] %s\n", t, text.c_str());
}

// What the daemon says of a line whose call failed: its state and its flight record.
void soak::dump_line(int line) {
    std::string path = ctl::socket_path(root), answer, why;
    for (std::string request : {std::string("status"), "history " + std::to_string(line)}) {
        if (ctl::ask(path, request, &answer, &why))
            std::fprintf(stderr, "---- ata-ctl %s ----\n%s", request.c_str(), answer.c_str());
        else
            std::fprintf(stderr, "---- ata-ctl %s: %s\n", request.c_str(), why.c_str());
    }
}

bool soak::wait_word(int line, const std::string &word, std::size_t from, ms timeout, long *at) {
    auto deadline = clock_type::now() + timeout;
    auto &l = lines_[line];
    while (!l.abort) {
        auto left = std::chrono::duration_cast<ms>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        long i = agent->wait_for(line, word, std::min(left, ms(100)), from);
        if (i >= 0) {
            if (at) *at = i;
            return true;
        }
    }
    return false;
}

bool soak::wait_board(int line, const std::function<bool()> &pred, ms timeout) {
    auto deadline = clock_type::now() + timeout;
    auto &l = lines_[line];
    while (!l.abort) {
        auto left = std::chrono::duration_cast<ms>(deadline - clock_type::now());
        if (left.count() <= 0) return pred();
        if (board.wait_until(pred, std::min(left, ms(100)))) return true;
    }
    return false;
}

// The talk time of a call: a pace, not a wait; a fault ends it early.
bool soak::hold(int line, ms time) {
    return !wait_board(
               line, [] { return false; }, time) &&
           !lines_[line].abort;
}

// The call from VoIP: "rg", "hd", the line's forward number heard by the exchange, the far end
// answers, the agent's "idle" ends it with "hu" and the line on hook.
bool soak::voip_call(int line, std::string *why) {
    std::string number = number_of("555123", line);
    board.clear_dialled(line);
    std::size_t from = agent->received_count();
    if (agent->send(line, "rg") != 0) return *why = "rg not sent", false;
    if (!wait_word(line, "hd", from, e2e::kDeadline)) return *why = "no hd after rg", false;
    // The dialler's first digit comes 2-4 s after the seizure, then 1 s and 200 ms apart.
    if (!wait_board(
            line, [&] { return board.dialled(line) == number; }, 30s))
        return *why = "dialled '" + board.dialled(line) + "', not " + number, false;
    board.far_answer(line);
    if (!hold(line, ms(300 + lines_[line].rng() % 700))) return *why = "fault in the call", false;
    from = agent->received_count();
    if (agent->send(line, "idle") != 0) return *why = "idle not sent", false;
    if (!wait_word(line, "hu", from, e2e::kDeadline)) return *why = "no hu after idle", false;
    if (!wait_board(
            line, [&] { return !board.off_hook(line); }, e2e::kDeadline))
        return *why = "still off hook after idle", false;
    return true;
}

// The call from the PSTN: a ring with caller ID, "RPID" and "hd" with the forward number to the
// agent, its "CONNECTED" seizes the line, the far end hangs up by reversal or busy tone: "hu".
bool soak::pstn_call(int line, std::string *why) {
    auto &l = lines_[line];
    if (l.gave_up) {
        // The next caller rings once the last call's ringing has ended for the daemon.
        std::this_thread::sleep_until(l.gave_up_at + 6500ms);
        l.gave_up = false;
    }
    sim::ring_spec spec;
    spec.cid = sim::caller_id{};
    spec.cid->format = sim::cid_format::mdmf;
    char caller[16];
    std::snprintf(caller, sizeof caller, "55%d%04ld", line, l.next_number++ % 10000);
    spec.cid->number = caller;
    spec.cid->name = "SOAK";
    std::size_t from = agent->received_count();
    if (!board.ring(line, spec)) return *why = "the exchange cannot ring the line", false;
    long rpid = -1, hd = -1;
    if (!wait_word(line, std::string("RPID ") + caller, from, e2e::kDeadline, &rpid))
        return *why = std::string("no RPID ") + caller, false;
    if (!wait_word(line, "hd", std::size_t(rpid), e2e::kDeadline, &hd))
        return *why = "no hd after RPID", false;
    if (!wait_word(line, number_of("555010", line), std::size_t(hd), e2e::kDeadline))
        return *why = "no forward number after hd", false;
    if (l.rng() % 8 == 0) return declined_call(line, why);
    if (agent->send(line, "CONNECTED") != 0) return *why = "CONNECTED not sent", false;
    if (!wait_board(
            line, [&] { return board.off_hook(line); }, e2e::kDeadline))
        return *why = "not seized after CONNECTED", false;
    // The loop inputs are read every 500 ms: the daemon must have seen the current flow before
    // the far end hangs up, as it always has on a real line. The GPIO monitor reads a group
    // through its first line.
    int monitor = line < 4 ? 0 : 4;
    int64_t seized = board.now();
    auto reads_since = [&] {
        int n = 0;
        for (const auto &r : board.requests(monitor, VPDSP_GPIO_READ))
            if (r.time_ms > seized && r.result == 0) ++n;
        return n;
    };
    auto deadline = clock_type::now() + e2e::kDeadline;
    while (reads_since() < 2) {
        if (l.abort || clock_type::now() > deadline)
            return *why = "the loop inputs are not read", false;
        std::this_thread::sleep_for(50ms);  // a poll slice under the deadline
    }
    if (!hold(line, ms(300 + l.rng() % 700))) return *why = "fault in the call", false;
    bool busy = l.rng() % 2;
    from = agent->received_count();
    board.far_hangup(line, busy ? sim::hangup_mode::busy : sim::hangup_mode::reversal);
    if (!wait_word(line, "hu", from, e2e::kDeadline))
        return *why = std::string("no hu after the far end's ") + (busy ? "busy tone" : "reversal"),
               false;
    if (!wait_board(
            line, [&] { return !board.off_hook(line); }, e2e::kDeadline))
        return *why = "still off hook after the hang-up", false;
    return true;
}

// The agent declines the forward with "idle" while the line still rings: "hu", and the same
// ringing call is not forwarded again. The caller then gives up; the ring detector takes 6 s of
// quiet to end the call, and the line's next call from the PSTN rings only after that.
bool soak::declined_call(int line, std::string *why) {
    std::size_t from = agent->received_count();
    if (agent->send(line, "idle") != 0) return *why = "idle not sent", false;
    if (!wait_word(line, "hu", from, e2e::kDeadline)) return *why = "no hu after idle", false;
    from = agent->received_count();
    // The next ring burst comes within 4 s, its answer delay 4.3 s later.
    bool again = wait_word(line, number_of("555010", line), from, 9s);
    if (lines_[line].abort) return *why = "fault in the call", false;
    if (again) return *why = "the declined forward was offered again while the line rang", false;
    give_up(line);
    ++declined_;
    return true;
}

// The caller stops ringing the line, if it still rings.
void soak::give_up(int line) {
    if (board.call(line) != sim::call_state::ringing) return;
    board.stop_ring(line);
    lines_[line].gave_up = true;
    lines_[line].gave_up_at = clock_type::now();
}

// Ends whatever a call left: the caller gives up, the agent says "idle" (unless the daemon must
// end the call by itself), the far end goes. True once the line is on hook and the exchange
// idle.
bool soak::release(int line, ms timeout, bool agent_idle) {
    give_up(line);
    if (agent_idle) agent->send(line, "idle");
    auto settled = [&] {
        return !board.off_hook(line) && !board.ringing(line) &&
               board.call(line) == sim::call_state::idle;
    };
    if (board.wait_until(settled, 2s)) return true;
    if (board.off_hook(line)) board.far_hangup(line, sim::hangup_mode::reversal);
    return board.wait_until(settled, timeout);
}

void soak::drive_line(int line) {
    auto &l = lines_[line];
    while (!stopping()) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [&] { return !window_ || stopping(); });
            if (stopping()) break;
            if (opt.calls > 0 && started_ >= opt.calls) break;
            ++started_;
            l.in_call = true;
            l.hit = NO_FAULT;
            l.abort = false;
        }
        // Each line alternates the two kinds, odd lines starting from the PSTN.
        call_kind kind = (line + l.calls) % 2 ? PSTN : VOIP;
        std::string why;
        bool ok = kind == VOIP ? voip_call(line, &why) : pstn_call(line, &why);
        fault_kind hit;
        {
            std::lock_guard<std::mutex> lock(mu_);
            l.in_call = false;
            hit = l.hit;
        }
        if (hit != NO_FAULT) {
            // Tidy up once the fault is over; the next call shows whether the line took it.
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] { return !window_ || stopping(); });
            }
            // A line whose DSP was opened again ends its call by itself: the agent is not asked.
            bool dsp = hit == DSP_TIMEOUT || hit == GROUPS_REOPENED;
            bool tidy = release(line, e2e::kDeadline, !dsp);
            std::lock_guard<std::mutex> lock(mu_);
            ++tally_.hit[hit];
            if (ok) ++tally_.hit_completed[hit];
            ++l.calls;
            if (opt.verbose || !tidy)
                note("line " + std::to_string(line) + ": call " + call_names[kind] + " hit by " +
                     fault_names[hit] + (ok ? ", completed" : ": " + why) +
                     (tidy ? "" : "; the line does not settle"));
            continue;
        }
        if (!ok) {
            note("line " + std::to_string(line) + ": call " + call_names[kind] + " FAILED: " + why +
                 " (exchange " + sim::call_state_name(board.call(line)) +
                 (board.off_hook(line) ? ", off hook)" : ", on hook)"));
            dump_line(line);
            release(line, e2e::kDeadline);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++(ok ? tally_.completed : tally_.failed)[kind];
            ++l.calls;
            warm_[line][kind] = warm_[line][kind] || ok;
            if (!warmed_up_) {
                bool all = true;
                for (auto &w : warm_)
                    for (bool k : w) all = all && k;
                if (all) {
                    warmed_up_ = true;
                    rss_start_kb_ = read_status_kb(daemon.pid(), "VmRSS:");
                    cpu_start_ = cpu_seconds(daemon.pid());
                    note("warmed up: RSS " + std::to_string(rss_start_kb_) + " kB");
                }
            }
        }
        // Pacing between calls: the exchange and the agent do not call back at once.
        std::this_thread::sleep_for(ms(200 + l.rng() % 400));
    }
}

void soak::open_window(fault_kind kind, int line, bool abort) {
    std::lock_guard<std::mutex> lock(mu_);
    window_ = true;
    ++tally_.faults[kind];
    for (int i = 0; i < sim::NUM_LINES; ++i) {
        if (line >= 0 && i != line) continue;
        if (!lines_[i].in_call) continue;
        lines_[i].hit = kind;
        if (abort) lines_[i].abort = true;
    }
    if (opt.verbose)
        note(std::string("fault: ") + fault_names[kind] +
             (line >= 0 ? " on line " + std::to_string(line) : ""));
}

void soak::close_window() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        window_ = false;
    }
    cv_.notify_all();
}

// The agent program restarts: every line's socket goes, comes back 2 s later, and the agent
// registers every line again.
bool soak::fault_agent_gone() {
    open_window(AGENT_GONE, -1, true);
    agent->detach_all();
    std::this_thread::sleep_for(2s);  // how long the agent is away
    std::string error;
    bool ok = agent->attach_all(options.telport, &error);
    if (!ok) note("agent back: " + error);
    // The logins show in the status keys (the daemon's trace of each word may be held back by
    // its flood limit when many words come at once).
    for (int line = 0; line < options.telport; ++line) agent->send(line, "SVRD");
    config_store store(sim::config_file(root).c_str());
    for (int line = 0; line < options.telport; ++line) {
        std::string key = "STATUS_LINE" + std::to_string(line);
        auto deadline = clock_type::now() + e2e::kDeadline;
        bool in = false;
        while (!in && clock_type::now() < deadline) {
            const char *v = store.get(key.c_str());
            in = v && std::strcmp(v, "LOGIN") == 0;
            if (!in) std::this_thread::sleep_for(20ms);
        }
        if (!in) note(key + " never became LOGIN");
        ok = in && ok;
    }
    return ok;
}

// Every line's control device opened again and set up since request index from.
bool soak::dsp_back(std::size_t from) {
    auto all = board.requests();
    for (int line = 0; line < options.telport; ++line) {
        if (!board.ctl_open(line)) return false;
        bool detect = false, gpio = false;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].dev.line != line || all[i].result != 0) continue;
            detect = detect || all[i].code == VPDSP_DTMF_DETECT;
            gpio = gpio || all[i].code == VPDSP_GPIO_CONFIG;
        }
        if (!detect || !gpio) return false;
    }
    return true;
}

// A hung DSP: the GPIO monitor's next read through line 0 times out (a hung DSP fails every
// request, and the monitor asks every 500 ms); both groups are reloaded and announce
// themselves again.
bool soak::fault_dsp_timeout() {
    open_window(DSP_TIMEOUT, -1, true);
    std::size_t at = log_size();
    std::size_t mark = board.request_count();
    board.fail_next(0, ETIMEDOUT, VPDSP_GPIO_READ);
    bool ok = wait_log("DSP1START", 40s, at) && wait_log("DSP2START", 40s, at);
    ok = ok && wait_until([&] { return dsp_back(mark); }, 40s);
    return ok;
}

// The line's cable is pulled: in a call the daemon notices the loop current gone and releases
// the line; the cable goes back in after that, or after 1 s when the line was idle.
bool soak::fault_unplugged(int line) {
    bool was_seized = board.off_hook(line);
    open_window(UNPLUGGED, line, true);
    board.set_plugged(line, false);
    bool ok = true;
    if (was_seized)
        ok = board.wait_until([&] { return !board.off_hook(line); }, e2e::kDeadline);
    else
        std::this_thread::sleep_for(1s);  // how long the cable is out
    board.set_plugged(line, true);
    return ok;
}

// A run of failing reads on the line's control device, queued among its records: the calls go
// on through it.
bool soak::fault_read_failures(int line) {
    open_window(READ_FAILURES, line, false);
    board.fail_reads(line, kFailedReads);
    return board.wait_until([&] { return !board.events_pending(); }, e2e::kDeadline) &&
           daemon.running();
}

// The DSP groups announce themselves again while the calls go on (a reload program run by
// someone else, a notice sent twice): every line's control device is opened again and its
// call, if it had one, is over.
bool soak::fault_groups_reopened() {
    open_window(GROUPS_REOPENED, -1, true);
    std::size_t mark = board.request_count();
    // One group after the other, as the reload program announces them.
    std::size_t at = log_size();
    notify("DSP1START");
    if (!wait_log("DSP1START", 40s, at)) return false;
    notify("DSP2START");
    return wait_until([&] { return dsp_back(mark); }, 40s);
}

void soak::apply_faults() {
    // After the warm-up one fault about every 5 s, the kinds in turn; a line fault picks a line
    // in a call when there is one.
    int next = AGENT_GONE;
    while (!stopping()) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, 5s, [&] { return stopping(); });
            if (stopping()) break;
            if (!warmed_up_ || !opt.faults) continue;
        }
        int line = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            std::vector<int> busy;
            for (int i = 0; i < options.telport; ++i)
                if (lines_[i].in_call) busy.push_back(i);
            line =
                busy.empty() ? int(rng_() % unsigned(options.telport)) : busy[rng_() % busy.size()];
        }
        auto kind = fault_kind(next);
        bool ok = false;
        switch (kind) {
            case AGENT_GONE:
                ok = fault_agent_gone();
                break;
            case DSP_TIMEOUT:
                ok = fault_dsp_timeout();
                break;
            case UNPLUGGED:
                ok = fault_unplugged(line);
                break;
            case READ_FAILURES:
                ok = fault_read_failures(line);
                break;
            case GROUPS_REOPENED:
                ok = fault_groups_reopened();
                break;
            default:
                break;
        }
        if (!ok) {
            std::lock_guard<std::mutex> lock(mu_);
            ++tally_.fault_failures;
            note(std::string("the daemon did not recover from ") + fault_names[kind] + "; " +
                 daemon.state());
        }
        close_window();
        next = next % (FAULT_KINDS - 1) + 1;
        if (!daemon.running()) break;
    }
}

void soak::run() {
    // A random seed is drawn once and printed, so a failing run can be repeated.
    if (!opt.seeded) opt.seed = std::random_device{}();
    rng_.seed(opt.seed);
    options.config.push_back({"AUTO_RELOAD_COUNT", "1000000"});
    for (int n = 1; n <= sim::NUM_LINES; ++n) {
        options.config.push_back(
            {"L" + std::to_string(n) + "_FW_NUM_TO_PSTN", number_of("555123", n - 1)});
        options.config.push_back(
            {"L" + std::to_string(n) + "_FW_NUM_TO_VOIP", number_of("555010", n - 1)});
    }
    daemon_options = {"--cpu-time"};  // the figures its own work is held to
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << daemon.state();
    for (int line = 0; line < options.telport; ++line) {
        std::size_t at = log_size();
        ASSERT_EQ(agent->send(line, "SVRD"), 0);
        ASSERT_TRUE(wait_log("channel " + std::to_string(line) + ": SVRD", e2e::kDeadline, at));
    }
    for (int line = 0; line < sim::NUM_LINES; ++line)
        lines_[line].rng.seed(rng_() + unsigned(line));
    began_ = clock_type::now();
    note("daemon pid " + std::to_string(daemon.pid()) + ", root " + root);
    std::vector<std::thread> drivers;
    for (int line = 0; line < options.telport; ++line)
        drivers.emplace_back([this, line] { drive_line(line); });
    std::thread faults([this] { apply_faults(); });
    // ata-ctl polling the daemon: each request in turn, on a fixed period.
    std::atomic<long> polls_answered{0}, polls_failed{0};
    std::thread poller([&] {
        if (opt.ctl_poll_ms <= 0) return;
        const char *requests[] = {"status json", "history 0 json", "calls json",
                                  "counters prometheus", "history 7 raw"};
        std::string path = ctl::socket_path(root), answer, why;
        for (std::size_t i = 0; !stopping(); ++i) {
            bool ok = ctl::ask(path, requests[i % std::size(requests)], &answer, &why);
            ++(ok && answer.rfind("error: ", 0) != 0 ? polls_answered : polls_failed);
            std::this_thread::sleep_for(ms(opt.ctl_poll_ms));  // the poller's period
        }
    });
    // The run ends after its time, once its calls are placed, or when the daemon is gone.
    auto end = began_ + std::chrono::seconds(opt.seconds);
    while (!stopping()) {
        std::this_thread::sleep_for(200ms);  // the run's own tick, not a wait for the daemon
        bool done = !daemon.running() || (opt.seconds > 0 && clock_type::now() >= end);
        if (opt.calls > 0) {
            std::lock_guard<std::mutex> lock(mu_);
            done = done || (started_ >= opt.calls &&
                            std::none_of(std::begin(lines_), std::end(lines_),
                                         [](const line_state &l) { return l.in_call; }));
        }
        if (done) {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
    }
    cv_.notify_all();
    faults.join();
    poller.join();
    for (auto &t : drivers) t.join();
    double elapsed = std::chrono::duration<double>(clock_type::now() - began_).count();
    ASSERT_TRUE(daemon.running()) << "the daemon ended: " << daemon.state();

    long rss_end = read_status_kb(daemon.pid(), "VmRSS:");
    long hwm = read_status_kb(daemon.pid(), "VmHWM:");
    double cpu_end = cpu_seconds(daemon.pid());
    std::size_t at = log_size();
    ASSERT_TRUE(daemon.kill(SIGUSR1));
    ASSERT_TRUE(wait_log("callbacks since start, longest ", e2e::kDeadline, at)) << "no status";
    std::string log = daemon_log();
    std::size_t rec = log.find("loop: ", at);
    ASSERT_NE(rec, std::string::npos);
    std::string loop = log.substr(rec, log.find('\n', rec) - rec);
    std::size_t lp = loop.find("longest ");
    double longest = lp == std::string::npos ? -1 : std::atof(loop.c_str() + lp + 8);
    // The daemon's own work is held in its loop thread's CPU time, less its round trips to
    // the simulated board (an ioctl of microseconds on the gateway): the wall time without the
    // replies still holds the time a shared PC ran other programs. A callback over the budget
    // once can be the machine (a virtual machine's host taking the CPU); one that works too
    // long is over it each time it runs.
    std::vector<std::string> over_budget;
    long most_over = 0;
    const std::string over_mark = "over budget: ";
    for (std::size_t p = log.find(over_mark, at); p != std::string::npos && p < rec;
         p = log.find(over_mark, p + 1)) {
        over_budget.push_back(log.substr(p, log.find('\n', p) - p));
        std::size_t t = over_budget.back().find(" of CPU ");
        if (t != std::string::npos)
            most_over = std::max(most_over, std::atol(over_budget.back().c_str() + t + 8));
    }

    long completed = 0, failed = 0;
    std::printf("soak: %.1f s, %ld calls started, seed %u%s\n", elapsed, started_.load(), opt.seed,
                opt.seeded ? "" : " (drawn)");
    for (int k = 0; k < CALL_KINDS; ++k) {
        std::printf("  calls %-14s completed %6ld  failed %ld\n", call_names[k],
                    tally_.completed[k], tally_.failed[k]);
        completed += tally_.completed[k];
        failed += tally_.failed[k];
    }
    for (int f = 1; f < FAULT_KINDS; ++f)
        std::printf("  fault %-24s applied %3ld  calls hit %3ld (of which completed %ld)\n",
                    fault_names[f], tally_.faults[f], tally_.hit[f], tally_.hit_completed[f]);
    std::printf("  faults not recovered from: %ld\n", tally_.fault_failures);
    std::printf("  forwards declined while ringing and not offered again: %ld\n", declined_.load());
    if (opt.ctl_poll_ms > 0)
        std::printf("  control socket polled every %ld ms: %ld answered, %ld failed\n",
                    opt.ctl_poll_ms, polls_answered.load(), polls_failed.load());
    std::printf(
        "  daemon RSS after warm-up %ld kB, at the end %ld kB (growth %+ld kB, peak %ld kB)\n",
        rss_start_kb_, rss_end, rss_end - rss_start_kb_, hwm);
    std::printf("  daemon CPU %.2f s in all, %.2f s after warm-up (%.1f %% of one core)\n", cpu_end,
                cpu_end - cpu_start_, 100.0 * cpu_end / elapsed);
    std::printf("  %s\n", loop.c_str());
    for (const std::string &o : over_budget) std::printf("  %s\n", o.c_str());
    std::fflush(stdout);

    EXPECT_EQ(failed, 0) << "calls failed";
    EXPECT_EQ(tally_.fault_failures, 0) << "faults the daemon did not recover from";
    if (opt.ctl_poll_ms > 0) {
        EXPECT_GT(polls_answered.load(), 0) << "the control socket never answered";
    }
    EXPECT_GT(completed, 0) << "no call completed";
    ASSERT_GE(rss_start_kb_, 0) << "the warm-up never ended: not every line completed a call "
                                   "of each kind";
    EXPECT_LE(rss_end - rss_start_kb_, opt.rss_margin_kb) << "the daemon's RSS grew";
    EXPECT_GE(longest, 0) << loop;
    EXPECT_LE(longest, opt.max_total_callback_ms) << loop;
    if (!opt.budget_reported_only) {
        EXPECT_LE(most_over, opt.over_budget_allowed)
            << "a callback went over the daemon's 1 ms of CPU more than " << opt.over_budget_allowed
            << " time(s)";
    }
}

TEST_F(soak, calls_both_ways_with_faults) {
    run();
}

void usage(FILE *out) {
    std::fprintf(out,
                 "usage: soak (--seconds N | --calls N) [options]\n"
                 "Runs the real ata (from the build directory) on the simulated board with calls\n"
                 "both ways on all 8 lines and faults mixed in, then reports the calls by kind,\n"
                 "the daemon's RSS, CPU time and longest callback. Exit status 1 when a call\n"
                 "failed, the daemon did not recover from a fault, its RSS grew by more than\n"
                 "the margin after the warm-up or a callback took longer than the limit.\n"
                 "  --seconds N        run for N seconds\n"
                 "  --calls N          run until N calls were placed\n"
                 "  --rss-margin-kb N  RSS growth allowed after the warm-up (512)\n"
                 "  --over-budget N    times one callback may go over the daemon's budget of\n"
                 "                     1 ms of CPU, its own work (1: once can be the machine)\n"
                 "  --report-budget    print the callbacks over the budget, do not fail on them\n"
                 "  --max-total-callback-ms X  longest callback allowed with them (100)\n"
                 "  --seed N           the random order of calls and fault lines\n"
                 "  --no-faults        calls only\n"
                 "  --ctl-poll-ms N    ask the control socket every N ms, as ata-ctl does\n"
                 "  --verbose          every fault and every call it hit\n"
                 "  --help             this text\n"
                 "ATA_KEEP_ROOT=1 keeps the temporary root (the daemon's log is ROOT/ata.log).\n");
}

bool number_arg(const char *name, const char *value, double min, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = value ? std::strtod(value, &end) : 0;
    if (!value || *end || errno || v < min) {
        std::fprintf(stderr, "soak: %s takes a number of at least %g, not '%s'\n", name, min,
                     value ? value : "");
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        double v = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--no-faults") {
            opt.faults = false;
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--report-budget") {
            opt.budget_reported_only = true;
        } else if (a == "--seconds" || a == "--calls" || a == "--rss-margin-kb" ||
                   a == "--over-budget" || a == "--max-total-callback-ms" || a == "--seed" ||
                   a == "--ctl-poll-ms") {
            if (!number_arg(a.c_str(), value, a == "--seconds" || a == "--calls" ? 1 : 0, &v))
                return 2;
            ++i;
            if (a == "--seconds") opt.seconds = long(v);
            if (a == "--calls") opt.calls = long(v);
            if (a == "--rss-margin-kb") opt.rss_margin_kb = long(v);
            if (a == "--over-budget") opt.over_budget_allowed = long(v);
            if (a == "--max-total-callback-ms") opt.max_total_callback_ms = v;
            if (a == "--seed") opt.seed = unsigned(v), opt.seeded = true;
            if (a == "--ctl-poll-ms") opt.ctl_poll_ms = long(v);
        } else if (a.rfind("--gtest_", 0) == 0) {
            rest.push_back(argv[i]);
        } else {
            std::fprintf(stderr, "soak: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (opt.seconds <= 0 && opt.calls <= 0) {
        std::fprintf(stderr, "soak: give --seconds N or --calls N\n");
        usage(stderr);
        return 2;
    }
    int n = int(rest.size());
    ::testing::InitGoogleTest(&n, rest.data());
    return RUN_ALL_TESTS();
}
