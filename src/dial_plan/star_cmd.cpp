// Star codes: which address each one speaks and in which language, and speaking it.
#include "dial_plan/star_cmd.h"

#include <cstdio>
#include <cstring>

#include "audio/audio_play.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

struct star_code {
    const char *code;
    const char *key;
    const char *language;
};

const star_code star_codes[] = {
    {"*01", "@eth0_ip", "en_US"},
    {"*00", "@eth0_ip", "zh_CN"},
    {"*02", "@eth1_ip", "zh_CN"},
};

const star_code *find_code(const char *digits) {
    for (const star_code &c : star_codes)
        if (std::strcmp(digits, c.code) == 0) return &c;
    return nullptr;
}

bool present(const char *value) {
    return value && *value;
}

void language_of(const char *language, char *out, std::size_t out_size) {
    if (!language) language = getsyscfg("LANG");
    std::snprintf(out, out_size, "%s", language ? language : "");
}

}  // namespace

// The address text for key, only the characters that have a digit prompt ("0" when there is
// no address or nothing in it can be spoken).
static void ip_addr_text(const char *key, char *out, std::size_t out_size) {
    char value[256] = {};
    if (std::strcmp(key, "@eth0_ip") == 0) {
        // The PPP link's address comes first; the LAN port's otherwise.
        if (const char *ppp = getsyscfg("@ppp0_ip"); present(ppp)) {
            std::snprintf(value, sizeof value, "%s", ppp);
        } else if (const char *dev = getsyscfg("LAN_PORT_DEV"); present(dev)) {
            char name[64];
            std::snprintf(name, sizeof name, "%s", dev);
            if (const char *addr = get_syscfg("@%s_ip", name))
                std::snprintf(value, sizeof value, "%s", addr);
        }
    } else if (const char *addr = getsyscfg(key)) {
        std::snprintf(value, sizeof value, "%s", addr);
    }
    // The address is spoken up to its first character without a digit prompt (the ':' and the
    // letters of an IPv6 address), where the playback ends: leaving such characters out would
    // speak another, plausible address ("2001:db8::1" as "200181"). Past 31 characters it goes
    // on: a cut address would name another host.
    std::size_t n = 0;
    for (const char *c = value; *c && n + 1 < out_size; ++c) {
        if (!get_file(static_cast<unsigned char>(*c))) break;
        out[n++] = *c;
    }
    if (n == 0 && out_size > 1) out[n++] = '0';
    if (out_size > 0) out[n] = '\0';
}

int star_cmd_speech(const char *digits, star_speech *out) {
    const star_code *c = find_code(digits);
    if (!c) return 0;
    ip_addr_text(c->key, out->text, sizeof out->text);
    language_of(c->language, out->language, sizeof out->language);
    return 2;
}

void get_ip_addr(fxo_channel *ch, const char *key, const char *language) {
    char text[sizeof ch->dsp.digit_string];
    ip_addr_text(key, text, sizeof text);
    language_of(language, ch->dsp.language, sizeof ch->dsp.language);
    ATA_LOG(4, "ip address %s, language %s", text, ch->dsp.language);
    dsp_play_digit(&ch->dsp, text);
}

int handle_star_cmd(fxo_channel *ch, const char *digits) {
    const star_code *c = find_code(digits);
    if (!c) return 0;
    get_ip_addr(ch, c->key, c->language);
    return 2;
}
