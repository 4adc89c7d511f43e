// The simulated line and exchange: hook and loop, call-progress tones, ringing, caller ID and
// the far-end party.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board_model.h"

namespace sim {

// Plays the exchange and the far end of each line in simulated time. Relay changes drive the call
// state and the line's tone, whose history is logged so that the detector can ask about past
// moments. Ringing is a chain of scheduled steps, burst to ring_tick to burst_end and back, with
// caller ID sent around it. Scheduled steps carry the ring, call or chip generation they were made
// under and do nothing once it has moved on, so bumping a counter is how pending work is
// cancelled. What the DSP would report leaves as event records.
void board::impl::log_tone(int line) {
    line_model &L = lines[line];
    L.tone_log.push_back({now, loop_current(L), L.tone, L.tone_t0});
    // Keep what the next report can still look back to.
    std::size_t keep = 0;
    while (keep + 1 < L.tone_log.size() && L.tone_log[keep + 1].t <= now - TONE_LOG_MS) ++keep;
    // The newest point at or before the cutoff stays, because it still describes the start of the
    // window. With points at 0, 100 and 900 and now at 1000, the cutoff is 488 and only the point
    // at 0 goes.
    if (keep) L.tone_log.erase(L.tone_log.begin(), L.tone_log.begin() + std::ptrdiff_t(keep));
}

// Resetting tone_t0 makes a cadence start with its on period. The log entry must come after both
// assignments, since it copies them.
void board::impl::set_line_tone(int line, line_tone t) {
    line_model &L = lines[line];
    L.tone = std::move(t);
    L.tone_t0 = now;
    log_tone(line);
}

// The last point at or before t decides, with the start time logged beside it, so a later tone
// change does not alter answers about the past. A time before the first point counts as silent.
bool board::impl::tone_present(int line, int64_t t) const {
    const line_model &L = lines[line];
    const tone_point *p = nullptr;
    for (const auto &tp : L.tone_log)
        if (tp.t <= t) p = &tp;
    if (!p || !p->audible) return false;
    switch (p->tone.kind) {
        case line_tone::steady:
            return true;
        case line_tone::cadenced:
            return cadence_on(p->tone.pattern, p->t0, t);
        case line_tone::recorded:
            return recorded_on(p->tone, p->t0, t);
        default:
            return false;
    }
}

// The pin number holds the port above its low four bits: 0x23 is bit 3 of port 2. A port with no
// latch entry reads as on hook.
bool board::impl::relay(int line) {
    const wiring &w = lines[line].w;
    chip &c = chip_of(line);
    auto it = c.latch.find(w.hook_pin >> 4);
    return it != c.latch.end() && ((it->second >> (w.hook_pin & 15)) & 1);
}

void board::impl::update_hooks(int group) {
    for (int line = (group - 1) * 4; line < group * 4; ++line) {
        bool off = relay(line);
        if (off != lines[line].off_hook) hook_changed(line, off);
    }
}

void board::impl::hook_changed(int line, bool off) {
    line_model &L = lines[line];
    L.off_hook = off;
    // Cancels far-end keys and automatic answers still scheduled for the previous hook state.
    ++L.call_gen;
    if (off) {
        L.dialled.clear();
        L.reversed = false;
        L.loop_open = false;
        if (!L.plugged) {
            L.call = call_state::idle;
            note("line %d seized (unplugged: no loop)", line);
            set_line_tone(line, {});
        } else if (L.ring_active) {
            // off_hook is already true here, so stop_ringing leaves the call state for the next
            // line to set.
            stop_ringing(line, false);
            L.call = call_state::connected;
            note("line %d seized: call answered", line);
            set_line_tone(line, {});
        } else {
            L.call = call_state::dialtone;
            note("line %d seized", line);
            set_line_tone(line, {line_tone::steady, {}});
        }
    } else {
        L.call = L.ring_active ? call_state::ringing : call_state::idle;
        L.reversed = false;
        L.loop_open = false;
        note("line %d released", line);
        set_line_tone(line, {});
    }
    touch();
}

// Bumping ring_gen ends the burst chain and any caller ID still to come. If a burst is sounding,
// the closing 0 record is sent here, because its burst_end will no longer run.
void board::impl::stop_ringing(int line, bool note_it) {
    line_model &L = lines[line];
    if (!L.ring_active) return;
    ++L.ring_gen;
    L.ring_active = false;
    if (L.ring_voltage) {
        L.ring_voltage = false;
        ring_record(line, 0);
    }
    if (!L.off_hook) L.call = call_state::idle;
    if (note_it) note("line %d: caller gave up", line);
}

void board::impl::ring_record(int line, uint8_t state) {
    line_model &L = lines[line];
    // Until VPDSP_RING_INPUT chooses one, the DSP listens on its power-up input 0.
    uint16_t input = L.dsp.ring_input_set ? L.dsp.ring_input : 0;
    // A negative wired input matches whichever input the DSP listens on; otherwise a mismatch
    // means that the DSP does not notice the ring.
    if (L.w.ring_input >= 0 && input != uint16_t(L.w.ring_input)) return;
    uint8_t r[12] = {DSP_EV_RING};
    put_le16(r + DSP_REC_TS, dsp_ts(line));
    r[DSP_REC_RING] = state;
    emit(line, r, sizeof r);
}

// idx is the even index of an on time in the pattern, and count is the number of bursts already
// finished.
void board::impl::burst(int line, uint64_t g, std::size_t idx, int count) {
    line_model &L = lines[line];
    if (L.ring_gen != g) return;
    L.ring_voltage = true;
    touch();
    ring_tick(line, g, now + L.ring.pattern[idx], idx, count);
}

// The end time stays fixed while the ticks repeat. A 1000 ms burst gives 20 records, at 0 to 950
// ms, and then burst_end sends the 0 record at 1000.
void board::impl::ring_tick(int line, uint64_t g, int64_t end, std::size_t idx, int count) {
    if (lines[line].ring_gen != g) return;
    ring_record(line, 1);
    if (now + RING_RECORD_MS < end)
        at(now + RING_RECORD_MS, [=, this] { ring_tick(line, g, end, idx, count); });
    else
        at(end, [=, this] { burst_end(line, g, idx, count); });
}

void board::impl::burst_end(int line, uint64_t g, std::size_t idx, int count) {
    line_model &L = lines[line];
    if (L.ring_gen != g) return;
    L.ring_voltage = false;
    ring_record(line, 0);
    ++count;
    // Caller ID is tied to the first burst only; the audio form takes precedence over ready-made
    // records.
    if (count == 1 && cid_as_audio(L)) {
        cid_after_first_ring(line, g);
    } else if (count == 1 && L.ring.cid && !L.ring.cid->before_ring) {
        at(now + CID_GAP_MS, [=, this] { send_cid(line, g); });
    }
    int64_t off = L.ring.pattern[idx + 1];
    // Steps over one on/off pair and wraps: with four entries, idx goes 0, 2, 0.
    std::size_t next = (idx + 2) % L.ring.pattern.size();
    if (L.ring.max_bursts > 0 && count >= L.ring.max_bursts) {
        // The caller gives up only after the silence that follows the last burst. The generation
        // is checked here because stop_ringing does not check it.
        at(now + off, [=, this] {
            if (lines[line].ring_gen == g) stop_ringing(line, true);
        });
    } else {
        at(now + off, [=, this] { burst(line, g, next, count); });
    }
}

// Skips characters that are not keys, as send_cid does, so ten digits take 1400 ms. For FSK the
// added 1 makes up for truncation: 31 bytes take 400 + 258 + 1 = 659 ms.
int64_t board::impl::cid_duration(const caller_id &c) {
    if (c.format == cid_format::dtmf) {
        int digits = 0;
        for (char ch : c.number) digits += key_code(ch) >= 0;
        return int64_t(digits) * (DTMF_CID_ON_MS + DTMF_CID_OFF_MS);
    }
    return FSK_PREAMBLE_MS + int64_t(cid_message(c).size() * FSK_MS_PER_BYTE) + 1;
}

void board::impl::send_cid(int line, uint64_t g) {
    line_model &L = lines[line];
    if (L.ring_gen != g || !L.ring.cid) return;
    const caller_id &c = *L.ring.cid;
    note("line %d: caller ID %s%s%s", line, c.number.c_str(), c.name.empty() ? "" : " ",
         c.name.c_str());
    if (c.format == cid_format::dtmf) {
        int64_t t = now;
        for (char ch : c.number) {
            int code = key_code(ch);
            if (code < 0) continue;
            // Keys are reported 40 ms into their tones, so at 40, 180 and 320 ms from now.
            at(t + KEY_REPORT_MS, [=, this] { dtmf_cid_key(line, g, uint8_t(code)); });
            t += DTMF_CID_ON_MS + DTMF_CID_OFF_MS;
        }
        return;
    }
    std::vector<uint8_t> m = cid_message(c);
    // The lower bound keeps the loop moving; the upper one leaves 8 bytes of cid_piece's 128-byte
    // record for its header.
    std::size_t piece = std::size_t(std::clamp(c.piece_size, 1, 120));
    double t = double(now + FSK_PREAMBLE_MS);
    for (std::size_t at_byte = 0; at_byte < m.size(); at_byte += piece) {
        std::size_t n = std::min(piece, m.size() - at_byte);
        bool last = at_byte + n >= m.size();
        std::vector<uint8_t> bytes(m.begin() + std::ptrdiff_t(at_byte),
                                   m.begin() + std::ptrdiff_t(at_byte + n));
        // The receiver hands a two-byte piece over as one word, bytes swapped.
        if (n == 2) std::swap(bytes[0], bytes[1]);
        uint8_t status = last && !c.end_piece ? 1 : 0;
        // Time is summed as a fraction and truncated only when scheduling, so rounding does not
        // build up: single bytes sent from 0 arrive at 408 and 416 ms.
        t += double(n) * FSK_MS_PER_BYTE;
        at(int64_t(t), [=, this] { cid_piece(line, g, bytes, status); });
    }
    // With end_piece set, the last data piece carries status 0 and this empty one marks the end
    // with status 2.
    if (c.end_piece) at(int64_t(t) + 10, [=, this] { cid_piece(line, g, {}, 2); });
}

// Answering, unplugging or a new ring generation drops the piece silently. The receiver is checked
// on delivery, so switching it off midway loses just the remaining pieces.
void board::impl::cid_piece(int line, uint64_t g, const std::vector<uint8_t> &bytes,
                            uint8_t status) {
    line_model &L = lines[line];
    if (L.ring_gen != g || L.off_hook || !L.plugged) return;
    if (!L.dsp.cid_rx) {
        note("line %d: caller-ID piece lost, receiver off", line);
        return;
    }
    uint8_t r[128] = {DSP_EV_CID};
    put_le16(r + DSP_REC_TS, dsp_ts(line));
    r[DSP_REC_CID_LEN] = uint8_t(bytes.size());
    r[DSP_REC_CID_STATUS] = status;
    if (!bytes.empty()) std::memcpy(r + DSP_REC_CID_DATA, bytes.data(), bytes.size());
    emit(line, r, DSP_REC_CID_DATA + bytes.size());
}

// Runs on hook, so unlike far_key it asks for no loop current.
void board::impl::dtmf_cid_key(int line, uint64_t g, uint8_t code) {
    line_model &L = lines[line];
    if (L.ring_gen != g || L.off_hook || !L.plugged) return;
    if (!L.dsp.dtmf_line) {
        note("line %d: caller-ID digit lost, DTMF detection off", line);
        return;
    }
    emit_key(line, code, dsp_ts(line));
}

void board::impl::far_key(int line, uint64_t g, uint8_t code, key_options opt) {
    line_model &L = lines[line];
    if (L.call_gen != g || !loop_current(L)) return;
    if (!L.dsp.dtmf_line) {
        note("line %d: key lost, DTMF detection off", line);
        return;
    }
    uint16_t ts = dsp_ts(line);
    note("line %d: caller keys %c", line,
         code < 10 ? char('0' + code) : code == 10 ? '*' : code == 11 ? '#' : '?');
    emit_key(line, code, ts);
    // The second report reuses the first time stamp plus the delta, wrapping at 16 bits as DSP
    // stamps do; a delta of 8 is 2 ms.
    if (opt.twice) emit_key(line, code, uint16_t(ts + opt.twice_ts_delta));
}

// Tied to the chip generation rather than the call, so hook changes do not cancel it.
void board::impl::voip_key(int line, uint64_t chip_gen, uint8_t code) {
    line_model &L = lines[line];
    // A reloaded DSP starts with its detection set-up afresh.
    if (chip_of(line).generation != chip_gen) return;
    if (!L.dsp.dtmf_net) {
        note("line %d: key from VoIP lost, network-side detection off", line);
        return;
    }
    emit_key(line, code, dsp_ts(line));
}

// Does nothing unless the loop is closed and the call is still at dial tone or dialling, so a
// second answer has no effect.
void board::impl::do_far_answer(int line) {
    line_model &L = lines[line];
    if (!loop_current(L)) return;
    if (L.call != call_state::dialtone && L.call != call_state::dialling) return;
    L.reversed = !L.reversed;
    L.call = call_state::connected;
    note("line %d: far end answered", line);
    set_line_tone(line, {});
}

void board::impl::heard_digit(int line, uint64_t chip_gen, uint64_t g, char ch) {
    line_model &L = lines[line];
    if (chip_of(line).generation != chip_gen || L.call_gen != g) return;
    if (!loop_current(L)) {
        note("line %d: DTMF %c sent with no loop", line, ch);
        return;
    }
    L.dialled.push_back(ch);
    note("line %d dialled %c", line, ch);
    // The first digit silences the dial tone and moves the call on before the test below, so an
    // auto_after of 1 works.
    if (L.call == call_state::dialtone) {
        L.call = call_state::dialling;
        set_line_tone(line, {});
    }
    // Equality schedules the answer once: with auto_after 3, the third digit starts the delay and
    // a fourth does not restart it.
    if (L.auto_after > 0 && L.call == call_state::dialling &&
        int(L.dialled.size()) == L.auto_after) {
        at(now + L.auto_delay, [=, this] {
            if (lines[line].call_gen == g) do_far_answer(line);
        });
    }
}

}  // namespace sim
