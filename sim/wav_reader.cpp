// Reading WAV files into 8 kHz line audio for the simulated DSP's detectors.
#include "wav_reader.h"

#include <spandsp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/byte_order.h"

namespace sim {

namespace {

// Turns the bytes of a WAV file into 16-bit samples at the line rate. The file reader vets the
// path and size, loads the whole file and passes the bytes to the parser, which walks the chunks,
// checks the format, decodes to 16 bits and then resamples. Every failure leaves through one
// helper that stores the message and returns false, and the caller's result is written only after
// the last check has passed.
constexpr int MIN_RATE_HZ = 4000;
constexpr int MAX_RATE_HZ = 192000;
constexpr uint16_t WAV_PCM = 1, WAV_FLOAT = 3, WAV_ALAW = 6, WAV_MULAW = 7, WAV_EXTENSIBLE = 0xfffe;

std::string format_name(uint16_t tag) {
    switch (tag) {
        case WAV_PCM:
            return "PCM";
        case WAV_FLOAT:
            return "IEEE float";
        case WAV_ALAW:
            return "A-law";
        case WAV_MULAW:
            return "mu-law";
        default:
            return "format " + std::to_string(tag);
    }
}

// Always returns false, so a caller can report and leave in one return statement; a null error
// pointer just drops the message.
bool fail(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

}  // namespace

bool parse_wav(const std::vector<uint8_t> &bytes, const std::string &name, wav_audio *out,
               std::string *error) {
    const std::size_t n = bytes.size();
    const uint8_t *b = bytes.data();
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0)
        return fail(error, name + " is not a WAV file (no RIFF/WAVE header)");

    bool have_fmt = false;
    uint16_t tag = 0, channels = 0, block = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t *data = nullptr;
    std::size_t data_len = 0;
    std::size_t at = 12;
    // A chunk header takes 8 bytes, so a shorter tail ends the walk. The condition also keeps body
    // at or below n, so n - body below cannot wrap round.
    while (at + 8 <= n) {
        const uint8_t *id = b + at;
        std::size_t len = get_le32(b + at + 4);
        std::size_t body = at + 8;
        if (std::memcmp(id, "data", 4) == 0) {
            // The walk stops at the first data chunk, so a fmt chunk placed after it would never
            // be read.
            if (!have_fmt) return fail(error, name + ": the data chunk comes before the fmt chunk");
            if (len > n - body)
                return fail(error, name + " is truncated: its data chunk says " +
                                       std::to_string(len) + " bytes, the file holds " +
                                       std::to_string(n - body));
            data = b + body;
            data_len = len;
            break;
        }
        if (len > n - body)
            return fail(error,
                        name + " is truncated inside its '" + std::string(id, id + 4) + "' chunk");
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (len < 16) return fail(error, name + ": the fmt chunk is too short");
            const uint8_t *f = b + body;
            tag = get_le16(f);
            channels = get_le16(f + 2);
            rate = get_le32(f + 4);
            block = get_le16(f + 12);
            bits = get_le16(f + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID.
            if (tag == WAV_EXTENSIBLE && len >= 40) tag = get_le16(f + 24);
            have_fmt = true;
        }
        // Chunks start on even offsets: a 5-byte body is followed by one pad byte, so 6 are
        // skipped.
        at = body + len + (len & 1);
    }
    if (!have_fmt) return fail(error, name + " is truncated: no fmt chunk");
    if (!data) return fail(error, name + " is truncated: no data chunk");

