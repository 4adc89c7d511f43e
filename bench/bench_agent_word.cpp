// One agent word handled in-process against a bare datagram round trip on the same kind of
// sockets. The word: the agent sends "dl", the event loop hands the datagram to the line's
// reader, the line's state answers "hd" through unix_write, and the agent receives it. The
// bare trip is the same two datagrams with plain sendto/recvfrom and nothing in between.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "callback/ipp_callback.h"
#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "platform/framework.h"

namespace {

int answer(state_machine *m, const char *, void *) {
    return unix_write(reinterpret_cast<fxo_channel *>(m), "hd", 2);
}

const state_entry waiting_for_dial_tone[] = {
    {"IPPINFO_DL_TONE", answer},
    {nullptr, nullptr},
};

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
    unlink(a.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

struct bench_root {
    bench_root() {
        char tmpl[] = "/tmp/atabench.XXXXXX";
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
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

void BM_AgentWordInProcess(benchmark::State &state) {
    bench_root root;
    install_handlers();  // the line hands each word to the agent-word handling
    coordinator_init();
    auto *ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
    ch->dsp.ctl_fd = -1;
    ata_state_machine_init(&ch->machine);
    _ata_load_state(&ch->machine, "BENCH STATE", waiting_for_dial_tone, -1, 1, nullptr);
    register_channel(0, ch);
    if (!callback_create(ch, "/tmp/.ippui0")) {
        state.SkipWithError("line socket");
        return;
    }
    int agent = bound_socket("/tmp/.ippui_cli0");
    sockaddr_un line = address("/tmp/.ippui0");
    char buf[64];
    for (auto _ : state) {
        sendto(agent, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&line), sizeof line);
        fw_poll_once(1000);
        ssize_t n = recv(agent, buf, sizeof buf, 0);
        if (n != 3) {
            state.SkipWithError("no answer from the line");
            break;
        }
    }
    close(agent);
    close(ch->callback->sock);
    std::free(ch->callback);
    destroy_timer(ch->machine.timer);
    std::free(ch);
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

}  // namespace

BENCHMARK_MAIN();
