// The simulated board's public face: the model's plumbing (clock, scheduled happenings, notes),
// event records, and what tests and the console ask of it. docs/simulated-board.md describes
// what it does.
#include "board.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board_model.h"
#include "tone_band_detector.h"

namespace sim {

// Callers hold the board's lock here. std::mutex is not recursive, so a hook that called a public
// board method would deadlock.
void board::impl::wake() {
    touch();
    if (notify) notify();
}

// Texts are cut to 159 characters by the buffer. When a queue is full the oldest entry goes, so
// the latest history is the part that survives.
void board::impl::note(const char *fmt, ...) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (notes.size() >= MAX_NOTES) notes.pop_front();
    notes.emplace_back(buf);
    int line = -1;
    if (std::sscanf(buf, "line %d", &line) == 1 && line >= 0 && line < NUM_LINES) {
        auto &kept = line_notes[line];
        if (kept.size() >= MAX_LINE_NOTES) kept.pop_front();
        kept.push_back({now, buf});
    }
    touch();
}

// Puts a happening on a heap whose front is the earliest one. seq numbers the entries in the order
// they were scheduled, so equal times can be told apart. A time that has already passed is
// accepted: advance_to runs it without turning the clock back.
void board::impl::at(int64_t t, std::function<void()> fn) {
    q.push_back({t, seq++, std::move(fn)});
    std::push_heap(q.begin(), q.end(), later);
}

// Runs what is due up to t in time order, setting now to each entry's own time first. With now at
// 0, t at 100 and an entry at 40 that schedules another at 60, both run in this call, seeing 40
// and 60, and now ends at 100.
void board::impl::advance_to(int64_t t) {
    bool ran = false;
    while (!q.empty() && q.front().t <= t) {
        // The entry leaves the heap before it runs, because fn may call at(), which changes q and
        // can move its storage.
        std::pop_heap(q.begin(), q.end(), later);
        scheduled s = std::move(q.back());
        q.pop_back();
        if (s.t > now) now = s.t;
        s.fn();
        ran = true;
    }
    // Time moves on even when nothing was due, and a t earlier than now leaves it alone. Only a
    // happening that ran counts as a change for waiters, not the mere passing of time.
    if (t > now) now = t;
    if (ran) touch();
}

void board::impl::sync() {
    if (clock) advance_to(clock());
}

// Queues one record for the reader of the control device. A record that comes while the device is
// closed or the DSP is down is dropped without a note. One that meets a full queue is dropped with
// a note, so the records already waiting keep their order.
void board::impl::emit(int line, const uint8_t *bytes, std::size_t len) {
    line_model &L = lines[line];
    if (L.ctl_open <= 0 || !chip_of(line).up) return;
    if (L.events.size() >= MAX_EVENTS) {
        note("line %d: event record dropped, nobody reads the control device", line);
        return;
    }
    sim_event e;
    // Longer records are cut to the 128 bytes an event holds; that also keeps the length within
    // the uint8_t field.
    e.len = uint8_t(std::min<std::size_t>(len, sizeof e.bytes));
    std::memcpy(e.bytes, bytes, e.len);
    L.events.push_back(e);
    wake();
}

// Builds the 8-byte key record: type first, time stamp in little-endian order, key code at its own
// offset, and zeros elsewhere.
void board::impl::emit_key(int line, uint8_t code, uint16_t ts) {
    uint8_t r[8] = {DSP_EV_KEY};
    put_le16(r + DSP_REC_TS, ts);
    r[DSP_REC_KEY] = code;
    emit(line, r, sizeof r);
}

// Read failures share the queue with records, so the reader meets them in order. Unlike emit, this
// does not look at ctl_open: the callers do that first. Failures beyond MAX_EVENTS are left out.
void board::impl::emit_fail(int line, int count, int error) {
    line_model &L = lines[line];
    for (int i = 0; i < count && L.events.size() < MAX_EVENTS; ++i) {
        sim_event e;
        e.failed = true;
        e.error = error;
        L.events.push_back(e);
    }
    wake();
}

// ---- request_record -----------------------------------------------------------------------------

