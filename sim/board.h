// The simulated board: both voice DSPs (lines 0-3 and 4-7), the GPIO controller, and for each
// line the PSTN exchange and the far-end party behind it.
//
// The model knows no transport and no clock of its own. A test drives time with advance();
// board_server (server.h) drives it from the real clock and serves the devices on AF_UNIX
// sockets. Every public method is thread-safe (one lock inside).
//
// Time is in milliseconds on the board's own clock, starting at 0.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

constexpr int NUM_LINES = 8;
constexpr int GPIO_LINE = -1;  // the "line" of "/dev/gpio" in requests and filters
constexpr int ANY_LINE = -2;   // filters and faults: every device

// ---- devices ----------------------------------------------------------------------------------

enum class dev_kind : uint8_t { control, data, gpio };

struct dev_id {
    dev_kind kind = dev_kind::control;
    int line = 0;  // 0-7, GPIO_LINE for "/dev/gpio"
    bool operator==(const dev_id &) const = default;
};

// "/dev/vpdspctl3" -> {control, 3}, "/dev/vpdsp3" -> {data, 3}, "/dev/gpio" -> {gpio, -1}.
bool parse_device(std::string_view daemon_path, dev_id *out);
std::string device_path(dev_id d);  // the daemon path, inverse of parse_device
inline int group_of(int line) {
    return line < 4 ? 1 : 2;
}

// How a line is wired on the board; the owner tells the board the same values it writes into
// the daemon's configuration.
struct wiring {
    uint16_t hook_pin = 0;  // DSP pin of the hook relay, port << 4 | bit ("O_L%d_OH")
    uint8_t loop_n = 0;     // bit of input N in the port-0xA0 state word ("O_L%d_LOOP_N")
    uint8_t loop_p = 1;     // bit of input P ("O_L%d_LOOP_P")
    uint8_t led = 0;        // "/dev/gpio" numbers of the two LEDs ("O_L%d_LED", "O_L%d_P_LED")
    uint8_t p_led = 0;
    int ring_input = -1;  // DSP ring input of the line ("O_L%d_RING"); -1: any input rings
};
// Line i of a group: hook relay on pin 0x10 + i (port 1, bit i), loop N/P on bits 2i and
// 2i + 1 of port 0xA0, LEDs on GPIO 8 + 2*line and 9 + 2*line, ring input any.
wiring default_wiring(int line);

// ---- what the exchange does -------------------------------------------------------------------

// Alternating on and off times in ms, repeating: {2000, 4000} is the North American ring.
using cadence = std::vector<int>;

// Country presets by ISO code ("us", "uk", "de", ...); nullopt for an unknown code.
std::optional<cadence> ring_cadence(std::string_view country);
std::optional<cadence> busy_cadence(std::string_view country);
std::vector<std::string> ring_countries();
std::vector<std::string> busy_countries();

enum class cid_format : uint8_t { sdmf, mdmf, dtmf };

// How the exchange sends caller ID as line audio, with the alerts and timing of the standard
// (docs/caller-id.md). none: the DSP hands over the message's pieces directly, as it always did.
enum class cid_standard : uint8_t { none, bell, etsi, etsi_dtas, etsi_rpas, dtmf };
// A number the exchange does not give, and why.
enum class cid_absence : uint8_t { none, withheld, unavailable };

struct caller_id {
    cid_format format = cid_format::mdmf;
    std::string datetime = "01010000";  // MMDDHHMM; SDMF needs 8 characters, MDMF may leave it out
    std::string number;
    std::string name;          // MDMF only
    bool before_ring = false;  // sent before the first ring instead of after it
    bool bad_checksum = false;
    int piece_size = 16;     // FSK: data bytes per caller-ID record (1 to 120)
    bool end_piece = false;  // FSK: end with a data-less piece of status 2 (else status 1 on the
                             // last data piece)
    cid_standard standard = cid_standard::none;
    cid_absence absent = cid_absence::none;  // the number is left out for this reason
};

// The GR-30 message as the exchange sends it: type (0x04 SDMF, 0x80 MDMF), length, parameters
// or fields, two's-complement checksum. Empty for DTMF caller ID.
std::vector<uint8_t> cid_message(const caller_id &c);

