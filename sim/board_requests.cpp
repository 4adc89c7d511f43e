// The simulated DSPs' and GPIO controller's answers to requests, faults on demand, and the
// reload of a DSP group.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board_model.h"

namespace sim {

namespace {

// Tests for a non-null argument of at least n bytes. Handlers call it before they read through
// get_le16 or get_le32, so n has to cover the highest offset the handler touches.
bool has(const uint8_t *a, std::size_t len, std::size_t n) {
    return a && len >= n;
}

// A request whose argument is missing or too short.
driver_result bad_arg(const uint8_t *a) {
    // A null pointer gives EFAULT and a short buffer EINVAL, so a test can tell the two apart in
    // the request log.
    return {-1, a ? EINVAL : EFAULT};
}

// Answer for an argument that is long enough but holds a value the handler rejects; bad_arg covers
// null and short ones.
const driver_result inval{-1, EINVAL};

}  // namespace

// One request on a line's control device: one case, one call, per request code.
driver_result board::impl::control_request(int line, unsigned long code, uint8_t *a,
                                           std::size_t len) {
    switch (code) {
        case VPDSP_GEN_TONE:
            return req_gen_tone(line, a, len);
        case VPDSP_GEN_DTMF:
            return req_gen_dtmf(line, a, len);
        case VPDSP_MUTE:
            return req_mute(line, a, len);
        case VPDSP_SET_GAIN:
            return req_set_gain(line, a, len);
        case VPDSP_SET_EC:
            return req_set_ec(line, a, len);
        case VPDSP_DTMF_DETECT:
            return req_dtmf_detect(line, a, len);
        case VPDSP_RING_INPUT:
            return req_ring_input(line, a, len);
        case VPDSP_TONE_DETECT:
            return req_tone_detect(line, a, len);
        case VPDSP_TONE_DETECTOR:
            return req_tone_detector(line, a, len);
        case VPDSP_TONE_DESC:
            return req_tone_desc(line, a, len);
        case VPDSP_INPUT_CTRL:
            return req_input_ctrl(line, a, len);
        case VPDSP_CID_RX:
            return req_cid_rx(line, a, len);
        case VPDSP_GPIO_WRITE:
            return req_gpio_write(line, a, len);
        case VPDSP_GPIO_CONFIG2:
            return req_gpio_config2(line, a, len);
        case VPDSP_GPIO_READ:
            return req_gpio_read(line, a, len);
        case VPDSP_GPIO_CONFIG:
            return req_gpio_config(line, a, len);
        default:
            return {-1, EINVAL};
    }
}

// Takes a 32-bit tone code. The code is stored and noted before the descriptor lookup, so a code
// that names no stored descriptor still succeeds and shows up as the last tone.
driver_result board::impl::req_gen_tone(int line, uint8_t *a, std::size_t len) {
    line_model &L = lines[line];
    if (!has(a, len, 4)) return bad_arg(a);
    L.last_tone = get_le32(a);
    note("line %d tone %#x", line, *L.last_tone);
    // Bit 31 with the number of a defined descriptor plays it; other codes with bit 31
    // (0x80000000 ends the tone) are the DSP's built-in tones.
    if (*L.last_tone & TONE_DESC_PLAY) {
        // Clearing the play bit leaves the descriptor number: 0x80000005 looks up descriptor 5 as
        // stored by req_tone_desc.
        auto it = L.dsp.tone_descs.find(int(*L.last_tone & ~TONE_DESC_PLAY));
        if (it != L.dsp.tone_descs.end())
            if (auto d = parse_tone_descriptor(it->second.data(), it->second.size()))
                play_descriptor(line, *d);
    }
    return {};
}

// Queues one DTMF digit. Digits sent back to back don't overlap: each starts when the previous one
// ends, is heard at its start, and is reported done to the driver at its end.
driver_result board::impl::req_gen_dtmf(int line, uint8_t *a, std::size_t len) {
    line_model &L = lines[line];
    dsp_line &d = lines[line].dsp;
    if (!a) return {};  // resets the generator; nothing to send
    if (len < 4) return bad_arg(a);
    uint32_t w = get_le32(a);
    unsigned c = w & 0xff;
    // The upper 24 bits must be exactly 0x8100 and the low byte a key code from 1 to 12. 0x8105 is
    // '5', 0x810a is '*', 0x810b is '0' and 0x810c is '#'; a low byte of 0 is refused.
    if ((w & ~0xffu) != 0x8100 || c < 1 || c > 12) return inval;
    char ch = c <= 9 ? char('0' + c) : c == 10 ? '*' : c == 11 ? '0' : '#';
    // With dtmf_ms at 100, two requests at time 1000 occupy 1000 to 1100 and 1100 to 1200. After a
    // quiet spell dtmf_busy_until lies in the past and now wins.
    int64_t start = std::max(now, d.dtmf_busy_until);
    int64_t end = start + dtmf_ms;
    d.dtmf_busy_until = end;
    // Both counters are captured now because the callbacks run later. A DSP reload in between
    // changes the chip generation, and the completion event is then dropped instead of reaching a
    // driver that has started over.
    uint64_t cg = chip_of(line).generation, g = L.call_gen;
    at(start, [=, this] { heard_digit(line, cg, g, ch); });
    at(end, [=, this] {
        if (chip_of(line).generation != cg) return;
        uint8_t r[8] = {DSP_EV_DTMF_DONE};
        put_le16(r + DSP_REC_TS, dsp_ts(line));
        emit(line, r, sizeof r);
    });
    return {};
}

driver_result board::impl::req_mute(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    d.mute = get_le32(a);
    return {};
}

driver_result board::impl::req_set_gain(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    d.gain = get_le32(a);
    return {};
}

driver_result board::impl::req_set_ec(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    d.ec = get_le32(a);
    return {};
}

// Codes 0 and 1 switch detection on the network side, 2 and 3 on the line side, with 7 acting like
// 3. The two flags are independent, so changing one side leaves the other alone. Other codes fail
// without changing either.
driver_result board::impl::req_dtmf_detect(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    switch (get_le32(a)) {
        case 0:
            d.dtmf_net = false;
            break;
        case 1:
            d.dtmf_net = true;
            break;
        case 2:
            d.dtmf_line = false;
            break;
        case 3:
        case 7:
            d.dtmf_line = true;
            break;
        default:
            return inval;
    }
    return {};
}

driver_result board::impl::req_ring_input(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    // The flag tells a configured value of 0 apart from a setting that was never made; reload
    // resets both along with the rest of dsp_line.
    d.ring_input_set = true;
    d.ring_input = get_le16(a);
    return {};
}

// Turns the periodic tone reports on or off; a nonzero mode means on. The first report comes
// TONE_REPORT_MS later, and tone_report then reschedules itself.
driver_result board::impl::req_tone_detect(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    uint32_t mode = get_le32(a);
    bool on = mode != 0;
    d.tone_mode = mode;
    // Going from one nonzero mode to another keeps the running chain of reports. Without this test
    // a repeated "on" would start a second chain and double the reports.
    if (on != d.tone_detect) {
        d.tone_detect = on;
        // Advancing tone_gen on both edges orphans a report that is still scheduled. After a quick
        // off and on, the old callback carries the old number and stops, leaving one chain.
        uint64_t g = ++d.tone_gen;
        if (on) at(now + TONE_REPORT_MS, [=, this] { tone_report(line, g); });
    }
    return {};
}

driver_result board::impl::req_tone_detector(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 8)) return bad_arg(a);
    // The 16-bit word at offset 0 selects the entry and the one at offset 4 is its value; bytes 2,
    // 3, 6 and 7 are ignored but must be present.
    d.detectors[get_le16(a)] = get_le16(a + 4);
    return {};
}