uint32_t request_record::word() const {
    // Missing high bytes count as zero: an argument of just 0x34 0x12 gives 0x1234.
    uint32_t w = 0;
    for (std::size_t i = 0; i < 4 && i < arg.size(); ++i) w |= uint32_t(arg[i]) << (8 * i);
    return w;
}

uint16_t request_record::half(int i) const {
    // Field 1 is bytes 2 and 3, so it needs at least 4 bytes. A field that is not wholly inside
    // the argument reads as 0.
    std::size_t at = std::size_t(i) * 2;
    return at + 1 < arg.size() ? get_le16(arg.data() + at) : 0;
}

uint16_t request_record::reply_half(int i) const {
    std::size_t at = std::size_t(i) * 2;
    return at + 1 < reply.size() ? get_le16(reply.data() + at) : 0;
}

// ---- board
// ---------------------------------------------------------------------------------------

namespace {
// Locks the board, catches up with the real clock, and wakes waiters if anything changed.
struct guard {
    board::impl &p;
    // Members are initialised in the order declared, so c0 is read with the lock already held.
    // sync() runs after that, which makes happenings caused by the clock count as changes too.
    std::unique_lock<std::mutex> lk;
    uint64_t c0;
    explicit guard(board::impl &b) : p(b), lk(b.mu), c0(b.changes) { p.sync(); }
    // Callbacks scheduled for the present moment run here, still under the lock, so a caller sees
    // their effects as soon as its call returns. The change test also needs the lock, but the
    // waiters are woken after it is released so that they do not wake only to block on it.
    ~guard() {
        p.advance_to(p.now);  // what the call made due now happens now
        bool changed = p.changes != c0;
        lk.unlock();
        if (changed) p.cv.notify_all();
    }
};
}  // namespace

board::board() : p_(std::make_unique<impl>()) {}
board::~board() = default;

void board::set_wiring(int line, const wiring &w) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].w = w;
    // The wiring names the hook relay's pin, so the hook states of the group are brought up to
    // date with the new assignment.
    p_->update_hooks(group_of(line));
    p_->touch();
}

wiring board::get_wiring(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].w : wiring{};
}

void board::set_busy_country(int line, std::string_view country) {
    guard g(*p_);
    auto c = busy_cadence(country);
    // An unknown country leaves the line's present busy cadence in force.
    if (impl::valid_line(line) && c) p_->lines[line].busy = *c;
}

void board::set_dtmf_time(int ms) {
    guard g(*p_);
    p_->dtmf_ms = std::max(ms, 1);
}

void board::set_audio_limit(std::size_t bytes) {
    guard g(*p_);
    p_->audio_limit = bytes;
}

// Even a plain query catches up with the clock and may run happenings. The method can be const
// because constness does not pass through the unique_ptr.
int64_t board::now() const {
    guard g(*p_);
    return p_->now;
}

// With a clock set, the guard catches up first and ms is added to that time. A negative ms moves
// nothing, since time does not run backwards.
void board::advance(int64_t ms) {
    guard g(*p_);
    p_->advance_to(p_->now + ms);
}

void board::advance_to(int64_t t) {
    guard g(*p_);
    p_->advance_to(t);
}

// Test for the "none" value before handing the result to advance_to, which would take the board's
// time to the largest int64_t.
int64_t board::next_due() const {
    guard g(*p_);
    return p_->q.empty() ? std::numeric_limits<int64_t>::max() : p_->q.front().t;
}

// The guard still catches up by the old clock; the new one is first read by the next call. If it
// is behind the board's time, now stands still until it has caught up.
void board::set_clock(std::function<int64_t()> clock) {
    guard g(*p_);
    p_->clock = std::move(clock);
}