struct ring_spec {
    cadence pattern = {2000, 4000};
    std::optional<caller_id> cid;
    int max_bursts = 0;  // the caller gives up after this many bursts; 0: rings until answered
    // A recorded caller-ID signal (8 kHz): played before the first ring, after a polarity
    // reversal, or in the first silence. The DSP's FSK receiver and DTMF receiver hear it.
    std::shared_ptr<const std::vector<int16_t>> cid_audio = nullptr;
    bool cid_audio_before = true;
    // From the end of a caller ID sent before the first ring to that ring; -1: the standard's
    // own gap. A test that stops the ringing in that gap gives itself time with a long one.
    int cid_to_ring_ms = -1;
};

// Tone energy on the line as the DSP's call-progress detector hears it.
struct line_tone {
    enum kind_t : uint8_t { silence, steady, cadenced, recorded } kind = silence;
    cadence pattern;  // cadenced: on, off, ...
    // recorded: the detector's decision for each 16 ms of line audio (tone_band_detector.h),
    // from when the tone is set; silence after the end unless loop.
    std::shared_ptr<const std::vector<uint8_t>> heard = nullptr;
    bool loop = false;
};

// While a DTMF tone of line audio lasts, the DSP reports its key again this often.
constexpr int KEY_REPEAT_MS = 100;

enum class hangup_mode : uint8_t {
    reversal,       // the exchange reverses the polarity
    busy,           // the exchange plays busy tone (the line's busy country)
    reversal_busy,  // both
    open,           // the loop current goes away until the line is released
};

struct key_options {
    int on_ms = 80;          // tone length; the DSP reports the key 40 ms into the tone
    int gap_ms = 80;         // silence between keys
    bool twice = false;      // report each key twice, as some DSPs do
    int twice_ts_delta = 0;  // DSP time-stamp distance of the second report (0: same stamp)
};

enum class call_state : uint8_t {
    idle,       // on hook, nothing happening
    ringing,    // incoming call, not answered
    dialtone,   // seized, nothing dialled yet
    dialling,   // seized, digits dialled, far end not answered
    connected,  // far end answered (outgoing) or call answered (incoming)
    far_gone,   // far end hung up; line still seized
};
const char *call_state_name(call_state s);

// ---- what the board recorded ------------------------------------------------------------------

struct timed_note {
    int64_t time_ms = 0;  // board clock
    std::string text;
};

struct request_record {
    int64_t time_ms = 0;
    dev_id dev;
    unsigned long code = 0;
    bool null_arg = false;
    std::vector<uint8_t> arg;    // argument bytes as they came
    std::vector<uint8_t> reply;  // the same bytes as the driver left them
    int result = 0;              // 0, or -1 with error
    int error = 0;
    uint32_t word() const;       // first 32 bits of arg, little-endian
    uint16_t half(int i) const;  // 16-bit field i of arg
    uint16_t reply_half(int i) const;
};

struct loop_state {
    bool current = false;   // loop current flows (line seized, plugged, loop closed)
    bool reversed = false;  // polarity reversed
    int n = 1;              // levels of the two inputs as the DSP reads them
    int p = 1;
};

struct line_status {
    int line = 0;
    bool off_hook = false;
    bool plugged = true;
    loop_state loop;
    call_state call = call_state::idle;
    bool ringing = false;  // ringing voltage right now
    int led = -1;          // level last driven on the line's LED GPIOs, -1: never
    int p_led = -1;
    int64_t led_changed_ms = -1;  // when either LED level last changed
    std::optional<uint32_t> last_tone;
    std::string dialled;
    bool tone_detect = false;
    bool cid_rx = false;
    bool dtmf_detect = false;
    bool dtmf_net = false;  // keys detected in the audio from the network side (voip_keys)
    bool ctl_open = false;
    bool playing = false;  // data device in play mode
    int64_t frames = 0;
};

enum class wav_format : uint8_t { pcm16, mulaw };

// ---- the board ---------------------------------------------------------------------------------

struct sim_event {
    bool failed = false;  // a read that fails with error instead of delivering a record
    int error = 0;
    uint8_t len = 0;
    uint8_t bytes[128] = {};
};

struct driver_result {
    int result = 0;  // 0 (or bytes written), -1 with error
    int error = 0;
};

