// A line made by fxo_create on the fake driver, with the agent's end bound.
#include "call_line.h"

#include <cstring>

#include "audio/audio_play.h"
#include "callback/ipp_messages.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

// Each prompt file has its own length, so the one playing can be told by its length.
struct prompt_file {
    const char *name;
    int len;
};
constexpr prompt_file PROMPTS[] = {
    {"enter", 800}, {"passwd", 808}, {"wrong_pw", 816}, {"login_fail", 824}, {"music", 832}};

}  // namespace

void call_line::SetUp() {
    coordinator_init();
    audio_dev_init();
    dsp_read_failures = 0;
    // No loop current: both inputs of every line high, as on hook.
    gpio_state[0] = gpio_state[1] = 0xff;
    gpio_state2[0] = gpio_state2[1] = 0xff;
    for (const prompt_file &p : PROMPTS)
        env.write_file(std::string("/usr/au/") + p.name + ".au",
                       std::string(std::size_t(p.len), 'p'));
}

void call_line::TearDown() {
    for (int i = 0; i < 8; ++i)
        if (fxo_channel *c = get_channel_by_id(i)) dsp_stop_music(&c->dsp);
    coordinator_init();
}

// Returns nullptr, after a failed expectation, when fxo_create fails. On success the line is put
// into idle before login is set, and what creation and idling sent is thrown away, so a test sees
// just its own effects.
fxo_channel *call_line::make_line(int id) {
    // The agent's socket is bound before the line exists, so that words sent during creation have
    // a receiver and can be drained below.
    agent = std::make_unique<agent_end>(env.root(), id);
    ch = fxo_create(id);
    EXPECT_NE(ch, nullptr);
    if (!ch) return nullptr;
    enter_idle(ch);
    ch->login = 1;
    agent->take();
    clear_requests();
    return ch;
}

int call_line::emit(const char *event, const char *data) {
    return ata_emit_event(&ch->machine, event, const_cast<char *>(data));
}

void call_line::keys(const std::string &k) {
    for (char c : k) {
        // The event data is a string, so each key gets its own terminator: keys("1#") emits
        // DTMFKeyPress with "1", then PoundKeyPress with "#".
        char text[2] = {c, '\0'};
        const char *event = c == '*' ? "StarKeyPress" : c == '#' ? "PoundKeyPress" : "DTMFKeyPress";
        ata_emit_event(&ch->machine, event, text);
    }
}

void call_line::agent_says(const std::string &line) {
    // process_ipp_info is given a writable, terminated copy, which leaves the caller's string
    // untouched.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    process_ipp_info(ch, buf.data());
}

std::vector<std::string> call_line::words() {
    return agent->take();
}

std::string call_line::state() const {
    // Building a std::string from a null pointer is undefined, so a machine without a state name
    // reads as "".
    return ch->machine.state_name ? ch->machine.state_name : "";
}

const state_entry *call_line::table() const {
    return ch->machine.table;
}

int64_t call_line::timeout_left() const {
    return fw_timer_remaining_ms(ch->machine.timer);
}

std::string call_line::timeout_event() const {
    return ch->machine.timeout_event;
}

bool call_line::seized() const {
    // The last relay request decides: half(2), bytes 4 and 5 of its argument, is nonzero when the
    // relay was driven on. clear_requests empties this history, after which in_use answers until
    // the next write.
    auto w = drv.requests_for(ch->id, VPDSP_GPIO_WRITE);
    // Before any request this test saw, in_use tells.
    return w.empty() ? ch->in_use == 1 : w.back().half(2) != 0;
}

int call_line::relay_writes() const {
    return int(drv.requests_for(ch->id, VPDSP_GPIO_WRITE).size());
}

std::vector<uint32_t> call_line::tones() {
    std::vector<uint32_t> out;
    for (auto &r : drv.requests_for(ch->id, VPDSP_GEN_TONE)) out.push_back(r.word());
    return out;
}

std::string call_line::dialled() {
    // The generator's codes: 1-9 the digits, 10 "*", 11 "0", 12 "#".
    std::string out;
    for (auto &r : drv.requests_for(ch->id, VPDSP_GEN_DTMF)) {
        if (r.null_arg || r.arg.empty()) continue;
        // The code is the offset from 0x8100: 0x8105 gives 5 and so '5', while 0x810b gives 11 and
        // so '0'.
        uint32_t code = r.word() - 0x8100;
        out += code >= 1 && code <= 9 ? char('0' + code)
               : code == 10           ? '*'
               : code == 11           ? '0'
                                      : '#';
    }
    return out;
}

// Recognises the prompt by its loaded length, so 816 gives "wrong_pw". A length outside PROMPTS
// gives "?", and "" means that nothing is playing and no audio data is held.
std::string call_line::prompt() const {
    if (!ch->dsp.playing && !ch->dsp.audio_data) return "";
    for (const prompt_file &p : PROMPTS)
        if (ch->dsp.audio_len == p.len) return p.name;
    return "?";
}

bool call_line::repeating() const {
    return ch->dsp.repeat != 0;
}

int call_line::decode_mode() {
    auto r = drv.requests_for(ch->id, VPDSP_DTMF_DETECT);
    return r.empty() ? -1 : int(r.back().word());
}

int call_line::tone_detect_requests() {
    return int(drv.requests_for(ch->id, VPDSP_TONE_DETECT).size());
}

void call_line::finish_dtmf() {
    // One record per digit queued (and the one being generated); a queue that does not move
    // is left as it is.
    for (int guard = 0; ch->dsp.dtmf_q[0] && guard < 200; ++guard) {
        // The record only waits on the control device's socket until fw_poll_once lets the loop
        // read it. A false return means it could not be delivered, and more rounds would not help.
        if (!drv.push_dtmf_done(ch->id)) return;
        fw_poll_once(0);
    }
}

void call_line::report_failures(bool on) {
    if (on) {
        env.unset_cfg("TELPORT");
        env.set_cfg("ENDPOINT_TYPE", "SIP");
        env.set_cfg("SIP_CONFIG_MODE", "SINGLE_MODE");
    } else {
        // Switching off removes just SIP_CONFIG_MODE; TELPORT and ENDPOINT_TYPE stay as an earlier
        // call left them.
        env.unset_cfg("SIP_CONFIG_MODE");
    }
}