// Openings are counted, not flagged, so several clients can hold the same device. GPIO belongs to
// no DSP group, so it has neither a count nor a generation and reports 0.
int board::open(dev_id d, uint64_t *generation) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio) {
        if (p_->gpio_missing) return ENOENT;
        if (generation) *generation = 0;
        return 0;
    }
    if (!impl::valid_line(d.line)) return ENODEV;
    if (p_->missing[int(d.kind)][d.line]) return ENOENT;
    chip &c = p_->chip_of(d.line);
    if (!c.up) return ENODEV;
    line_model &L = p_->lines[d.line];
    if (d.kind == dev_kind::control) {
        ++L.ctl_open;
        // Failures asked for while the device was closed are queued at this opening, after the
        // count has gone up. Clearing the number keeps the next opening from getting them again.
        if (L.pending_read_failures) {
            p_->emit_fail(d.line, L.pending_read_failures, L.read_failure_error);
            L.pending_read_failures = 0;
        }
    } else {
        ++L.data_open;
    }
    if (generation) *generation = c.generation;
    p_->touch();
    return 0;
}

void board::close(dev_id d, uint64_t generation) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio || !impl::valid_line(d.line)) return;
    // Take an opening from generation 3 that is closed after a reload made it 4. Without this test
    // the late close would lower the count of a newer opening and could discard its events.
    if (generation != CURRENT && generation != p_->chip_of(d.line).generation) return;
    line_model &L = p_->lines[d.line];
    if (d.kind == dev_kind::control) {
        // Only the last close empties the queue. Events dropped here were not handed over, so they
        // are not added to the sent counts.
        if (L.ctl_open > 0 && --L.ctl_open == 0) L.events.clear();
    } else if (L.data_open > 0 && --L.data_open == 0) {
        L.playing = false;  // closing the data device ends playback
    }
    p_->touch();
}

driver_result board::request(dev_id d, unsigned long code, uint8_t *arg, std::size_t len,
                             uint64_t generation) {
    guard g(*p_);
    // An outdated opening is refused here, before the model sees the request. GPIO skips the test
    // because its openings have no generation.
    if (d.kind != dev_kind::gpio) {
        if (!impl::valid_line(d.line)) return {-1, ENODEV};
        if (generation != CURRENT && generation != p_->chip_of(d.line).generation)
            return {-1, ENODEV};
    }
    return p_->request(d, code, arg, len);
}

driver_result board::write(dev_id d, const uint8_t *data, std::size_t n, uint64_t generation) {
    guard g(*p_);
    if (d.kind != dev_kind::gpio) {
        if (!impl::valid_line(d.line)) return {-1, ENODEV};
        if (generation != CURRENT && generation != p_->chip_of(d.line).generation)
            return {-1, ENODEV};
    }
    return p_->write(d, data, n);
}

// Hands over the whole queue at once and empties it. Only now do records count as sent; read
// failures and empty records have no type to count and are passed over.
std::vector<sim_event> board::take_events(int line) {
    guard g(*p_);
    std::vector<sim_event> out;
    if (!impl::valid_line(line)) return out;
    line_model &L = p_->lines[line];
    out.assign(L.events.begin(), L.events.end());
    L.events.clear();
    for (const sim_event &e : out)
        if (!e.failed && e.len > 0) ++L.sent[e.bytes[DSP_REC_TYPE]];
    if (!out.empty()) p_->touch();  // the counts changed: waiters look again
    return out;
}

int64_t board::records_sent(int line, uint8_t type) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].sent[type] : 0;
}

bool board::events_pending() const {
    guard g(*p_);
    for (const auto &L : p_->lines)
        if (!L.events.empty()) return true;
    return false;
}

void board::set_notify(std::function<void()> notify) {
    guard g(*p_);
    p_->notify = std::move(notify);
}

uint64_t board::group_generation(int group) const {
    guard g(*p_);
    // Groups are numbered from 1 and index chips directly. Any other number gets 0.
    return group == 1 || group == 2 ? p_->chips[group].generation : 0;
}

bool board::group_up(int group) const {
    guard g(*p_);
    return (group == 1 || group == 2) && p_->chips[group].up;
}