driver_result board::impl::req_tone_desc(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 28)) return bad_arg(a);
    // Parsing happens before the store, so a rejected descriptor leaves an earlier one with the
    // same number in place. An accepted one replaces it.
    if (!parse_tone_descriptor(a, len)) return inval;
    d.tone_descs[get_le16(a)] = std::vector<uint8_t>(a, a + 28);
    return {};
}

driver_result board::impl::req_input_ctrl(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 4)) return bad_arg(a);
    d.input_ctrl = get_le32(a);
    return {};
}

// Configures the caller-ID receiver. Byte 4 switches it on or off; byte 5, when given, is the
// modulation that hear_cid_audio compares with the signal's. Five bytes are enough, and then byte
// 5 keeps its earlier value.
driver_result board::impl::req_cid_rx(int line, uint8_t *a, std::size_t len) {
    dsp_line &d = lines[line].dsp;
    if (!has(a, len, 5)) return bad_arg(a);
    std::memcpy(d.cid_rx_arg, a, std::min<std::size_t>(len, 6));
    bool on = a[4] != 0;
    // Compared before d.cid_rx is updated, so a request that repeats the current state adds no
    // note.
    if (on != d.cid_rx) note("line %d caller-ID receiver %s", line, on ? "on" : "off");
    d.cid_rx = on;
    return {};
}

