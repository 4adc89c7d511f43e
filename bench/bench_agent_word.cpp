// One agent word handled in-process against a bare datagram round trip on the same kind of
// sockets. The word: the agent sends "dl", the event loop hands the datagram to the line's
// reader, the line's state answers "hd" through unix_write, and the agent receives it. The
// bare trip is the same two datagrams with plain sendto/recvfrom and nothing in between. The
// floor for this design is a loop that waits in epoll and takes the sender's credentials with
// each datagram, as the line's reader does, and answers at once. BM_AgentWordRatios times the
// three word by word in one run and reports each against the bare trip.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "callback/ipp_messages.h"
#include "fxo/agent_send.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "link/ipp_callback.h"
#include "platform/framework.h"

namespace {

// The cast back to the channel holds only while `machine` sits at the very start of fxo_channel.
// Two bytes are passed here, yet the agent counts three on receipt, since the newline is added on
// the way out.
int answer(state_machine *m, const char *, void *) {
    return unix_write(reinterpret_cast<fxo_channel *>(m), "hd", 2);
}

// The null entry ends the table, so new entries go above it.
const state_entry waiting_for_dial_tone[] = {
    {"IPPINFO_DL_TONE", answer},
    {nullptr, nullptr},
};

// The name goes through fw_path rather than straight into sun_path, so call this while a
// bench_root is alive, after it has set the root.
sockaddr_un address(const char *daemon_path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    fw_path(a.sun_path, sizeof a.sun_path, daemon_path);
    return a;
}

// A lost answer ends the run with an error instead of blocking the bench for ever.
int bound_socket(const char *daemon_path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = address(daemon_path);
    // bind fails with EADDRINUSE when the name already exists, so a leftover socket file has to go
    // first.
    unlink(a.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    // Two seconds and no microseconds. Past that recv returns -1, which the callers' length check
    // of 3 turns into a reported error.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Scratch directory and framework set-up for one benchmark. Declare it first in the function: the
// socket names depend on its root, and it is then destroyed last, after the sockets are closed.
struct bench_root {
    bench_root() {
        char tmpl[] = "/tmp/atabench.XXXXXX";
        // mkdtemp fills in the X's of the array in place, so the template must be writable and not
        // a string literal.
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/tmp");
        fw_set_root(dir.c_str());
        fw_set_config_path((dir + "/ata.conf").c_str());
        fw_set_log_level(0);  // the trace of every word would otherwise dominate
        fw_use_manual_clock(true);
        install_handlers();  // received lines go to the agent's words
    }
    ~bench_root() {
        fw_reset();
        std::error_code ec;
        // The overload with an error code reports a failed removal without throwing, as an
        // exception leaving a destructor would end the process.
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

void BM_AgentWordInProcess(benchmark::State &state) {
    bench_root root;
    install_handlers();  // the line hands each word to the agent-word handling
    coordinator_init();
    // calloc gives zeroed memory without running a constructor, which is why the channel is
    // released with free and not delete.
    auto *ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    // Zero, as calloc leaves it, is a valid descriptor number, so the absent device has to be
    // marked with -1.
    ch->dsp.ctl_fd = -1;
    ata_state_machine_init(&ch->machine);
    _ata_load_state(&ch->machine, "BENCH STATE", waiting_for_dial_tone, -1, 1, nullptr);
    register_channel(0, ch);
    if (!agent_link_create(ch, "/tmp/.ippui0")) {
        state.SkipWithError("line socket");
        return;
    }
    int agent = bound_socket("/tmp/.ippui_cli0");
    sockaddr_un line = address("/tmp/.ippui0");
    char buf[64];
    for (auto _ : state) {
        sendto(agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&line), sizeof line);
        // Agent and line share this thread, so the word must be read and answered within this one
        // call. Nothing else runs the loop while recv waits below.
        fw_poll_once(1000);
        ssize_t n = recv(agent, buf, sizeof buf, 0);
        if (n != 3) {
            state.SkipWithError("no answer from the line");
            break;
        }
    }
    close(agent);
    // The callback is reached through the channel, so its socket is closed and its memory freed
    // before the channel itself goes.
    close(ch->callback->sock);
    std::free(ch->callback);
    destroy_timer(ch->machine.timer);
    std::free(ch);
    // Slot 0 was given the channel just freed, so the coordinator is set up afresh for the next
    // benchmark.
    coordinator_init();
}
BENCHMARK(BM_AgentWordInProcess);

void BM_BareRoundTrip(benchmark::State &state) {
    bench_root root;
    int agent = bound_socket("/tmp/bare_agent");
    int daemon = bound_socket("/tmp/bare_line");
    sockaddr_un to_daemon = address("/tmp/bare_line");
    sockaddr_un to_agent = address("/tmp/bare_agent");
    char buf[1024];
    for (auto _ : state) {
        sendto(agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&to_daemon), sizeof to_daemon);
        sockaddr_storage from;
        // recvfrom overwrites the length with the size of the sender's address, so it is set again
        // for each pass.
        socklen_t from_len = sizeof from;
        recvfrom(daemon, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        sendto(daemon, "hd\n", 3, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_agent),
               sizeof to_agent);
        ssize_t n = recv(agent, buf, sizeof buf, 0);
        if (n != 3) {
            state.SkipWithError("no answer");
            break;
        }
    }
    close(agent);
    close(daemon);
}
BENCHMARK(BM_BareRoundTrip);

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: {1, 2, 3, 4} gives v[2], which is 3. No samples give 0, which the
// callers' checks before dividing rely on.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each pass times the daemon, bare and floor trips back to back, so a slow spell of the machine
// tends to touch all three alike. The medians then keep a few stalled passes from swaying the
// ratios.
void BM_AgentWordRatios(benchmark::State &state) {
    bench_root root;
    install_handlers();
    coordinator_init();
    auto *ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    ch->dsp.ctl_fd = -1;
    ata_state_machine_init(&ch->machine);
    _ata_load_state(&ch->machine, "BENCH STATE", waiting_for_dial_tone, -1, 1, nullptr);
    register_channel(0, ch);
    if (!agent_link_create(ch, "/tmp/.ippui0")) {
        state.SkipWithError("line socket");
        return;
    }
    int agent = bound_socket("/tmp/.ippui_cli0");
    sockaddr_un line = address("/tmp/.ippui0");

    // The bare pair and the floor's pair.
    int bare_agent = bound_socket("/tmp/bare_agent");
    int bare_line = bound_socket("/tmp/bare_line");
    sockaddr_un to_bare_line = address("/tmp/bare_line");
    sockaddr_un to_bare_agent = address("/tmp/bare_agent");
    int floor_agent = bound_socket("/tmp/floor_agent");
    int floor_line = bound_socket("/tmp/floor_line");
    int on = 1;
    // With SO_PASSCRED on the receiving socket the kernel attaches the sender's credentials to
    // each datagram, a cost the bare pair doesn't pay.
    setsockopt(floor_line, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    sockaddr_un to_floor_line = address("/tmp/floor_line");
    sockaddr_un to_floor_agent = address("/tmp/floor_agent");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, floor_line, &watch);

    using clk = std::chrono::steady_clock;
    auto ns = [](clk::duration d) { return double(std::chrono::nanoseconds(d).count()); };
    std::vector<double> daemon_ns, bare_ns, floor_ns;
    char buf[1024];
    for (auto _ : state) {
        auto t0 = clk::now();
        sendto(agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&line), sizeof line);
        fw_poll_once(1000);
        bool ok = recv(agent, buf, sizeof buf, 0) == 3;
        // This reading ends the daemon's trip and starts the bare one, as t2 does for bare and
        // floor.
        auto t1 = clk::now();

        sendto(bare_agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&to_bare_line),
               sizeof to_bare_line);
        sockaddr_storage from;
        socklen_t from_len = sizeof from;
        recvfrom(bare_line, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        sendto(bare_line, "hd\n", 3, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to_bare_agent),
               sizeof to_bare_agent);
        ok = ok && recv(bare_agent, buf, sizeof buf, 0) == 3;
        auto t2 = clk::now();

        sendto(floor_agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&to_floor_line),
               sizeof to_floor_line);
        epoll_event ev;
        // Once `ok` is false the remaining waits are skipped, so one lost answer doesn't add
        // further timeouts.
        ok = ok && epoll_wait(ep, &ev, 1, 1000) == 1;
        // CMSG_SPACE counts the header and padding besides the ucred, and the alignment lets the
        // buffer be read as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        // recvmsg writes the actual lengths back into the header, so it is built anew for each
        // pass.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // CMSG_FIRSTHDR is null when no control data came, so a datagram without it fails the
        // pass.
        ok = ok && recvmsg(floor_line, &msg, MSG_DONTWAIT) == 3 && CMSG_FIRSTHDR(&msg);
        char answer[] = "hd";
        char newline = '\n';
        // The two pieces leave as a single datagram of 2 + 1 = 3 bytes, the length the agent
        // checks for.
        iovec out[2] = {{answer, 2}, {&newline, 1}};
        msghdr reply{};
        reply.msg_name = &to_floor_agent;
        reply.msg_namelen = sizeof to_floor_agent;
        reply.msg_iov = out;
        reply.msg_iovlen = 2;
        sendmsg(floor_line, &reply, MSG_DONTWAIT);
        ok = ok && recv(floor_agent, buf, sizeof buf, 0) == 3;
        auto t3 = clk::now();
        if (!ok) {
            state.SkipWithError("a word was not answered");
            break;
        }
        // Stored after t3, so a growing vector falls outside the three measured spans, and after
        // the check, so the three lists stay equally long.
        daemon_ns.push_back(ns(t1 - t0));
        bare_ns.push_back(ns(t2 - t1));
        floor_ns.push_back(ns(t3 - t2));
    }
    double bare = median(bare_ns), daemon = median(daemon_ns), floor = median(floor_ns);
    state.counters["daemon_ns"] = daemon;
    state.counters["bare_ns"] = bare;
    state.counters["floor_ns"] = floor;
    // The medians are 0 when the first pass failed. With daemon 6000, bare 3000 and floor 4000 ns
    // the ratios are 2.0 against bare, 1.33 for floor against bare, and 1.5 against floor.
    if (bare > 0) {
        state.counters["daemon_vs_bare"] = daemon / bare;
        state.counters["floor_vs_bare"] = floor / bare;
    }
    if (floor > 0) state.counters["daemon_vs_floor"] = daemon / floor;
    for (int fd : {ep, agent, bare_agent, bare_line, floor_agent, floor_line}) close(fd);
    close(ch->callback->sock);
    std::free(ch->callback);
    destroy_timer(ch->machine.timer);
    std::free(ch);
    coordinator_init();
}
// The fixed count sets the number of samples: 20000 passes make the median the element at index
// 10000 of each sorted list.
BENCHMARK(BM_AgentWordRatios)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