// Starts an incoming call and schedules its first burst. Every refusal comes before the first
// change, so a false result leaves the line as it was.
bool board::ring(int line, const ring_spec &spec) {
    guard g(*p_);
    if (!impl::valid_line(line) || !valid_cadence(spec.pattern)) return false;
    line_model &L = p_->lines[line];
    if (L.off_hook || !L.plugged) return false;
    // A ring still in progress is stopped first, so the new one replaces it.
    p_->stop_ringing(line, false);
    L.ring_active = true;
    L.ring = spec;
    L.call = call_state::ringing;
    // Each ring takes a new number and passes it to its callbacks, so a burst left over from an
    // earlier ring can be told from a current one.
    uint64_t gen = ++L.ring_gen;
    p_->note("line %d ringing", line);
    int64_t start = p_->now;
    if (p_->cid_as_audio(L)) {
        start = p_->cid_before_first_ring(line, gen);
    } else if (spec.cid && spec.cid->before_ring) {
        p_->send_cid(line, gen);
        // With a caller ID lasting 600 ms and cid_to_ring_ms at 5000, the first burst comes at now
        // + 5600. At -1 the gap is CID_GAP_MS instead.
        start += p_->cid_duration(*spec.cid) +
                 (spec.cid_to_ring_ms >= 0 ? spec.cid_to_ring_ms : CID_GAP_MS);
    }
    // Callbacks run inside advance_to with the lock held, so they must use the impl directly; a
    // public method would lock again. The pointer stays good because the impl owns the queue that
    // holds them.
    impl *p = p_.get();
    // A burst due at once is still queued, and the guard runs it before ring() returns.
    p_->at(start, [=] { p->burst(line, gen, 0, 0); });
    return true;
}

void board::stop_ring(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->stop_ringing(line, true);
}

void board::far_answer(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->do_far_answer(line);
}

void board::far_hangup(int line, hangup_mode mode) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    // On a line that is on hook there is no call to release: the caller merely gives up, and mode
    // has no effect.
    if (!L.off_hook) {
        p_->stop_ringing(line, true);
        return;
    }
    if (!L.plugged) return;
    L.call = call_state::far_gone;
    // Polarity is toggled, not set, so a second reversal restores the first state. reversal_busy
    // passes both this test and the next.
    if (mode == hangup_mode::reversal || mode == hangup_mode::reversal_busy)
        L.reversed = !L.reversed;
    if (mode == hangup_mode::busy || mode == hangup_mode::reversal_busy)
        p_->set_line_tone(line, {line_tone::cadenced, L.busy});
    if (mode == hangup_mode::open) {
        // The loop stays open after this call; plugging the line in again is one thing that closes
        // it.
        L.loop_open = true;
        p_->set_line_tone(line, {});
    }
    p_->note("line %d: far end hung up", line);
}

// Schedules one report for each key, all at once. With 80 ms tones, 80 ms gaps and the report 40
// ms into the tone, "12" is reported at now + 40 and now + 200. A tone shorter than the report
// delay is reported at its end.
void board::far_keys(int line, std::string_view keys, const key_options &opt) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    // The number of the present call travels with each key, so a key that falls due after that
    // call can be recognised.
    uint64_t gen = L.call_gen;
    int64_t t = p_->now;
    int report = std::min(KEY_REPORT_MS, std::max(opt.on_ms, 1));
    impl *p = p_.get();
    for (char ch : keys) {
        int code = key_code(ch);
        // A character that is no key sends nothing but still takes up its tone and gap, so the
        // keys after it keep their timing.
        if (code >= 0) p_->at(t + report, [=] { p->far_key(line, gen, uint8_t(code), opt); });
        t += std::max(opt.on_ms, 1) + std::max(opt.gap_ms, 0);
    }
}

void board::voip_keys(int line, std::string_view keys, const key_options &opt) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    // These keys are tied to the DSP's generation and not to a call, since they do not depend on
    // the hook. A reload in between makes the waiting ones recognisable as old.
    uint64_t gen = p_->chip_of(line).generation;
    int64_t t = p_->now;
    int report = std::min(KEY_REPORT_MS, std::max(opt.on_ms, 1));
    impl *p = p_.get();
    for (char ch : keys) {
        int code = key_code(ch);
        if (code >= 0) p_->at(t + report, [=] { p->voip_key(line, gen, uint8_t(code)); });
        t += std::max(opt.on_ms, 1) + std::max(opt.gap_ms, 0);
    }
}

