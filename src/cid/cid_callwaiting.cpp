// The call-waiting alert and the wait for the terminal's acknowledgement.
#include "cid/cid_callwaiting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/blocking_wait.h"
#include "platform/device.h"
#include "platform/vpdsp.h"

const tone_desc sas_tone_desc = {SAS_TONE_DESC, 2, 1, {0, 150, 300, 0}, {440, 0, 0, 0},
                                 {12, 0, 0, 0}};
const tone_desc cas_tone_desc = {CAS_TONE_DESC, 1, 1, {100, 0, 0, 0}, {2130, 2750, 0, 0},
                                 {12, 12, 0, 0}};

namespace {

constexpr int ALERT_GAP_MS = 500;
constexpr long TE_ACK_WAIT_SEC = 5;
constexpr long TE_ACK_WAIT_USEC = 55000;

void put_le16(uint8_t *p, unsigned v) {
    p[0] = uint8_t(v & 0xff);
    p[1] = uint8_t((v >> 8) & 0xff);
}

unsigned le16_at(const uint8_t *buf, int size, int off) {
    if (off + 1 >= size) return 0;
    return unsigned(buf[off]) | unsigned(buf[off + 1]) << 8;
}

int set_desc(int fd, const tone_desc &d) {
    uint8_t arg[TONE_DESC_SIZE];
    tone_desc_bytes(d, arg);
    if (dev_ioctl(fd, VPDSP_TONE_DESC, arg) < 0) {
        std::fprintf(stderr, "cannot set tone descriptor #%d: %m\n", d.number);
        return -1;
    }
    return 0;
}

int play_desc(int fd, int number) {
    uint32_t code = TONE_DESC_PLAY + uint32_t(number);
    if (dev_ioctl(fd, VPDSP_GEN_TONE, &code) < 0) {
        std::fprintf(stderr, "cannot gen tone %m\n");
        return -1;
    }
    return 0;
}

}  // namespace

void tone_desc_bytes(const tone_desc &d, uint8_t out[28]) {
    std::memset(out, 0, TONE_DESC_SIZE);
    put_le16(out, d.number);
    out[2] = d.pairs;
    out[3] = d.repeat;
    for (int i = 0; i < 4; ++i) {
        put_le16(out + 4 + 2 * i, d.times[i]);
        put_le16(out + 16 + 2 * i, d.freqs[i]);
        out[24 + i] = d.levels[i];
    }
}

int callwaiting(int ctl_fd) {
    if (set_desc(ctl_fd, sas_tone_desc) < 0 || set_desc(ctl_fd, cas_tone_desc) < 0) return -1;
    if (play_desc(ctl_fd, SAS_TONE_DESC) < 0) return -1;
    fw_sleep_ms(ALERT_GAP_MS);
    if (play_desc(ctl_fd, CAS_TONE_DESC) < 0) return -1;
    uint8_t buf[DSP_EVENT_SIZE] = {};
    if (readTEACK(ctl_fd, buf, sizeof buf) > 0) return 0;
    std::fprintf(stderr, "cannot read TE-ACK \n");
    return -1;
}

int readTEACK(int ctl_fd, uint8_t *buf, int size) {
    int ready = fw_wait_readable(ctl_fd, TE_ACK_WAIT_SEC, TE_ACK_WAIT_USEC);
    if (ready < 0) return ready;
    if (ready == 0) return -1;
    if (!buf || size <= 0) return -1;
    ssize_t n = dev_read(ctl_fd, buf, std::size_t(size));
    std::printf("read result:%d msg->type:0x%x\n", int(n), le16_at(buf, size, 0));
    // Only bytes the read delivered count: a short record is no acknowledgement.
    if (n > 6 && buf[0] == DSP_EV_KEY && buf[6] == KEY_TE_ACK) {
        std::printf("readTEACK success!\n");
        return 1;
    }
    std::printf("msg->payload[0]: 0x%x\n", le16_at(buf, size, 6));
    return -1;
}
