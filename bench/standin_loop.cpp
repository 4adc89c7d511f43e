// The stand-in for the idle daemon in bench_board_ratios: the framework's loop alone, making
// the device requests the idle daemon with 8 lines logged in makes, on the same timers (every
// second LED each 100 ms, every line LED each second, the two groups' inputs each 500 ms), and
// echoing every datagram sent to ROOT/tmp/standin. Given a file of requests (one a line: device
// path, request code, argument bytes in hex), it also answers each datagram on
// ROOT/tmp/standin_line with "hd" after making those requests, as the daemon does between an
// agent's "rg" and its "hd". Usage: standin_loop ROOT [REQUESTS]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

#ifndef ATA_VERSION
#define ATA_VERSION "0"
#endif

namespace {

constexpr int LINES = 8;

int bound_socket(const char *path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct stand_in {
    int gpio = -1, group1 = -1, group2 = -1;
    fw_timer *fast = nullptr, *slow = nullptr, *inputs = nullptr;
    uint8_t level = 0;
};

void write_leds(stand_in *s, uint32_t first) {
    s->level ^= first == 9 ? 1 : 0;
    for (uint32_t i = 0; i < LINES; ++i) {
        uint8_t arg[8] = {};
        uint32_t n = first + 2 * i;
        std::memcpy(arg, &n, 4);
        arg[4] = s->level;
        dev_ioctl(s->gpio, GPIO_REQ_WRITE, arg);
    }
}

// The requests the daemon makes between "rg" and "hd", replayed on the stand-in's board.
struct replayed {
    int fd;
    unsigned long code;
    uint8_t arg[64];
};
replayed replay[64];
int replay_count = 0;

int device(const char *path) {
    static struct {
        char path[64];
        int fd;
    } open_devices[8];
    static int n = 0;
    for (int i = 0; i < n; ++i)
        if (std::strcmp(open_devices[i].path, path) == 0) return open_devices[i].fd;
    if (n == 8) return -1;
    int fd = dev_open(path, O_RDWR | O_NONBLOCK);
    std::snprintf(open_devices[n].path, sizeof open_devices[n].path, "%s", path);
    open_devices[n++].fd = fd;
    return fd;
}

bool load_requests(const char *file) {
    FILE *in = std::fopen(file, "r");
    if (!in) return false;
    char path[64], hex[160];
    unsigned long code;
    while (replay_count < 64 && std::fscanf(in, "%63s %lu %159s", path, &code, hex) == 3) {
        replayed &r = replay[replay_count++];
        r.fd = device(path);
        r.code = code;
        std::memset(r.arg, 0, sizeof r.arg);
        for (std::size_t i = 0; hex[2 * i] && hex[2 * i + 1] && i < sizeof r.arg; ++i) {
            char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
            r.arg[i] = uint8_t(std::strtoul(byte, nullptr, 16));
        }
    }
    std::fclose(in);
    return true;
}

void answer_rg(void *, int, int fd) {
    char buf[512];
    sockaddr_storage from;
    socklen_t len = sizeof from;
    if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0) return;
    for (int i = 0; i < replay_count; ++i) {
        uint8_t arg[64];
        std::memcpy(arg, replay[i].arg, sizeof arg);
        dev_ioctl(replay[i].fd, replay[i].code, arg);
    }
    ::sendto(fd, "hd\n", 3, 0, reinterpret_cast<sockaddr *>(&from), len);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("standin_loop %s\n", ATA_VERSION);
        return 0;
    }
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        bool help =
            argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
        std::fprintf(
            help ? stdout : stderr,
            "Usage: standin_loop ROOT\n"
            "  the idle daemon's device requests on its timers, on the simulated board\n"
            "  served under ROOT, and an echo of every datagram sent to ROOT/tmp/standin\n");
        return help ? 0 : 2;
    }
    const char *root = argv[1];
    fw_set_root(root);
    fw_set_log_level(0);
    stand_in s;
    s.gpio = dev_open("/dev/gpio", O_RDWR);
    s.group1 = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    s.group2 = dev_open("/dev/vpdspctl4", O_RDWR | O_NONBLOCK);
    if (s.gpio < 0 || s.group1 < 0 || s.group2 < 0) return 1;
    s.fast = create_timer(100, &s, [](void *a) {
        auto *st = static_cast<stand_in *>(a);
        write_leds(st, 9);
        start_timer_from_expiry(st->fast);
    });
    s.slow = create_timer(1000, &s, [](void *a) {
        auto *st = static_cast<stand_in *>(a);
        write_leds(st, 8);
        start_timer_from_expiry(st->slow);
    });
    s.inputs = create_timer(500, &s, [](void *a) {
        auto *st = static_cast<stand_in *>(a);
        for (int fd : {st->group1, st->group2}) {
            uint16_t arg[2] = {0xa0, 0};
            dev_ioctl(fd, VPDSP_GPIO_READ, arg);
        }
        start_timer_from_expiry(st->inputs);
    });
    for (fw_timer *t : {s.fast, s.slow, s.inputs}) start_timer(t, 1);
    char path[256];
    int echo = bound_socket(fw_path(path, sizeof path, "/tmp/standin"));
    register_sock(echo, FW_EV_READ, nullptr, [](void *, int, int fd) {
        char buf[512];
        sockaddr_storage from;
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 0) ::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    });
    if (argc == 3) {
        if (!load_requests(argv[2])) {
            std::fprintf(stderr, "standin_loop: cannot read %s\n", argv[2]);
            return 1;
        }
        int line = bound_socket(fw_path(path, sizeof path, "/tmp/standin_line"));
        register_sock(line, FW_EV_READ, nullptr, answer_rg);
    }
    return app_run();
}