void board::far_key_code(int line, uint8_t code) {
    guard g(*p_);
    // The record goes straight to emit_key, so neither the loop nor the detection settings are
    // consulted. It still needs the control device open and the DSP up.
    if (impl::valid_line(line)) p_->emit_key(line, code, p_->dsp_ts(line));
}

void board::far_auto_answer(int line, int after_digits, int delay_ms) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].auto_after = std::max(after_digits, 0);
    p_->lines[line].auto_delay = std::max(delay_ms, 0);
}

void board::reverse_polarity(int line) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->lines[line].reversed = !p_->lines[line].reversed;
    p_->note("line %d: polarity reversed", line);
}

void board::set_plugged(int line, bool plugged) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    line_model &L = p_->lines[line];
    // Setting the same state again does nothing; otherwise a repeated plug-in would reset the
    // polarity and restart dial tone in the middle of a call.
    if (L.plugged == plugged) return;
    L.plugged = plugged;
    if (!plugged) {
        p_->stop_ringing(line, false);
        if (L.off_hook) L.call = call_state::far_gone;
        p_->set_line_tone(line, {});
        p_->note("line %d unplugged", line);
    } else {
        // A line comes back in its normal state, whatever a hang-up did before. If it is still
        // seized, the exchange treats it as a fresh seizure and gives dial tone.
        L.reversed = false;
        L.loop_open = false;
        if (L.off_hook) {
            L.call = call_state::dialtone;
            p_->set_line_tone(line, {line_tone::steady, {}});
        }
        p_->note("line %d plugged", line);
    }
}

void board::set_tone(int line, const line_tone &t) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->set_line_tone(line, t);
}

void board::play_tone_audio(int line, const std::vector<int16_t> &audio, bool loop,
                            const std::string &name) {
    // The detector's work is done before the board is locked.
    line_tone t{line_tone::recorded, {}, nullptr, loop};
    auto heard = std::make_shared<const std::vector<uint8_t>>(tone_band_samples(audio));
    t.heard = heard;
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    p_->set_line_tone(line, t);
    // Each element of heard stands for 16 ms, so 125 of them are noted as 2.0 s. The count is of
    // the elements equal to 1, those with tone.
    p_->note("line %d hears %s: %.1f s%s, tone in %zu of %zu samples", line, name.c_str(),
             double(heard->size()) * TONE_SAMPLE_MS / 1000, loop ? " looped" : "",
             std::size_t(std::count(heard->begin(), heard->end(), 1)), heard->size());
}

void board::play_keys_audio(int line, const std::vector<int16_t> &audio, int repeat_ms,
                            std::string *heard) {
    // Detection runs before the lock is taken, so long audio does not hold up other threads.
    // *heard is filled even when the line number turns out to be invalid.
    std::vector<heard_key> keys = detect_keys(audio);
    if (heard) {
        heard->clear();
        for (const auto &k : keys) heard->push_back(k.key);
    }
    guard g(*p_);
    if (impl::valid_line(line)) p_->hear_keys(line, keys, repeat_ms);
}

void board::push_record(int line, const uint8_t *bytes, std::size_t len) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->emit(line, bytes, len);
}

// These levels are separate from the driven map that led_level reads, so setting one here does not
// look like a driven LED.
void board::set_pin_level(uint32_t gpio, uint8_t level) {
    guard g(*p_);
    p_->pin_levels[gpio] = level;
    p_->touch();
}

int board::pin_level(uint32_t gpio) const {
    guard g(*p_);
    auto it = p_->pin_levels.find(gpio);
    return it == p_->pin_levels.end() ? -1 : it->second;
}

void board::fail_next(int line, int error, std::optional<unsigned long> code, int count) {
    guard g(*p_);
    if (count == 0) return;
    // The line is stored unchecked because GPIO_LINE and ANY_LINE, both negative, are valid here.
    p_->faults.push_back({line, error, code, count});
}

