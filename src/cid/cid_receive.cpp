#include "cid/cid_receive.h"

#include <cstring>

#include "platform/vpdsp.h"
#include "platform/device.h"

uint8_t cid_string[256];
int32_t cid_string_len = 0;

int vpRcvCidEnable(int fd, int a, int b, int c, int d, int e) {
    std::memset(cid_string, 0, sizeof cid_string);
    cid_string_len = 0;
    // Five setting bytes; the driver reads a sixth, always zero.
    uint8_t settings[6] = {uint8_t(a), uint8_t(b - 1), uint8_t(c), uint8_t(d), uint8_t(e), 0};
    return dev_ioctl(fd, VPDSP_CID_RX, settings);
}