class board {
  public:
    board();
    ~board();
    board(const board &) = delete;
    board &operator=(const board &) = delete;

    // -- wiring and settings
    void set_wiring(int line, const wiring &w);
    wiring get_wiring(int line) const;
    void set_busy_country(int line,
                          std::string_view country);  // busy tone after hang-up; "us" by default
    void set_dtmf_time(int ms);  // tone time of VPDSP_GEN_DTMF before its completion record (100)
    void set_audio_limit(std::size_t bytes);  // audio kept per line (default 8000 * 600)

    // -- time
    int64_t now() const;
    void advance(int64_t ms);
    void advance_to(int64_t t);
    int64_t next_due() const;  // time of the next scheduled happening, INT64_MAX when none
    // A real-time source: every later call first catches up to clock(). Null: manual time.
    void set_clock(std::function<int64_t()> clock);

    // -- driver side: what a device client does (the server, or a test in-process)
    // 0, or an errno: ENOENT while the device is missing, ENODEV while its group reloads.
    // generation: the group's generation the opening belongs to (see group_generation).
    int open(dev_id d, uint64_t *generation = nullptr);
    // An opening of an older generation was already dropped by the reload and is ignored.
    static constexpr uint64_t CURRENT = ~uint64_t(0);
    void close(dev_id d, uint64_t generation = CURRENT);
    // arg null: the request came with a null pointer. len bytes of arg are read and written.
    // A request of an opening older than the group's last reload fails with ENODEV.
    driver_result request(dev_id d, unsigned long code, uint8_t *arg, std::size_t len,
                          uint64_t generation = CURRENT);
    driver_result write(dev_id d, const uint8_t *data, std::size_t n,
                        uint64_t generation = CURRENT);
    // Records and read failures queued for the line's control device, oldest first. Nothing is
    // queued while the device is not open.
    std::vector<sim_event> take_events(int line);
    // Records of this type (byte 0) that take_events handed over on the line since the board
    // began: what reached the driver, not what a close or a reload threw away.
    int64_t records_sent(int line, uint8_t type) const;
    bool events_pending() const;
    // Raised with the lock held whenever events were queued, a group reloaded or came back, or a
    // device went missing: the server wakes up. Must not call back into the board.
    void set_notify(std::function<void()> notify);
    // Bumped when a group reloads: connections opened before must be dropped.
    uint64_t group_generation(int group) const;
    bool group_up(int group) const;

    // -- the exchange and the far end
    bool ring(int line, const ring_spec &spec = {});  // false when the line is seized or unplugged
    // Rings with the caller-ID signal recorded in a WAV file (ring_spec::cid_audio). False with
    // *error naming the file, or saying the line cannot ring.
    bool ring_cid_wav(int line, const std::string &path, bool before, ring_spec spec,
                      std::string *error);
    void stop_ring(int line);   // the caller gives up
    void far_answer(int line);  // reversal; the call is connected
    void far_hangup(int line, hangup_mode mode = hangup_mode::reversal);
    void far_keys(int line, std::string_view keys, const key_options &opt = {});
    void far_key_code(int line, uint8_t code);  // one key record with a raw code (14: TE-ACK)
    // The VoIP caller presses keys: they travel in the audio from the network, and the DSP
    // reports them only while its detection of keys from the network side is on (whatever the
    // hook and the loop). Paced as far_keys.
    void voip_keys(int line, std::string_view keys, const key_options &opt = {});
    // Whether the telephone on the line answers the call-waiting alert (the terminal alerting
    // signal of a tone descriptor) with the acknowledgement key; on by default.
    void set_te_ack(int line, bool on);
    bool te_ack(int line) const;
    // The far end answers delay_ms after the after_digits-th digit dialled; 0 digits: off.
    void far_auto_answer(int line, int after_digits, int delay_ms = 500);
    void reverse_polarity(int line);
    void set_plugged(int line, bool plugged);
    void set_tone(int line, const line_tone &t);
    // Line audio (8 kHz) as what the line hears: its call-progress tone detector works on it
    // from now on. name is for the notes.
    void play_tone_audio(int line, const std::vector<int16_t> &audio, bool loop,
                         const std::string &name = "audio");
    // The same from a WAV file (wav_reader.h). False with *error naming the file and what is
    // wrong with it; the line is left as it was.
    bool play_tone_wav(int line, const std::string &path, bool loop, std::string *error);
    // Keys as sound: the DSP's DTMF receiver listens to the audio from now on and reports each
    // key it hears, again every repeat_ms while the tone lasts (0: once per tone). Reports
    // need the loop closed and line-side detection on, as for far_keys. The keys heard, as
    // text, go to *heard when given.
    void play_keys_audio(int line, const std::vector<int16_t> &audio, int repeat_ms = KEY_REPEAT_MS,
                         std::string *heard = nullptr);
    bool play_keys_wav(int line, const std::string &path, std::string *error,
                       int repeat_ms = KEY_REPEAT_MS, std::string *heard = nullptr);
    // Delivers a raw record on the line's control device (tests, bench).
    void push_record(int line, const uint8_t *bytes, std::size_t len);