void board::fail_reads(int line, int count, int error) {
    guard g(*p_);
    if (!impl::valid_line(line) || count <= 0) return;
    line_model &L = p_->lines[line];
    // An open device gets its failures now, behind the records already waiting; otherwise they are
    // kept for the next opening. Kept counts add up but the last error holds for all: 2 with error
    // 5, then 1 with error 19, gives three failures with 19.
    if (L.ctl_open > 0) {
        p_->emit_fail(line, count, error);
    } else {
        L.pending_read_failures += count;
        L.read_failure_error = error;
    }
}

void board::fail_writes(int line, int error, int count) {
    guard g(*p_);
    if (!impl::valid_line(line)) return;
    // A new call replaces the earlier count and error; it does not add to them.
    p_->lines[line].write_fail_count = count;
    p_->lines[line].write_fail_error = error;
}

// Takes back faults that have not struck yet. Read failures already in a line's event queue stay
// there and will still be delivered.
void board::clear_faults() {
    guard g(*p_);
    p_->faults.clear();
    for (auto &L : p_->lines) {
        L.write_fail_count = 0;
        L.pending_read_failures = 0;
    }
}

void board::set_missing(dev_id d, bool missing) {
    guard g(*p_);
    if (d.kind == dev_kind::gpio)
        p_->gpio_missing = missing;
    else if (impl::valid_line(d.line))
        p_->missing[int(d.kind)][d.line] = missing;
    // This text starts with a device path, so it is kept in the general notes and not in a line's
    // own. wake() and not touch() is needed here, because the owner of the notify hook has to
    // learn of the change.
    p_->note("%s %s", device_path(d).c_str(), missing ? "missing" : "back");
    p_->wake();
}

bool board::is_missing(dev_id d) const {
    guard g(*p_);
    if (d.kind == dev_kind::gpio) return p_->gpio_missing;
    return impl::valid_line(d.line) && p_->missing[int(d.kind)][d.line];
}

void board::reload(int group, int down_ms) {
    guard g(*p_);
    if (group == 1 || group == 2) p_->reload(group, down_ms);
}

std::vector<request_record> board::requests() const {
    guard g(*p_);
    return {p_->reqs.begin(), p_->reqs.end()};
}

std::vector<request_record> board::requests(int line) const {
    guard g(*p_);
    std::vector<request_record> out;
    for (const auto &r : p_->reqs)
        if (line == ANY_LINE || r.dev.line == line) out.push_back(r);
    return out;
}

std::vector<request_record> board::requests(int line, unsigned long code) const {
    guard g(*p_);
    std::vector<request_record> out;
    for (const auto &r : p_->reqs)
        if ((line == ANY_LINE || r.dev.line == line) && r.code == code) out.push_back(r);
    return out;
}

std::size_t board::request_count() const {
    guard g(*p_);
    return p_->reqs.size();
}

void board::clear_requests() {
    guard g(*p_);
    p_->reqs.clear();
}

bool board::off_hook(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].off_hook;
}

loop_state board::loop(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->loop(line) : loop_state{};
}

uint16_t board::gpio_word(int group) const {
    guard g(*p_);
    // An unknown group reads as all ones.
    return group == 1 || group == 2 ? p_->loop_word(group) : 0xffff;
}

uint16_t board::gpio_latch(int group, int port) const {
    guard g(*p_);
    if (group != 1 && group != 2) return 0;
    auto &l = p_->chips[group].latch;
    auto it = l.find(port);
    // A port with no entry in the latch map reads as 0.
    return it == l.end() ? 0 : it->second;
}

call_state board::call(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].call : call_state::idle;
}

bool board::ringing(int line) const {
    guard g(*p_);
    // This is the voltage at this moment, so it is false in the silence between two bursts while
    // call() can still say ringing.
    return impl::valid_line(line) && p_->lines[line].ring_voltage;
}

int board::led_level(uint32_t gpio) const {
    guard g(*p_);
    auto it = p_->driven.find(gpio);
    return it == p_->driven.end() ? -1 : it->second;
}

std::optional<uint32_t> board::last_tone(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].last_tone : std::nullopt;
}

