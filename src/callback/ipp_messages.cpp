// The words of the agent on a line's socket, and the system notifications on "/etc/ipin".
#include "callback/ipp_messages.h"

#include <cstdio>
#include <cstring>

#include "audio/dsp_control.h"
#include "audio/dtmf_queue.h"
#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo/led.h"
#include "fxo/registry.h"
#include "fxo_state/hw_fail.h"
#include "link/line_framing.h"
#include "utils/config_helpers.h"

static void handle_SVRD_info(fxo_channel *ch);

const ipp_command COMMAND[] = {
    {"dl", 2, "IPPINFO_DL_TONE"},  {"wt", 2, "IPPINFO_WT_TONE"},
    {"bz", 2, "IPPINFO_BZ_TONE"},  {"rg", 2, "IPPINFO_RG"},
    {"ss", 2, "IPPINFO_SS"},       {"hd", 2, "IPPINFO_HD"},
    {"hu", 2, "IPPINFO_HU"},       {"ci", 2, "IPPINFO_CI"},
    {"SCRI", 4, "IPPINFO_SCRI"},   {"callstate", 9, "IPPINFO_CSTATE"},
    {"idle", 4, "IPPINFO_IDLE"},   {"FAIL", 4, "IPPINFO_RSIP"},
    {"music", 5, "IPPINFO_MUSIC"}, {"CONNECTED", 9, "IPPINFO_CNT"},
    {"dial", 4, "IPPINFO_DIAL"},   {"PDIAL", 5, "PDIAL"},
    {nullptr, 0, nullptr},
};

namespace {

constexpr std::size_t DTMF_KEY_AT = 5;  // "DTMF", a blank, the key

bool begins(const char *line, const char *word) {
    return std::strncmp(line, word, std::strlen(word)) == 0;
}

void trace_line(const fxo_channel *ch, const char *line) {
    if (begins(line, "DTMF") && std::strlen(line) > DTMF_KEY_AT && collecting_password(ch)) {
        char masked[256];
        std::snprintf(masked, sizeof masked, "%.*s", int(sizeof masked - 1), line);
        for (std::size_t i = DTMF_KEY_AT; masked[i]; ++i) masked[i] = '*';
        ATA_LOG(4, "channel %d: %s", ch->id, masked);
        diag_from_agent(ch->id, masked);
        return;
    }
    ATA_LOG(4, "channel %d: %s", ch->id, line);
    diag_from_agent(ch->id, line);
}

void set_line_status(int line, const char *value) {
    char key[32];
    std::snprintf(key, sizeof key, "STATUS_LINE%d", line);
    setsyscfg(key, value);
}

void relayed_key(fxo_channel *ch, char key) {
    if (!ch->voip_auth) {
        // While the PSTN caller keys a password no call is connected to relay to, and the DSP
        // layer traces each digit it sends: such a key is dropped.
        if (collecting_password(ch)) return;
        // DTMF typed by the VoIP caller during a call goes out on the PSTN line.
        dsp_play_dtmf(&ch->dsp, key);
        return;
    }
    // The VoIP caller is keying this line's password: local key detection stands aside.
    ch->agent_dtmf = 1;
    dtmf_decode_detect(ch->dsp.ctl_fd, 0);
    char text[2] = {key, '\0'};
    if (key == '*')
        ata_emit_event(&ch->machine, "StarKeyPress", text);
    else if (key == '#')
        ata_emit_event(&ch->machine, "PoundKeyPress", text);
    else if (key >= '0' && key <= '9')
        ata_emit_event(&ch->machine, "DTMFKeyPress", text);
}

}  // namespace

void process_ipp_info(fxo_channel *ch, char *line) {
    if (!ch || !line) return;
    line = chop(line);
    trace_line(ch, line);

    if (begins(line, "idle") || begins(line, "CONNECTED") || begins(line, "ss"))
        clear_dtmf_buf(&ch->dsp);
    // Each connected call brings the DSP one call closer to its automatic reload.
    if (begins(line, "CONNECTED")) --ch->reload_countdown;

    for (const ipp_command *c = COMMAND; c->keyword; ++c) {
        if (std::strncmp(line, c->keyword, std::size_t(c->keyword_len)) == 0) {
            ata_emit_event(&ch->machine, c->event, line + c->keyword_len);
            return;
        }
    }
    if (begins(line, "SVRD")) {
        handle_SVRD_info(ch);
    } else if (begins(line, "RSIP")) {
        handle_RSIP_info(ch);
    } else if (begins(line, "DTMF")) {
        // A line too short to hold a key carries none.
        if (std::strlen(line) > DTMF_KEY_AT) relayed_key(ch, line[DTMF_KEY_AT]);
    }
}

static void handle_SVRD_info(fxo_channel *ch) {
    check_line_at_login(ch);
    ch->login = 1;
    set_watchdog_state("1000");
    set_line_status(ch->id, "LOGIN");
    led_show_registered(ch->led);
}

void handle_RSIP_info(fxo_channel *ch) {
    // Only the registration changes: a call in progress carries on.
    ch->hw_test_done = 0;
    ch->login = 0;
    set_watchdog_state("100");
    set_line_status(ch->id, "LOGOUT");
    led_show_unregistered(ch->led);
}

void process_ipin_info(char *line) {
    if (!line) return;
    ATA_LOG(4, "%s", line);
    int lines = telport < 8 ? telport : 8;
    if (begins(line, "NETDOWN") || begins(line, "UNPLUG")) {
        set_watchdog_state("100");
        for (int i = 0; i < lines; ++i) {
            fxo_channel *ch = get_channel_by_id(i);
            if (!ch) continue;
            ata_emit_event(&ch->machine, "UNPLUG", nullptr);
            ch->login = 0;
            ch->hw_test_done = 0;  // a logout like any other: the next login checks the line
            led_show_unregistered(ch->led);
            set_line_status(i, "DOWN");
        }
    } else if (begins(line, "PLUG")) {
        set_watchdog_state("100");
        for (int i = 0; i < lines; ++i) {
            if (fxo_channel *ch = get_channel_by_id(i))
                ata_emit_event(&ch->machine, "PLUG", nullptr);
        }
    } else if (std::strcmp(line, "DSP1START") == 0) {
        open_dsp_by_id(1);  // lines 0 to 3, after their DSP program was reloaded
    } else if (std::strcmp(line, "DSP2START") == 0) {
        open_dsp_by_id(2);  // lines 4 to 7
    }
}
