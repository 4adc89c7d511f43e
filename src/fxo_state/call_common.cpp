// What the call-control handlers share: words to the agent, key collection, password checks.
#include "fxo_state/call_common.h"

#include <cstring>

#include "audio/dsp_control.h"
#include "fxo/agent_send.h"
#include "fxo/fxo_channel.h"

namespace {

constexpr std::size_t MAX_DIGITS = sizeof(state_machine::digits) - 1;

}  // namespace

int say(fxo_channel *ch, const char *text) {
    return agent_send(ch, text);
}

void collect_key(fxo_channel *ch, const void *key) {
    const char *text = static_cast<const char *>(key);
    if (!text || !*text) return;
    char *digits = ch->machine.digits;
    std::size_t n = strnlen(digits, MAX_DIGITS);
    if (n >= MAX_DIGITS) return;
    digits[n] = text[0];
    digits[n + 1] = '\0';
}

bool password_matches(const char *keyed, const char *password) {
    if (!password) return false;
    // Every position of the digits buffer is looked at whatever the keys are; only the
    // password's length shows in the time, never the place of the first wrong key.
    std::size_t len = std::strlen(password);
    unsigned diff = len > MAX_DIGITS ? 1u : 0u;  // too long to be keyed: never matches
    bool ended = false;
    for (std::size_t i = 0; i <= MAX_DIGITS; ++i) {
        unsigned char want = i < len ? static_cast<unsigned char>(password[i]) : 0;
        unsigned char got = ended ? 0 : static_cast<unsigned char>(keyed[i]);
        ended = ended || got == 0;
        diff |= unsigned(want ^ got);
    }
    return diff == 0;
}

void end_voip_auth(fxo_channel *ch) {
    ch->voip_auth = 0;
    ch->agent_dtmf = 0;
}