std::string board::dialled(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].dialled : std::string();
}

void board::clear_dialled(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->lines[line].dialled.clear();
}

bool board::tone_detect(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.tone_detect;
}

bool board::cid_rx(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.cid_rx;
}

bool board::dtmf_detect(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].dsp.dtmf_line;
}

bool board::ctl_open(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].ctl_open > 0;
}

bool board::playing(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].playing;
}

int64_t board::frames(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].frames : 0;
}

int64_t board::audio_frames(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].audio_frames : 0;
}

int64_t board::cid_frames(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].cid_frames : 0;
}

int64_t board::cid_bits(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].cid_bits : 0;
}

void board::set_te_ack(int line, bool on) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->lines[line].te_ack = on;
}

bool board::te_ack(int line) const {
    guard g(*p_);
    return impl::valid_line(line) && p_->lines[line].te_ack;
}

std::vector<uint8_t> board::audio(int line) const {
    guard g(*p_);
    return impl::valid_line(line) ? p_->lines[line].audio : std::vector<uint8_t>();
}

void board::clear_audio(int line) {
    guard g(*p_);
    if (impl::valid_line(line)) p_->lines[line].audio.clear();
}

line_status board::status(int line) const {
    guard g(*p_);
    line_status s;
    if (!impl::valid_line(line)) return s;
    const line_model &L = p_->lines[line];
    s.line = line;
    s.off_hook = L.off_hook;
    s.plugged = L.plugged;
    s.loop = p_->loop(line);
    s.call = L.call;
    s.ringing = L.ring_voltage;
    auto level = [&](uint32_t n) {
        auto it = p_->driven.find(n);
        return it == p_->driven.end() ? -1 : it->second;
    };
    s.led = level(L.w.led);
    s.p_led = level(L.w.p_led);
    // The later change of the two LEDs wins: 1200 and 3400 give 3400. It stays -1 when neither has
    // an entry.
    for (uint32_t n : {uint32_t(L.w.led), uint32_t(L.w.p_led)}) {
        auto it = p_->driven_at.find(n);
        if (it != p_->driven_at.end()) s.led_changed_ms = std::max(s.led_changed_ms, it->second);
    }
    s.last_tone = L.last_tone;
    s.dialled = L.dialled;
    s.tone_detect = L.dsp.tone_detect;
    s.cid_rx = L.dsp.cid_rx;
    s.dtmf_detect = L.dsp.dtmf_line;
    s.dtmf_net = L.dsp.dtmf_net;
    s.ctl_open = L.ctl_open > 0;
    s.playing = L.playing;
    s.frames = L.frames;
    return s;
}

std::vector<timed_note> board::notes_of(int line) const {
    guard g(*p_);
    if (line < 0 || line >= NUM_LINES) return {};
    return {p_->line_notes[line].begin(), p_->line_notes[line].end()};
}

// Empties the general queue only; the notes kept for each line remain for notes_of.
std::vector<std::string> board::take_notes() {
    guard g(*p_);
    std::vector<std::string> out(p_->notes.begin(), p_->notes.end());
    p_->notes.clear();
    return out;
}

// Waits for changes and does not move time itself. With manual time another thread has to advance
// the board; with a clock, the board methods that pred calls catch up each time it is evaluated.
bool board::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t c;
        {
            std::lock_guard<std::mutex> lk(p_->mu);
            // The count is read before pred runs. If it is 7 here and a change makes it 8 while
            // pred is returning false, the wait below sees the difference and returns at once, so
            // the change is not missed.
            c = p_->changes;
        }
        if (pred()) return true;
        std::unique_lock<std::mutex> lk(p_->mu);
        if (!p_->cv.wait_until(lk, deadline, [&] { return p_->changes != c; })) {
            // pred may call board methods, which take this lock, so it is released before the last
            // try at the deadline.
            lk.unlock();
            return pred();
        }
    }
}

// The guard catches up first, so the count includes happenings that came due before this call.
uint64_t board::changes() const {
    guard g(*p_);
    return p_->changes;
}

}  // namespace sim
