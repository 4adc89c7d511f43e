// Requests on a line's DSP control device: tones, DTMF detection modes, the line input,
// the echo canceller, the DSP's general-purpose pins, and the signal of a hung DSP.
#include "audio/dsp_control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/dsp_control.h"
#include "audio/dsp_failure.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "utils/config_helpers.h"

int32_t err = 0;
int32_t slic = 1;

namespace {

dsp_hang_handler hang_handler = nullptr;
dsp_gone_handler gone_handler = nullptr;
char device_name[96];

// Lines 0-7 have "/dev/vpdspctl%d" and "/dev/vpdsp%d".
int line_of_path(const char *path) {
    int line = -1;
    char end = 0;
    if (std::sscanf(path, "/dev/vpdspctl%d%c", &line, &end) == 1 ||
        std::sscanf(path, "/dev/vpdsp%d%c", &line, &end) == 1)
        return line >= 0 && line < 8 ? line : -1;
    return -1;
}

}  // namespace

int gen_tone(dsp_stream *s, uint32_t code) {
    ATA_LOG(4, "channel %d gen tone: %x", s->line, code);
    uint32_t word = code;
    if (dev_ioctl(s->ctl_fd, VPDSP_GEN_TONE, &word) < 0) {
        DSP_REQUEST_FAILED(s->ctl_fd);
        return -1;
    }
    return 0;
}

int gen_tone_2(dsp_stream *s, uint32_t code) {
    return gen_tone(s, code | 0x80000000u);
}

// One detection-mode request. False when recovery has just closed the DSPs: the descriptor
// the caller holds is then no longer open and must not be used again.
static bool detect_request(int fd, uint32_t mode) {
    if (dev_ioctl(fd, VPDSP_DTMF_DETECT, &mode) >= 0) return true;
    // A hung DSP or a group gone: the recovery has written the descriptor off.
    bool written_off = errno == ETIMEDOUT || errno == ENODEV;
    DSP_REQUEST_FAILED(fd);
    return !written_off;
}

// Mode 3 listens for DTMF on the line side; 7 when DTMF is not carried in the voice path.
static uint32_t encoder_on_mode() {
    return inband_dtmf() == 0 ? 7 : 3;
}

void dtmf_encode_detect(int fd, int on) {
    if (!detect_request(fd, 2)) return;
    if (on) detect_request(fd, encoder_on_mode());
}

void dtmf_decode_detect(int fd, int on) {
    if (!detect_request(fd, 2)) return;
    if (!detect_request(fd, 0)) return;
    detect_request(fd, on ? 1 : encoder_on_mode());
}

// Gain of the restored line input: the board's calibrated value, or -80 when none is set. An
// empty key holds no number and counts as not set, for either key.
static int input_gain(int line) {
    const char *v = get_syscfg("SYSCFG_VPDSP%d_CGC_E", line);
    if (!v || !*v) v = get_syscfg("VPDSP%d_CGC_E", line);
    long gain = v && *v ? std::strtol(v, nullptr, 0) : -80;
    if (gain < -96 || gain > 56) gain = -4;
    return int(gain);
}

// A failed request without recovery, logged with its line and device.
static void log_failure(int fd) {
    int saved = errno;
    const char *name = dsp_device_name(fd);
    errno = saved;
    ATA_LOG(1, "SYS ERROR: %m (%s)", name);
}

void mute_input(dsp_stream *s, int state) {
    if (state == s->muted) return;
    s->muted = state;
    ATA_LOG(4, "mute=%d", state);
    uint32_t gain, ctrl;
    if (state == 1) {
        gain = 0x1a1;
        ctrl = 0x100;
    } else {
        gain = 0x100 + (uint32_t(input_gain(s->line)) & 0xff);
        ctrl = 0x11f;
    }
    if (dev_ioctl(s->ctl_fd, VPDSP_SET_GAIN, &gain) < 0) log_failure(s->ctl_fd);
    if (dev_ioctl(s->ctl_fd, VPDSP_INPUT_CTRL, &ctrl) < 0) log_failure(s->ctl_fd);
}