    // -- "/dev/gpio"
    void set_pin_level(uint32_t gpio, uint8_t level);  // level a read-pin request returns
    int pin_level(uint32_t gpio) const;                // last level driven or set, -1: unknown

    // -- faults on demand
    // The next count requests (-1: every request until clear_faults) on the line's devices
    // (GPIO_LINE: "/dev/gpio", ANY_LINE: any device), of this code when given, fail with error.
    void fail_next(int line, int error, std::optional<unsigned long> code = {}, int count = 1);
    void fail_reads(int line, int count, int error = 5 /* EIO */);  // queued in order with records
    void fail_writes(int line, int error, int count = 1);           // data-device frames
    void clear_faults();
    void set_missing(dev_id d,
                     bool missing = true);  // open fails with ENOENT; server removes the socket
    bool is_missing(dev_id d) const;
    // Takes the group's DSP away (open fails, the server drops its connections) for down_ms, then
    // brings it back freshly booted: relays released, detectors and receiver off.
    void reload(int group, int down_ms = 0);

    // -- inspection
    std::vector<request_record> requests() const;
    std::vector<request_record> requests(int line) const;
    std::vector<request_record> requests(int line, unsigned long code) const;
    std::size_t request_count() const;
    void clear_requests();
    bool off_hook(int line) const;
    loop_state loop(int line) const;
    uint16_t gpio_word(int group) const;  // port-0xA0 state word as VPDSP_GPIO_READ returns it
    uint16_t gpio_latch(int group, int port) const;  // output latch of a DSP GPIO port
    call_state call(int line) const;
    bool ringing(int line) const;
    int led_level(uint32_t gpio) const;  // last level driven by request 1, -1: never
    std::optional<uint32_t> last_tone(int line) const;
    std::string dialled(int line) const;
    void clear_dialled(int line);
    bool tone_detect(int line) const;
    bool cid_rx(int line) const;
    bool dtmf_detect(int line) const;  // line-side DTMF detection
    bool ctl_open(int line) const;
    bool playing(int line) const;
    int64_t frames(int line) const;        // 128-byte frames written to the data device
    int64_t audio_frames(int line) const;  // of which audio frames (type 1)
    // Of which caller-ID bit frames, played into the audio as Bell 202 FSK, and their bits.
    int64_t cid_frames(int line) const;
    int64_t cid_bits(int line) const;
    std::vector<uint8_t> audio(int line) const;  // mu-law bytes played, in sample order
    void clear_audio(int line);
    bool write_wav(int line, const std::string &path, wav_format fmt = wav_format::pcm16) const;
    line_status status(int line) const;

    // Short texts of what happened ("line 2 seized", "line 2 dialled 5"), oldest first.
    std::vector<std::string> take_notes();
    // The notes of one line with their board times, oldest first (the last 4000), whether or
    // not take_notes handed them over.
    std::vector<timed_note> notes_of(int line) const;
    // Waits until pred() holds or the timeout passes; pred runs without the lock and may call
    // any method. Re-evaluated on every change of the board.
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const;
    uint64_t changes() const;

    struct impl;

  private:
    std::unique_ptr<impl> p_;
};

// G.711 mu-law to 16-bit linear.
int16_t mulaw_decode(uint8_t u);

}  // namespace sim
