// The start-up order of the daemon, and the handlers it installs for the lower floors.
#include "app/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "callback/ipin_pipe.h"
#include "callback/ipp_messages.h"
#include "cid/cid_receive.h"
#include "diag/ctl_socket.h"
#include "diag/diag_events.h"
#include "diag/diag_report.h"
#include "diag/metrics_file.h"
#include "dial_plan/digit_map.h"
#include "fxo/auto_dial.h"
#include "fxo/cid_standard.h"
#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/line_status.h"
#include "fxo/registry.h"
#include "fxo_state/line_release.h"
#include "fxo_state/line_states.h"
#include "link/ipp_callback.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

constexpr int32_t MAX_LINES = 8;  // the registry, playback table and GPIO words hold 8 lines

// SIGUSR1: the lines, then their counters.
void status_report() {
    fxo_log_status();
    diag_log_counters();
}

}  // namespace

void install_handlers() {
    dsp_set_hang_handler(recover_hung_dsp);
    dsp_set_gone_handler(dsp_group_gone);
    // The link hands back the record each line gave it as its owner.
    ipp_set_handlers(
        [](void *owner, char *line) { process_ipp_info(static_cast<fxo_channel *>(owner), line); },
        [](void *owner) { handle_RSIP_info(static_cast<fxo_channel *>(owner)); });
    fxo_set_reopened_handler(line_dsp_reopened);
    fw_set_status_handler(status_report);
}

void ata_reset_globals() {
    coordinator_init();
    telport = MAX_LINES;
    dsp_read_failures = 0;
    gpio_fd = -1;
    gpio_m = nullptr;
    gpio_state[0] = gpio_state[1] = 0;
    gpio_state2[0] = gpio_state2[1] = 0;
    fd = fd2 = -1;
    err = 0;
    slic = 1;
    audio_dev = audio_dev_table{};
    cid_receivers_init();
    cid_lines_init();
    std::memset(d_plan_b, 0, sizeof d_plan_b);
    digit_map_loaded = 0;
    ipin_forget();
    timezone_forget();
    auto_dial_forget();
    ctl_socket_close();
    metrics_file_stop();
    diag_reset();
    install_handlers();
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
        } else if (n > static_cast<unsigned long>(MAX_LINES)) {
            ATA_LOG(4, "TELPORT %s exceeds %d lines: only lines 0 to %d are served", value,
                    MAX_LINES, MAX_LINES - 1);
            n = MAX_LINES;
        }
        telport = static_cast<int32_t>(n);
    }
    // A line that cannot be created is simply missing; the next one is created all the same.
    // Each made line starts at rest, before the next is made.
    for (int line = 0; line < telport; ++line) {
        if (fxo_channel *ch = fxo_create(line)) enter_idle(ch);
    }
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
        int why = errno;
        ATA_LOG(4, "gpio init failed!");
        // With the log in syslog, a person starting the daemon by hand would see nothing.
        if (!fw_log_stderr()) {
            char dev[512];
            std::fprintf(stderr, "ata: gpio init failed! cannot open %s: %s\n",
                         fw_path(dev, sizeof dev, "/dev/gpio"), std::strerror(why));
        }
        exit(-1);
    }
    create_channels();
    if (ipin_callback_init() < 0) ATA_LOG(4, "create ipin callback fail!");
    gpio_monitor_create();
    load_digit_map();
    ctl_socket_open();
    if (const char *metrics = getsyscfg("METRICS_FILE"); metrics && *metrics) {
        char path[256];
        std::snprintf(path, sizeof path, "%s", metrics);  // the next lookup may reuse the text
        if (path[0] == '/')
            metrics_file_start(path);
        else
            ATA_LOG(4, "METRICS_FILE \"%s\" is not an absolute path: no metrics file is written",
                    path);
    }
    app_run();
    metrics_file_stop();
    ctl_socket_close();
    return 0;
}
