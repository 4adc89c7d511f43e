// The record dispatch of two lines' control devices: any bytes as records (every type, length
// and status, key codes above 11, pieces without an end, pieces of both lines interleaved),
// with time passing between them so the ring, caller-ID and key timers fire. Each chunk of
// input is a head byte (bit 7 the line, bits 0-6 the ms to advance x 20), a length byte and
// that many record bytes. The second line's caller-ID standard changes with the input's length
// (bell, etsi, etsi-dtas, etsi-rpas, dtmf, and a value that names none), so alerts, ring
// pulses, caller ID kept for a ring and DTMF codes are all reached; its table is loaded under
// the idle state's name, as the standards act only on an idle line.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "audio/audio_play.h"
#include "cid/cid_receive.h"
#include "fuzz_root.h"
#include "fxo/cid_standard.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

constexpr int LINES = 2;

// A driver that takes every request and hands out the staged record on a read.
class record_driver : public dev_backend {
  public:
    int open(const char *, int) override {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        return sv[0];  // the peer end stays open and quiet
    }
    int ioctl(int, unsigned long code, void *arg) override {
        if (code == VPDSP_GPIO_READ && arg) std::memset(static_cast<uint8_t *>(arg) + 2, gpio, 2);
        return 0;
    }
    ssize_t read(int, void *buf, std::size_t n) override {
        std::size_t take = staged_len < n ? staged_len : n;
        std::memcpy(buf, staged, take);
        return ssize_t(take);
    }
    ssize_t write(int, const void *, std::size_t n) override { return ssize_t(n); }
    int close(int fd) override { return ::close(fd); }

    uint8_t staged[DSP_EVENT_SIZE] = {};
    std::size_t staged_len = 0;
    uint8_t gpio = 0xff;
};

record_driver driver;
fxo_channel *line[LINES];
char root[] = "/dev/shm/atafuzzrec.XXXXXX";

// Every event the records can raise, accepted and checked.
// A text from the line ends within its field and holds printable characters only.
void check_text(const char *text, std::size_t size) {
    const char *end = static_cast<const char *>(std::memchr(text, 0, size));
    if (!end) std::abort();
    for (const char *c = text; c < end; ++c)
        if (*c < 0x20 || *c > 0x7e) std::abort();
}

int check(state_machine *, const char *event, void *data) {
    if (std::strcmp(event, "CIDReceived") == 0) {
        auto *info = static_cast<const cid_info *>(data);
        if (!info) std::abort();
        check_text(info->number, sizeof info->number);
        check_text(info->name, sizeof info->name);
        check_text(info->date_time, sizeof info->date_time);
        const char *caller = cid_caller_number(info);
        if (!info->number[0] && info->number_reason && !*caller) std::abort();
    }
    return 0;
}

const char *const STANDARDS[] = {"bell", "etsi", "etsi-dtas", "etsi-rpas", "dtmf", "v23"};

const state_entry every_event[] = {
    {"PSTNIncoming", check}, {"PSTNReleaseCall", check}, {"DTMFKeyPress", check},
    {"StarKeyPress", check}, {"PoundKeyPress", check},   {"BZ_TONE_DETECTED", check},
    {"CIDReceived", check},  {"LineRvs", check},         {"LineDiscnt", check},
    {"PSTNCallDrop", check}, {nullptr, nullptr},
};

bool setup() {
    fuzz_root(root);
    dev_set_backend(&driver);
    telport = LINES;
    for (int i = 0; i < LINES; ++i) {
        line[i] = fxo_create(i);
        if (!line[i]) std::abort();
        enter_idle(line[i]);
        _ata_load_state(&line[i]->machine, i == 1 ? FXO_IDLE_STATE : "FUZZ STATE", every_event, -1,
                        1, nullptr);
        line[i]->state_idle = i == 1;  // line 1 takes caller ID as a line at rest would
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
    setsyscfg("O_L2_CID_STANDARD", STANDARDS[size % 6]);
    cid_line_read(line[1]);
    std::size_t i = 0;
    while (i + 2 <= size) {
        uint8_t head = data[i];
        std::size_t len = data[i + 1];
        i += 2;
        if (len > size - i) len = size - i;
        if (len > DSP_EVENT_SIZE) len = DSP_EVENT_SIZE;
        std::memset(driver.staged, 0, sizeof driver.staged);
        std::memcpy(driver.staged, data + i, len);
        driver.staged_len = len;
        i += len;
        fxo_channel *ch = line[head >> 7];
        ch->in_use = len & 1;  // keys both as presses and as caller-ID digits
        driver.gpio = uint8_t(head * 37);
        fxo_dsp_callback(ch, FW_EV_READ, ch->dsp.ctl_fd);
        fw_advance((head & 0x7f) * 20);
        if (std::strlen(ch->dtmf_cid) > 127) std::abort();
    }
    // End every line's call and message before the next input.
    fw_advance(10000);
    for (fxo_channel *ch : line) {
        ch->in_use = 0;
        ch->last_key = 20;
    }
    return 0;
}