// Writes the masked bits of one 16-bit output port, given as port, mask and value words.
driver_result board::impl::req_gpio_write(int line, uint8_t *a, std::size_t len) {
    if (!has(a, len, 6)) return bad_arg(a);
    uint16_t port = get_le16(a), mask = get_le16(a + 2), value = get_le16(a + 4);
    chip &c = chip_of(line);
    uint16_t &l = c.latch[port];
    // Bits outside the mask keep their level. With latch 0x00f0, mask 0x0011 and value 0x0001, the
    // result is 0x00e0 | 0x0001 = 0x00e1.
    l = uint16_t((l & ~mask) | (value & mask));
    // Runs after the latch has changed, so that the hook states are worked out from the new
    // levels.
    update_hooks(group_of(line));
    return {};
}

// Checks the argument's length and succeeds without changing any state.
driver_result board::impl::req_gpio_config2(int, uint8_t *a, std::size_t len) {
    if (!has(a, len, 4)) return bad_arg(a);
    return {};
}

// The port number comes in bytes 0 and 1, and the answer goes back into bytes 2 and 3 of the same
// buffer. The loop port is computed live from the four lines of the group; other ports return what
// was last latched.
driver_result board::impl::req_gpio_read(int line, uint8_t *a, std::size_t len) {
    if (!has(a, len, 4)) return bad_arg(a);
    uint16_t port = get_le16(a);
    uint16_t v = port == GPIO_LOOP_PORT ? loop_word(group_of(line)) : chip_of(line).latch[port];
    put_le16(a + 2, v);
    return {};
}

driver_result board::impl::req_gpio_config(int line, uint8_t *a, std::size_t len) {
    if (!has(a, len, 4)) return bad_arg(a);
    uint32_t w = get_le32(a);
    // Bits 4 to 19 form the pin number and bits 0 to 3 the mode. For 0x352, bits 8 and up give 3,
    // shifted to 0x30, and bits 4 to 7 give 5, so pin 0x35 gets mode 2.
    int pin = int((w >> 8) & 0xfff) << 4 | int((w >> 4) & 0xf);
    chip_of(line).pin_mode[pin] = int(w & 0xf);
    return {};
}

// Sends one tone report and schedules the next, so detection runs as a chain of callbacks. g is
// the tone_gen the chain started with; switching detection off or reloading the DSP changes it and
// ends the chain here.
void board::impl::tone_report(int line, uint64_t g) {
    dsp_line &d = lines[line].dsp;
    if (d.tone_gen != g || !d.tone_detect) return;
    // Bit 0 is the newest sample, taken now; bit b is b sample periods older.
    uint16_t word = 0;
    // A tone present in just the three newest samples gives 0x0007; one that stopped a sample
    // period ago has bit 0 clear and older bits set.
    for (int b = 0; b < TONE_REPORT_SAMPLES; ++b)
        if (tone_present(line, now - int64_t(b) * TONE_SAMPLE_MS)) word |= uint16_t(1u << b);
    uint8_t r[14] = {DSP_EV_TONE};
    put_le16(r + DSP_REC_TS, dsp_ts(line));
    put_le16(r + DSP_REC_TONE, word);
    emit(line, r, sizeof r);
    at(now + TONE_REPORT_MS, [=, this] { tone_report(line, g); });
}

uint16_t board::impl::loop_word(int group) {
    uint16_t w = 0xffff;
    for (int line = (group - 1) * 4; line < group * 4; ++line) {
        loop_state s = loop(line);
        // Inputs are pulled up; a low level wins.
        if (!s.n) w &= uint16_t(~(1u << (lines[line].w.loop_n & 15)));
        // A line with loop current pulls exactly one of its bits low: loop_n in normal polarity,
        // loop_p when reversed. With loop_n wired to bit 3 and nothing else active, the word is
        // 0xfff7.
        if (!s.p) w &= uint16_t(~(1u << (lines[line].w.loop_p & 15)));
    }
    return w;
}

// Derives the sense inputs from the line model. Without loop current n and p keep the defaults of
// loop_state, so polarity shows there just while current flows.
loop_state board::impl::loop(int line) {
    const line_model &L = lines[line];
    loop_state s;
    s.current = loop_current(L);
    s.reversed = L.reversed;
    if (s.current) {
        s.n = L.reversed ? 1 : 0;
        s.p = L.reversed ? 0 : 1;
    }
    return s;
}