int dsp_set_ec(dsp_stream *s, int value) {
    if (value < 0) return 0;
    int tail = value & 0xff;
    uint32_t word;
    if (tail == 0)
        word = 0;
    else if (tail <= 8)
        word = 16;
    else if (tail <= 16)
        word = 32;
    else if (tail <= 32)
        word = 64;
    else if (tail <= 48)
        word = 96;
    else if (tail <= 64)
        word = 128;
    else {
        std::fprintf(stderr, "invalid tail length: %d\n", tail);
        return -1;
    }
    if (value & 0xff00) word |= 0x10000 | uint32_t(value & 0xff00);
    uint32_t arg = word;
    if (dev_ioctl(s->ctl_fd, VPDSP_SET_EC, &arg) < 0) {
        std::fprintf(stderr, "cannot set echo cancellation %d: %s\n", int(word),
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

// A pin number holds the port in bits 4 and up and the bit within the port in bits 0-3.
int vpdsp_gpio_config(int fd, int pin) {
    unsigned p = unsigned(pin) & 0xff;
    uint32_t word = 1 + (p & 0xf) * 16 + (p >> 4) * 256;
    if (dev_ioctl(fd, VPDSP_GPIO_CONFIG, &word) < 0) {
        DSP_REQUEST_FAILED(fd);
        return -1;
    }
    return 0;
}

// The level last written to each pin, for the status report (the hook relays); a few lines'
// worth, the oldest entry giving way.
namespace {

struct pin_level {
    int fd = -1;
    int pin = -1;
    int value = -1;
};
pin_level pin_levels[16];
unsigned next_pin_level = 0;

void keep_pin_level(int fd, int pin, int value) {
    for (auto &p : pin_levels)
        if (p.fd == fd && p.pin == pin) {
            p.value = value;
            return;
        }
    pin_levels[next_pin_level++ % 16] = pin_level{fd, pin, value};
}

}  // namespace

int vpdsp_gpio_ctl(int fd, int pin, int value) {
    unsigned bit = unsigned(pin) & 0xf;
    uint16_t fields[4] = {uint16_t(unsigned(pin) >> 4), uint16_t(1u << bit),
                          uint16_t(unsigned(value) << bit), 0};
    if (dev_ioctl(fd, VPDSP_GPIO_WRITE, fields) < 0) {
        DSP_REQUEST_FAILED(fd);
        return -1;
    }
    keep_pin_level(fd, pin, value ? 1 : 0);
    return 0;
}

int vpdsp_gpio_level(int fd, int pin) {
    for (const auto &p : pin_levels)
        if (p.fd == fd && p.pin == pin) return p.value;
    return -1;
}

int vpdsp_gpio_get_state(int fd, int port) {
    uint16_t fields[2] = {uint16_t(port), 0};
    if (dev_ioctl(fd, VPDSP_GPIO_READ, fields) < 0) {
        DSP_REQUEST_FAILED(fd);
        return -1;
    }
    return fields[1];
}

int vpdsp_gpio_config2(int fd) {
    uint16_t fields[2] = {0, 0x03c0};
    if (dev_ioctl(fd, VPDSP_GPIO_CONFIG2, fields) < 0) {
        DSP_REQUEST_FAILED(fd);
        return -1;
    }
    return 0;
}

int get_slic_info() {
    const char *v = getsyscfg("SLIC");
    if (v && *v) slic = int32_t(std::strtoul(v, nullptr, 0));
    return slic;
}

// A request that timed out means the DSPs hang: take both groups down and reload them. The
// channels reopen their devices when the system announces that the DSP has started again.
void dsp_timeout() {
    if (err != ETIMEDOUT) return;
    if (hang_handler) hang_handler();
}

void dsp_set_hang_handler(dsp_hang_handler handler) {
    hang_handler = handler;
}

void dsp_request_failed(int line) {
    dsp_timeout();
    if (err == ENODEV && gone_handler && line >= 0) gone_handler(line);
}

void dsp_set_gone_handler(dsp_gone_handler handler) {
    gone_handler = handler;
}

const char *dsp_device_name(int fd) {
    const char *path = dev_path(fd);
    int line = path ? line_of_path(path) : -1;
    if (line >= 0)
        std::snprintf(device_name, sizeof device_name, "line %d, %s", line, path);
    else if (path)
        std::snprintf(device_name, sizeof device_name, "%s", path);
    else
        std::snprintf(device_name, sizeof device_name, "descriptor %d", fd);
    return device_name;
}

const char *dsp_data_device_name(int line) {
    std::snprintf(device_name, sizeof device_name, "line %d, /dev/vpdsp%d", line, line);
    return device_name;
}

int dsp_line_of(int fd) {
    const char *path = dev_path(fd);
    return path ? line_of_path(path) : -1;
}
