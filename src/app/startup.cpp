// The start-up order of the daemon, and the handlers it installs for the lower floors.
#include "app/startup.h"

#include <csignal>
#include <cstdlib>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "callback/ipin_pipe.h"
#include "callback/ipp_callback.h"
#include "callback/ipp_messages.h"
#include "dial_plan/digit_map.h"
#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "platform/framework.h"

namespace {

constexpr int32_t kMaxLines = 8;  // the registry, playback table and GPIO words hold 8 lines

}  // namespace

void install_handlers() {
    dsp_set_hang_handler(recover_hung_dsp);
    ipp_set_handlers(process_ipp_info, handle_RSIP_info);
}

int create_channels() {
    if (const char *value = getsyscfg("TELPORT")) {
        char *end = nullptr;
        unsigned long n = std::strtoul(value, &end, 0);
        const char *first = value;
        while (*first == ' ' || *first == '\t') ++first;
        if (end == value || (*first == '-' && n != 0)) {
            ATA_LOG(4, "TELPORT \"%s\" is not a line count: no line is served", value);
            n = 0;
        } else if (n > static_cast<unsigned long>(kMaxLines)) {
            ATA_LOG(4, "TELPORT %s exceeds %d lines: only lines 0 to %d are served", value,
                    kMaxLines, kMaxLines - 1);
            n = kMaxLines;
        }
        telport = static_cast<int32_t>(n);
    }
    // A line that cannot be created is simply missing; the next one is created all the same.
    for (int line = 0; line < telport; ++line) fxo_create(line);
    return 0;
}

int ata_main(int argc, char **argv) {
    // Children (set_gain, reload_dsp) are never waited for, and a write to a peer that has
    // gone must return an error rather than end the daemon.
    signal(SIGCHLD, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, 0, "ata");
    install_handlers();
    coordinator_init();
    audio_dev_init();
    if (gpio_init() < 0) {
        ATA_LOG(4, "gpio init failed!");
        exit(-1);
    }
    create_channels();
    if (ipin_callback_init() < 0) ATA_LOG(4, "create ipin callback fail!");
    gpio_monitor_create();
    load_digit_map();
    app_run();
    return 0;
}