// Reads or writes one pin: a 32-bit pin number followed by a level byte. A read puts the level in
// byte 4 of the caller's buffer.
driver_result board::impl::gpio_request(unsigned long code, uint8_t *a, std::size_t len) {
    if (!a) return {-1, EFAULT};
    if (len < 5 || (code != GPIO_REQ_READ && code != GPIO_REQ_WRITE)) return {-1, EINVAL};
    uint32_t n = get_le32(a);
    if (code == GPIO_REQ_READ) {
        auto it = pin_levels.find(n);
        // A pin with no recorded level reads high, as a pulled-up input would.
        a[4] = uint8_t(it == pin_levels.end() ? 1 : it->second);
        return {};
    }
    int level = a[4];
    auto it = driven.find(n);
    // driven_at marks when the level last changed, so writing the same level again must not move
    // it. The first write to a pin counts as a change.
    if (it == driven.end() || it->second != level) {
        driven_at[n] = now;
        touch();
    }
    driven[n] = level;
    // Also stored as the readable level, so reading a pin back returns what was driven.
    pin_levels[n] = level;
    return {};
}

// The data device knows one request, which starts or stops playback. An unknown code is refused
// before the argument is looked at, so it gives EINVAL even with a null pointer.
driver_result board::impl::data_request(int line, unsigned long code, uint8_t *a, std::size_t len) {
    line_model &L = lines[line];
    if (code != VPDSP_PLAY_MODE) return {-1, EINVAL};
    if (!a) return {-1, EFAULT};
    if (len < 4) return {-1, EINVAL};
    uint32_t w = get_le32(a);
    if (w == PLAY_MODE_START) {
        L.playing = true;
    } else if (w == PLAY_MODE_STOP) {
        L.playing = false;
    } else {
        return {-1, EINVAL};
    }
    touch();
    return {};
}

// Finds the first fault that matches the device's line and the request code, uses up one
// occurrence and hands back its error. A fault without a code matches any code; earlier entries
// win over later ones.
bool board::impl::take_fault(dev_id dev, unsigned long code, int *error) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->line != ANY_LINE && it->line != dev.line) continue;
        if (it->code && *it->code != code) continue;
        *error = it->error;
        // A positive count runs down and the fault is removed at zero; a count of zero or less
        // keeps failing for good. The iterator is invalid after erase, which is why the function
        // returns right away.
        if (it->count > 0 && --it->count == 0) faults.erase(it);
        return true;
    }
    return false;
}

// Entry point for requests on all device kinds. It logs the argument, picks the answer, then logs
// the reply and result, so failed requests are recorded too.
driver_result board::impl::request(dev_id dev, unsigned long code, uint8_t *a, std::size_t len) {
    request_record r;
    r.time_ms = now;
    r.dev = dev;
    r.code = code;
    r.null_arg = a == nullptr;
    // Copied before dispatch because handlers such as req_gpio_read write their answer into the
    // same buffer.
    if (a) r.arg.assign(a, a + len);
    driver_result res;
    int error = 0;
    // A DSP group that is down answers ENODEV before faults are consulted, so a planned fault
    // isn't used up during a reload. The GPIO device belongs to no DSP and skips this test.
    if (dev.kind != dev_kind::gpio && !chip_of(dev.line).up) {
        res = {-1, ENODEV};
    } else if (take_fault(dev, code, &error)) {
        res = {-1, error};
    } else if (dev.kind == dev_kind::gpio) {
        res = gpio_request(code, a, len);
    } else if (dev.kind == dev_kind::data) {
        res = data_request(dev.line, code, a, len);
    } else {
        res = control_request(dev.line, code, a, len);
    }
    if (a) r.reply.assign(a, a + len);
    r.result = res.result;
    r.error = res.error;
    // The log is bounded: at MAX_REQUESTS the oldest record makes room for the new one.
    if (reqs.size() >= MAX_REQUESTS) reqs.pop_front();
    reqs.push_back(std::move(r));
    touch();
    return res;
}

