// Caller ID as the exchange sends it in each standard: the alerts (a polarity reversal, the
// dual-tone alert, a short ring pulse), the signal as line audio before or after the first
// ring, and the simulated DSP that hears it: its FSK receiver, set to Bell 202 or V.23, and its
// DTMF receiver.
#include <memory>

#include "board_model.h"
#include "cid_signals.h"
#include "key_detector.h"
#include "wav_reader.h"

namespace sim {

namespace {

// Times of the exchange, in ms (docs/caller-id.md).
constexpr int REVERSAL_TO_DTAS_MS = 100;
// Sets both the length of the generated alert and the delay until the DSP reports it, so the two
// stay in step.
constexpr int DTAS_MS = 100;
constexpr int DTAS_TO_DATA_MS = 100;
constexpr int REVERSAL_TO_DATA_MS = 300;  // DTMF and recordings after a reversal
constexpr int RING_PULSE_MS = 250;
constexpr int PULSE_TO_DATA_MS = 500;
constexpr int DATA_TO_RING_MS = 500;
// Most bytes of an FSK message handed to the driver in one event; 40 bytes arrive as 16, 16 and 8.
constexpr std::size_t PIECE_BYTES = 16;

// Standards other than Bell use V.23. DTMF never gets here, since signal_of handles it first.
fsk_mod mod_of(cid_standard s) {
    return s == cid_standard::bell ? fsk_mod::bell202 : fsk_mod::v23;
}

// Decides whether caller ID precedes the first ring. A recording carries its own flag; otherwise
// the standard decides. Without a recording, r.cid must be set.
bool comes_before(const ring_spec &r) {
    if (r.cid_audio) return r.cid_audio_before;
    cid_standard s = r.cid->standard;
    return s == cid_standard::etsi_dtas || s == cid_standard::etsi_rpas || s == cid_standard::dtmf;
}

// DTMF caller ID: "A", the number, "C"; "B00C" withheld, "B10C" unavailable.
std::string dtmf_string(const caller_id &c) {
    if (c.absent == cid_absence::withheld) return "B00C";
    if (c.absent == cid_absence::unavailable) return "B10C";
    return "A" + c.number + "C";
}

// Generates the line audio for a caller ID. The FSK path works on a copy, because the DTMF format
// has no FSK message and is replaced by MDMF there.
std::vector<int16_t> signal_of(const caller_id &c) {
    if (c.standard == cid_standard::dtmf) return dtmf_audio(dtmf_string(c));
    caller_id m = c;
    if (m.format == cid_format::dtmf) m.format = cid_format::mdmf;
    return fsk_audio(mod_of(c.standard), cid_message(m));
}

// Multiplies before dividing to keep precision and rounds down: at 8000 samples per second, 100
// samples are 12 ms.
int64_t ms_of(std::size_t samples) {
    return int64_t(samples) * 1000 / LINE_RATE_HZ;
}

uint8_t dsp_code(char k) {
    // Letters A to D map to 12 to 15, so 'C' gives 14.
    if (k >= 'A' && k <= 'D') return uint8_t(12 + (k - 'A'));
    return uint8_t(key_code(k));
}

}  // namespace

// When this is true, a recording or a caller_id is present, which the functions below rely on when
// they dereference them.
bool board::impl::cid_as_audio(const line_model &L) const {
    return L.ring.cid_audio || (L.ring.cid && L.ring.cid->standard != cid_standard::none);
}

// Reports an alert to the driver, provided that the same ring is still in progress and the
// telephone is plugged in and on hook. A reversal toggles the polarity, so loop() sees it from
// then on.
void board::impl::line_alert(int line, uint64_t g, uint8_t kind) {
    line_model &L = lines[line];
    if (L.ring_gen != g || L.off_hook || !L.plugged) return;
    if (kind == LINE_ALERT_REVERSAL) {
        L.reversed = !L.reversed;
        note("line %d: polarity reversed on hook (caller-ID alert)", line);
    } else {
        note("line %d: dual-tone alert", line);
    }
    uint8_t r[8] = {DSP_EV_LINE_ALERT};
    put_le16(r + DSP_REC_TS, dsp_ts(line));
    r[DSP_REC_ALERT] = kind;
    emit(line, r, sizeof r);
}

// Schedules the alerts and signal that precede the first ring and returns the time at which that
// ring is due. If the caller ID comes later, or not at all, that is now.
int64_t board::impl::cid_before_first_ring(int line, uint64_t g) {
    line_model &L = lines[line];
    if (!comes_before(L.ring)) return now;
    const int64_t t = now;
    // A negative setting selects the default gap; zero is honoured and rings as soon as the signal
    // ends.
    const int64_t to_ring = L.ring.cid_to_ring_ms >= 0 ? L.ring.cid_to_ring_ms : DATA_TO_RING_MS;
    auto later_do = [&](int64_t when, std::function<void()> fn) { at(when, std::move(fn)); };
    if (L.ring.cid_audio) {
        auto audio = L.ring.cid_audio;
        line_alert(line, g, LINE_ALERT_REVERSAL);
        later_do(t + REVERSAL_TO_DATA_MS, [=, this] { hear_cid_audio(line, g, *audio, true); });
        return t + REVERSAL_TO_DATA_MS + ms_of(audio->size()) + to_ring;
    }
    const caller_id c = *L.ring.cid;
    std::vector<int16_t> audio = signal_of(c);
    int64_t data_at = t;
    switch (c.standard) {
        case cid_standard::etsi_dtas: {
            line_alert(line, g, LINE_ALERT_REVERSAL);
            std::vector<int16_t> alert = dtas_audio(DTAS_MS);
            // Alert, silence and data become one stretch of audio. With a 1000 ms message it
            // starts at t + 100 and lasts 1200 ms, so by default the first ring is due at t +
            // 1800.
            alert.insert(alert.end(), std::size_t(DTAS_TO_DATA_MS * LINE_RATE_HZ / 1000), 0);
            audio.insert(audio.begin(), alert.begin(), alert.end());
            data_at = t + REVERSAL_TO_DTAS_MS;
            // The DSP reports the alert when the tone ends.
            later_do(data_at + DTAS_MS, [=, this] { line_alert(line, g, LINE_ALERT_DTAS); });
            break;
        }
        case cid_standard::etsi_rpas: {
            for (int64_t r = 0; r < RING_PULSE_MS; r += RING_RECORD_MS)
                later_do(t + r, [=, this] {
                    // The ring may have been ended or replaced since this was scheduled; a stale
                    // step must not put voltage on the line.
                    if (lines[line].ring_gen != g) return;
                    lines[line].ring_voltage = true;
                    ring_record(line, 1);
                });
            later_do(t + RING_PULSE_MS, [=, this] {
                if (lines[line].ring_gen != g) return;
                lines[line].ring_voltage = false;
                ring_record(line, 0);
            });
            note("line %d: ring pulse (caller-ID alert)", line);
            // The pulse and the pause after it put the data at t + 750.
            data_at = t + RING_PULSE_MS + PULSE_TO_DATA_MS;
            break;
        }
        default:  // DTMF, after a reversal as most of those exchanges give one
            line_alert(line, g, LINE_ALERT_REVERSAL);
            data_at = t + REVERSAL_TO_DATA_MS;
            break;
    }
    // Shared ownership keeps the samples alive until the callback runs, after this function has
    // returned.
    auto shared = std::make_shared<const std::vector<int16_t>>(std::move(audio));
    later_do(data_at, [=, this] { hear_cid_audio(line, g, *shared); });
    return data_at + ms_of(shared->size()) + to_ring;
}

// Counterpart of cid_before_first_ring: both ask comes_before, so the signal is sent once, either
// there or here, CID_GAP_MS from now.
void board::impl::cid_after_first_ring(int line, uint64_t g) {
    line_model &L = lines[line];
    if (comes_before(L.ring)) return;
    auto audio = L.ring.cid_audio
                     ? L.ring.cid_audio
                     : std::make_shared<const std::vector<int16_t>>(signal_of(*L.ring.cid));
    bool recorded = bool(L.ring.cid_audio);
    at(now + CID_GAP_MS, [=, this] { hear_cid_audio(line, g, *audio, recorded); });
}

// Decodes the complete audio at once, then schedules what the DSP would report at the moment in
// the signal when it would know it. Receiver settings are read at those later times, so the driver
// can still switch the receiver on after the audio starts.
void board::impl::hear_cid_audio(int line, uint64_t g, const std::vector<int16_t> &audio,
                                 bool recorded) {
    if (lines[line].ring_gen != g) return;
    const int64_t t0 = now;
    // Alerts in a recording have to be found by listening; for generated audio the caller
    // schedules the report itself.
    if (recorded)
        for (std::size_t end : dtas_ends(audio))
            at(t0 + ms_of(end), [=, this] { line_alert(line, g, LINE_ALERT_DTAS); });
    int found = 0;
    // Both modulations are tried whatever the receiver's setting, so that a message sent in the
    // other one can be noted as lost.
    for (fsk_mod m : {fsk_mod::bell202, fsk_mod::v23}) {
        for (const fsk_message &msg : fsk_receive(m, audio)) {
            ++found;
            // The receiver must be on, set to this modulation, when the message begins.
            auto heard = std::make_shared<bool>(false);
            auto on = [this, line, m] {
                const dsp_line &d = lines[line].dsp;
                return d.cid_rx && d.cid_rx_arg[5] == uint8_t(m);
            };
            // Nine ms before the first byte's end is just ahead of its start, as ten bits at 1200
            // bit/s take 8.3 ms. The lower bound keeps the check from falling before the audio.
            int64_t begins = t0 + std::max<int64_t>(ms_of(msg.end_sample[0]) - 9, 0);
            at(begins, [=, this] {
                if (lines[line].ring_gen != g) return;
                *heard = on();
                if (!*heard)
                    note("line %d: caller-ID message (%s) lost, receiver off or set otherwise",
                         line, m == fsk_mod::v23 ? "V.23" : "Bell 202");
            });
            for (std::size_t i = 0; i < msg.bytes.size(); i += PIECE_BYTES) {
                std::size_t n = std::min(PIECE_BYTES, msg.bytes.size() - i);
                std::vector<uint8_t> bytes(msg.bytes.begin() + std::ptrdiff_t(i),
                                           msg.bytes.begin() + std::ptrdiff_t(i + n));
                // Happens when the length leaves a remainder of two: an 18-byte message is sent as
                // 16 bytes and a swapped pair.
                if (n == 2) std::swap(bytes[0], bytes[1]);  // handed over as one word
                // Status 1 marks the last piece of the message.
                uint8_t status = i + n >= msg.bytes.size() ? 1 : 0;
                at(t0 + ms_of(msg.end_sample[i + n - 1]), [=, this] {
                    // The receiver must have been on at the start and be on now. Switched on
                    // midway it gets nothing of this message; switched off midway it misses the
                    // pieces due from then on.
                    if (*heard && on()) cid_piece(line, g, bytes, status);
                });
            }
        }
    }
    std::string keys;
    // DTMF keys are looked for in the same audio, independently of the FSK receiver's setting.
    for (const heard_key &k : detect_keys(audio)) {
        keys.push_back(k.key);
        uint8_t code = dsp_code(k.key);
        at(t0 + k.start_ms, [=, this] { dtmf_cid_key(line, g, code); });
    }
    note("line %d hears caller ID: %.2f s, %d FSK message%s, keys %s", line,
         double(audio.size()) / LINE_RATE_HZ, found, found == 1 ? "" : "s",
         keys.empty() ? "(none)" : keys.c_str());
}

// Rings a line with caller ID taken from a WAV file, before or after the first ring. An unreadable
// file fails before the line is touched; error may be null.
bool board::ring_cid_wav(int line, const std::string &path, bool before, ring_spec spec,
                         std::string *error) {
    wav_audio a;
    if (!read_wav(path, &a, error)) return false;
    // The recording replaces a caller ID in the spec, which is this function's own copy.
    spec.cid.reset();
    spec.cid_audio = std::make_shared<const std::vector<int16_t>>(std::move(a.samples));
    spec.cid_audio_before = before;
    if (ring(line, spec)) return true;
    if (error) *error = "line " + std::to_string(line) + " cannot ring: it is seized or unplugged";
    return false;
}

}  // namespace sim
