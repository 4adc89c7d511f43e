// "/dev/gpio" requests, the hook relay on the DSP's pins and the GPIO input monitor.
#include "fxo/gpio.h"

#include <fcntl.h>

#include <cstring>

#include "audio/dsp_control.h"
#include "fxo/fxo_channel.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/vpdsp.h"

int32_t gpio_fd = -1;
fw_timer *gpio_m;
uint8_t gpio_state[2];
uint8_t gpio_state2[2];
int32_t fd = -1;
int32_t fd2 = -1;

namespace {

constexpr int MONITOR_PERIOD_MS = 500;

// The 8-byte argument of both "/dev/gpio" requests.
void pin_arg(uint8_t (&arg)[8], uint32_t number, uint8_t level) {
    std::memset(arg, 0, sizeof arg);
    put_le32(arg, number);
    arg[4] = level;
}

// A group without a descriptor (its first line has no channel) reads as all inputs high,
// i.e. no loop current anywhere, without a request on a descriptor that is not ours.
void read_group(int ctl, uint8_t (&state)[2]) {
    int word = ctl < 0 ? -1 : vpdsp_gpio_get_state(ctl, LOOP_INPUT_PORT);
    put_le16(state, uint16_t(word));
}

}  // namespace

int gpio_init() {
    gpio_fd = dev_open("/dev/gpio", O_RDWR);
    if (gpio_fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m (/dev/gpio)");
        return -1;
    }
    return gpio_fd;
}

int read_gpio(uint32_t number) {
    uint8_t arg[8];
    pin_arg(arg, number, 0xFF);
    if (dev_ioctl(gpio_fd, GPIO_REQ_READ, arg) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (gpio %u)", number);
        return -1;
    }
    return arg[4];
}

int LIGHT(uint32_t number, uint8_t level) {
    uint8_t arg[8];
    pin_arg(arg, number, level);
    if (dev_ioctl(gpio_fd, GPIO_REQ_WRITE, arg) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (gpio %u)", number);
        return -1;
    }
    return 0;
}

int FXO_HOOK_CTL(dsp_stream *s, int selector, int level) {
    ATA_LOG(4, "!!!hook_id=%d, state=%d!!!", selector, level);
    return vpdsp_gpio_ctl(s->ctl_fd, selector, level);
}

// Every MONITOR_PERIOD_MS: reads both groups' loop-current inputs into gpio_state and
// gpio_state2.
static void gpio_monitor(void *timer_slot);

int gpio_monitor_create() {
    fd = get_audio_fd(0);
    if (telport > 4) fd2 = get_audio_fd(4);
    gpio_m = create_timer(MONITOR_PERIOD_MS, &gpio_m, gpio_monitor);
    start_timer_on_grid(gpio_m);  // with the lines' polls and LEDs: one wake-up for all
    return 0;
}

static void gpio_monitor(void *timer_slot) {
    fw_timer *timer = *static_cast<fw_timer **>(timer_slot);
    stop_timer(timer);
    read_group(fd, gpio_state);
    if (telport > 4) read_group(fd2, gpio_state2);
    start_timer_on_grid(timer);
}

int get_audio_fd(int line) {
    fxo_channel *ch = get_channel_by_id(line);
    return ch ? ch->dsp.ctl_fd : -1;
}