    // Complaints are gathered so that one message names them all: a 16-bit stereo file at 2000 Hz
    // is told about both its channels and its rate.
    std::vector<std::string> wrong;
    bool g711 = tag == WAV_ALAW || tag == WAV_MULAW;
    if (tag != WAV_PCM && !g711)
        wrong.push_back(std::to_string(bits) + "-bit " + format_name(tag) +
                        " samples (PCM of 8 to 32 bit, A-law or mu-law are read)");
    else if ((tag == WAV_PCM && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
             (g711 && bits != 8))
        wrong.push_back(std::to_string(bits) + "-bit " + format_name(tag) +
                        " samples (PCM is read at 8, 16, 24 or 32 bit, G.711 at 8)");
    if (channels != 1)
        wrong.push_back(std::to_string(channels) +
                        " channels (the line hears one: sox IN -c 1 OUT mixes them down)");
    if (rate < MIN_RATE_HZ || rate > MAX_RATE_HZ)
        wrong.push_back("a rate of " + std::to_string(rate) + " Hz (4000 to 192000 are read)");
    // Checked only when the rest is right, as the expected size assumes mono and a supported
    // width. Passing it also means block is at least 1, which the division below relies on.
    if (wrong.empty() && block != bits / 8)
        wrong.push_back("a block size of " + std::to_string(block) + " bytes for " +
                        std::to_string(bits) + "-bit mono");
    if (!wrong.empty()) {
        std::string text = name + " has ";
        for (std::size_t i = 0; i < wrong.size(); ++i) text += (i ? "; " : "") + wrong[i];
        return fail(error, text);
    }
    // Whole samples only; the division drops a partial one at the end.
    std::size_t count = data_len / block;
    if (count == 0) return fail(error, name + " holds no samples");

    std::vector<int16_t> s(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With 24-bit samples, bytes 56 34 12 (hex) are read from offset 24 / 8 - 2 = 1, giving
        // 0x1234. An 8-bit 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
        const uint8_t *p = data + i * block;
        if (tag == WAV_ALAW)
            s[i] = alaw_to_linear(*p);
        else if (tag == WAV_MULAW)
            s[i] = ulaw_to_linear(*p);
        else if (bits == 8)
            s[i] = int16_t((int(*p) - 128) * 256);  // 8-bit PCM is unsigned
        else  // the top 16 bits of a little-endian signed sample
            s[i] = int16_t(get_le16(p + bits / 8 - 2));
    }
    wav_audio a;
    a.samples = resample(s, int(rate), LINE_RATE_HZ);
    // A very short file can vanish in resampling: 23 samples at 192 kHz make 0.96 of a sample, cut
    // to none.
    if (a.samples.empty()) return fail(error, name + " holds no samples at 8 kHz");
    a.source_rate = int(rate);
    a.format = tag;
    a.bits = bits;
    *out = std::move(a);
    return true;
}

bool read_wav(const std::string &path, wav_audio *out, std::string *error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(error, path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(error, path + " is a directory, not a WAV file");
    // Tested before opening, because opening a pipe could wait for a writer.
    if (!S_ISREG(st.st_mode)) return fail(error, path + " is not a regular file");
    if (std::size_t(st.st_size) > MAX_WAV_BYTES)
        return fail(error, path + " is too long (" + std::to_string(st.st_size) +
                               " bytes; at most " + std::to_string(MAX_WAV_BYTES) + ")");
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail(error, path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (f.bad()) return fail(error, path + ": read failed");
    return parse_wav(bytes, path, out, error);
}

// Each output sample is a weighted sum of the input samples around its instant, the weights being
// a low-pass sinc under a window that falls to zero at half. Equal rates skip the filter and
// return the input unchanged.
std::vector<int16_t> resample(const std::vector<int16_t> &in, int from_hz, int to_hz) {
    if (from_hz == to_hz || in.empty()) return in;
    // Low-pass below the lower Nyquist frequency, with some room for the filter's slope.
    const double cutoff = 0.45 * std::min(from_hz, to_hz);
    // From 16000 to 8000 Hz the cut-off is 3600 Hz, so k is 0.45 and half about 35.6 input
    // samples.
    const double k = 2.0 * cutoff / from_hz;  // cut-off in input samples
    constexpr int ZEROS = 16;                 // sinc zero crossings on each side
    const double half = ZEROS / k;            // half-width in input samples
    std::size_t count = std::size_t(double(in.size()) * to_hz / from_hz);
    std::vector<int16_t> out(count);
    for (std::size_t n = 0; n < count; ++n) {
        // The output's instant as a fractional input index: from 44100 to 8000 Hz, output 1 lies
        // at 5.5125.
        double t = double(n) * from_hz / to_hz;
        // The range is cut at both ends of the input, so samples beyond them count as silence.
        long lo = std::max(0L, long(std::ceil(t - half)));
        long hi = std::min(long(in.size()) - 1, long(std::floor(t + half)));
        double acc = 0;
        for (long i = lo; i <= hi; ++i) {
            double x = double(i) - t;
            double arg = M_PI * k * x;
            // The centre sample would divide zero by zero; the sinc's limit there is 1.
            double sinc = arg == 0 ? 1.0 : std::sin(arg) / arg;
            double w =
                0.42 + 0.5 * std::cos(M_PI * x / half) + 0.08 * std::cos(2 * M_PI * x / half);
            // The factor k evens out the sinc's sum, about 1 / k, and so keeps the level.
            acc += in[std::size_t(i)] * k * sinc * w;
        }
        // The filter can overshoot near full scale; without the clamp such a peak would wrap to
        // the opposite sign.
        out[n] = int16_t(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return out;
}

}  // namespace sim