// Accepts one whole frame on a data device and returns its size. A down DSP or a planned failure
// takes precedence over checking the frame, and a refused frame leaves the counters alone.
driver_result board::impl::write(dev_id dev, const uint8_t *p, std::size_t n) {
    if (dev.kind != dev_kind::data) return {-1, EINVAL};
    line_model &L = lines[dev.line];
    if (!chip_of(dev.line).up) return {-1, ENODEV};
    if (L.write_fail_count != 0) {
        // A positive count is a number of failures still to come; a negative one is never
        // decremented, so writes keep failing until it is changed.
        if (L.write_fail_count > 0) --L.write_fail_count;
        return {-1, L.write_fail_error};
    }
    if (n != std::size_t(AUDIO_FRAME_SIZE) || !p) return {-1, EINVAL};
    ++L.frames;
    uint16_t type = get_le16(p);
    if (type == 1) {
        ++L.audio_frames;
        // Byte 2 gives the length in 16-bit words. It is capped to what fits after the 6-byte
        // header, so a too-large count can't read past the frame.
        std::size_t words = std::min<std::size_t>(p[2], (AUDIO_FRAME_SIZE - 6) / 2);
        // Once audio_limit is reached further samples are dropped, while the frame still counts
        // and the write succeeds.
        for (std::size_t k = 0; k < words && L.audio.size() + 2 <= audio_limit; ++k) {
            uint16_t w = get_le16(p + 6 + 2 * k);
            // Samples are played high byte first: payload bytes 34 12 form the word 0x1234 and are
            // stored as 12 34.
            L.audio.push_back(uint8_t(w >> 8));
            L.audio.push_back(uint8_t(w & 0xff));
        }
    } else if (type == CID_FRAME_TYPE) {
        ++L.cid_frames;
        play_cid_frame(dev.line, p, n);
    }
    touch();
    return {int(n), 0};
}

// Takes a DSP group down, wipes what its driver had set up, and brings it back after down_ms.
// Recorded audio and frame counters are left as they are.
void board::impl::reload(int group, int down_ms) {
    chip &c = chips[group];
    // Work scheduled earlier compares its saved generation with this one and gives up, so no event
    // from before the reload arrives after it.
    uint64_t g = ++c.generation;
    c.up = false;
    c.latch.clear();
    c.pin_mode.clear();
    for (int line = (group - 1) * 4; line < group * 4; ++line) {
        line_model &L = lines[line];
        // Carried across the reset below and advanced by one. Starting again from the default
        // could let a new chain reuse the number of a tone report still scheduled.
        uint64_t tg = L.dsp.tone_gen + 1;
        L.dsp = dsp_line{};
        L.dsp.tone_gen = tg;
        L.ctl_open = 0;
        L.data_open = 0;
        L.events.clear();
        L.playing = false;
    }
    update_hooks(group);
    note("DSP group %d reloading", group);
    wake();
    auto up = [=, this] {
        chip &cc = chips[group];
        // If another reload began while this one was waiting, its own callback brings the group up
        // and this one does nothing.
        if (cc.generation != g) return;
        cc.up = true;
        cc.boot_ms = now;
        note("DSP group %d up", group);
        wake();
    };
    if (down_ms <= 0)
        up();
    else
        at(now + down_ms, up);
}

// Appends the descriptor's tones to the line's audio at once, although they last tone_duration_ms.
// If the tone is a terminal alert and the telephone is set to answer, its acknowledge key follows
// once the tone and the reply delay have passed, unless the DSP was reloaded meanwhile.
void board::impl::play_descriptor(int line, const tone_descriptor &d) {
    line_model &L = lines[line];
    tone_append(d, L.audio, audio_limit);
    note("line %d played tone descriptor %d (%d ms)", line, d.number, tone_duration_ms(d));
    if (!is_terminal_alert(d) || !L.te_ack) return;
    uint64_t cg = chip_of(line).generation;
    at(now + tone_duration_ms(d) + TE_ACK_DELAY_MS, [=, this] {
        if (chip_of(line).generation != cg) return;
        note("line %d: the telephone acknowledges the alert (key %d)", line, KEY_TE_ACK);
        emit_key(line, KEY_TE_ACK, dsp_ts(line));
    });
}

// Turns a caller-ID frame into FSK audio. A frame with an invalid bit count is noted and dropped,
// yet the write that brought it still succeeds.
void board::impl::play_cid_frame(int line, const uint8_t *p, std::size_t n) {
    line_model &L = lines[line];
    auto bits = cid_frame_bits(p, n);
    if (!bits) {
        note("line %d: caller-ID frame with a bad bit count dropped", line);
        return;
    }
    // Sequence 0 starts a transmission.
    if (p[3] == 0) note("line %d: caller-ID transmission starts", line);
    // The modulator state lives in the line, not in this call, so successive frames of a
    // transmission share it.
    fsk_append(L.fsk, *bits, L.audio, audio_limit);
    L.cid_bits += int64_t(bits->size());
}

}  // namespace sim
