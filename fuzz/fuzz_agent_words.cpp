// The agent's words and the system notifications on two in-process lines. The first byte
// picks the reader and the line's situation; the rest is framed as a datagram would be.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "callback/ipp_messages.h"
#include "fuzz_root.h"
#include "fxo/agent_send.h"
#include "fxo/fxo_channel.h"
#include "fxo/led.h"
#include "fxo/registry.h"
#include "link/ipp_callback.h"
#include "link/line_framing.h"
#include "platform/framework.h"

namespace {

constexpr int LINES = 2;
fxo_channel *line[LINES];
led *line_led[LINES];
int agent = -1;  // the agent's socket of line 0; line 1 has no agent

// Handlers answer the agent the way call control does, through the send path.
int reply(state_machine *m, const char *event, void *data) {
    auto *ch = reinterpret_cast<fxo_channel *>(m);
    const char *text = data ? static_cast<const char *>(data) : event;
    if (std::strlen(text) > 254) std::abort();
    unix_write(ch, text, int(std::strlen(text)));
    return 0;
}

const state_entry every_event[] = {
    {"IPPINFO_DL_TONE", reply}, {"IPPINFO_WT_TONE", reply}, {"IPPINFO_BZ_TONE", reply},
    {"IPPINFO_RG", reply},      {"IPPINFO_SS", reply},      {"IPPINFO_HD", reply},
    {"IPPINFO_HU", reply},      {"IPPINFO_CI", reply},      {"IPPINFO_SCRI", reply},
    {"IPPINFO_CSTATE", reply},  {"IPPINFO_IDLE", reply},    {"IPPINFO_RSIP", reply},
    {"IPPINFO_MUSIC", reply},   {"IPPINFO_CNT", reply},     {"IPPINFO_DIAL", reply},
    {"PDIAL", reply},           {"StarKeyPress", reply},    {"PoundKeyPress", reply},
    {"DTMFKeyPress", reply},    {"UNPLUG", reply},          {"PLUG", reply},
    {nullptr, nullptr},
};

const char *const states[] = {"FUZZ STATE", "PSTN AUTH STATE", "VOIP AUTH STATE", nullptr};

char root[] = "/dev/shm/atafuzz.XXXXXX";

bool setup() {
    fuzz_root(root);
    telport = LINES;
    for (int i = 0; i < LINES; ++i) {
        auto *ch = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
        ch->id = i;
        ch->dsp.ctl_fd = -1;  // requests fail harmlessly: no DSP behind the line
        ch->dsp.data_fd = -1;
        ch->dsp.line = i;
        ata_state_machine_init(&ch->machine);
        line_led[i] = new led{};
        ata_state_machine_init(&line_led[i]->machine);
        line[i] = ch;
        register_channel(i, ch);
        char path[64];
        std::snprintf(path, sizeof path, "/tmp/.ippui%d", i);
        if (!agent_link_create(ch, path)) std::abort();
    }
    agent = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    fw_path(a.sun_path, sizeof a.sun_path, "/tmp/.ippui_cli0");
    if (bind(agent, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) std::abort();
    return true;
}

void reset_line(fxo_channel *ch, uint8_t how) {
    _ata_load_state(&ch->machine, "FUZZ STATE", every_event, -1, 1, nullptr);
    if (const char *s = states[(how >> 2) % 4]) ch->machine.state_name = s;
    ch->voip_auth = how & 2;
    ch->login = how & 8 ? 1 : 0;
    ch->agent_dtmf = 0;
    ch->reload_countdown = 30;
    std::memset(ch->dsp.dtmf_q, 0, sizeof ch->dsp.dtmf_q);
    led *l = line_led[ch->id];
    l->mode = (how >> 4) % 3;
    _ata_load_state(&l->machine, l->mode ? "LED BLINKING STATE" : "LED NO BLINKING STATE",
                    l->mode ? led_blinking_state : led_no_blinking_state, -1, 0, nullptr);
    ch->led = how & 0x40 ? l : nullptr;
}

void to_line(void *ctx, char *text) {
    process_ipp_info(static_cast<fxo_channel *>(ctx), text);
}

void to_notifications(void *, char *text) {
    process_ipin_info(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 1) return 0;
    uint8_t how = data[0];
    for (fxo_channel *ch : line) reset_line(ch, how);
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    // A datagram or a read holds at most 1024 bytes.
    std::size_t len = size - 1 > 1024 ? 1024 : size - 1;
    if (how & 1)
        split_lines(bytes, len, to_notifications, nullptr);
    else
        split_lines(bytes, len, to_line, line[(how >> 7) & 1]);
    for (fxo_channel *ch : line)
        if (ch->login != 0 && ch->login != 1) std::abort();
    // What the agent of line 0 received: every datagram is one line ending in a newline.
    char buf[2048];
    ssize_t n;
    while ((n = recv(agent, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        if (n < 1 || buf[n - 1] != '\n') std::abort();
    return 0;
}
