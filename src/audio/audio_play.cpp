// Prompts, hold music and spoken digits: files are read whole into memory and streamed to
// the line's DSP data device by one interval-timer pump that feeds every playing line.
#include "audio/audio_play.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/dsp_control.h"
#include "audio/dsp_failure.h"
#include "audio/dtmf_queue.h"
#include "diag/diag_events.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

audio_dev_table audio_dev;

namespace {

struct file_entry {
    int32_t character;  // only the low 8 bits are compared
    const char *path;
};

const file_entry file_table[] = {
    {'0', "/usr/au/digit/0"}, {'1', "/usr/au/digit/1"},   {'2', "/usr/au/digit/2"},
    {'3', "/usr/au/digit/3"}, {'4', "/usr/au/digit/4"},   {'5', "/usr/au/digit/5"},
    {'6', "/usr/au/digit/6"}, {'7', "/usr/au/digit/7"},   {'8', "/usr/au/digit/8"},
    {'9', "/usr/au/digit/9"}, {'.', "/usr/au/digit/dot"}, {0, nullptr},
};

constexpr int FRAME_WORDS = 40;
constexpr int FRAME_BYTES = FRAME_WORDS * 2;  // file bytes carried by one frame
constexpr int FRAMES_PER_TICK = 4;
constexpr int TICK_MS = 40;
constexpr int NAME_MAX_LEN = 64;  // prompt names hold at most 63 characters

// A language suffix becomes part of a path: one that could leave the prompt directory is
// not used.
bool usable_language(const char *lang) {
    if (std::strchr(lang, '/') || std::strstr(lang, "..")) {
        ATA_LOG(4, "language %s not used in a prompt name", lang);
        return false;
    }
    return true;
}

// Only a regular file is a prompt: opening a pipe would wait for a writer on the event loop,
// and a directory or device has no size to read.
int open_prompt(const char *name) {
    char path[PATH_MAX];
    fw_path(path, sizeof path, name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// The file holds big-endian 16-bit words; the DSP takes them little-endian, so each byte
// pair is swapped. Words past the end of the data are zero.
void send_frame(dsp_stream *s, const uint8_t *data, int n) {
    uint8_t frame[AUDIO_FRAME_SIZE] = {};
    frame[0] = 1;  // audio
    frame[2] = FRAME_WORDS;
    frame[3] = s->frame_seq++;
    s->frame_ts = uint16_t(s->frame_ts + TICK_MS);
    put_le16(frame + 4, s->frame_ts);
    uint8_t *payload = frame + 6;
    for (int i = 0; i < n; ++i) payload[i ^ 1] = data[i];
    dev_write(s->data_fd, frame, sizeof frame);
}

// Opens the line's data device, keeps it in data_fd and starts playing on it. -1 when it did
// not open (data_fd untouched), 1 when it opened but refused to start, else 0; errno tells why.
int start_data_device(dsp_stream *s) {
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/vpdsp%d", s->line);
    int fd = dev_open(dev, O_RDWR);
    if (fd < 0) return -1;
    s->data_fd = fd;
    uint32_t mode = PLAY_MODE_START;
    return dev_ioctl(fd, VPDSP_PLAY_MODE, &mode) < 0 ? 1 : 0;
}

}  // namespace

void audio_dev_init() {
    get_slic_info();
    for (auto &slot : audio_dev.slot) slot = nullptr;
    audio_dev.pump_running = 0;
    audio_dev.audio_disabled = 0;
    register_itimer(&audio_dev, dsp_play_audio);
}

void register_audio(dsp_stream *s, int line) {
    if (line >= 0 && line < 8) audio_dev.slot[line] = s;
    s->line = line;
    s->data_fd = -1;
    if (!s->unmute_timer) s->unmute_timer = create_timer(1000, s, unmute_input);
}

int load_file(const char *name, uint8_t **out, const char *language) {
    char lang_name[NAME_MAX_LEN];
    bool formed = false;
    if (!std::strchr(name, '.')) {
        if (language && *language && usable_language(language)) {
            std::snprintf(lang_name, sizeof lang_name, "%s.%s", name, language);
            formed = true;
        } else {
            const char *lang = getsyscfg("LANG");
            if (lang && usable_language(lang)) {
                std::snprintf(lang_name, sizeof lang_name, "%s.%s", name, lang);
                formed = true;
            }
        }
    }
    int fd = formed ? open_prompt(lang_name) : -1;
    if (fd < 0) {
        char au_name[NAME_MAX_LEN];
        std::snprintf(au_name, sizeof au_name, "%s.au", name);
        fd = open_prompt(au_name);
        if (fd < 0) {
            ATA_LOG(4, "file: %s failed!", au_name);
            return -1;
        }
    }
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || size > INT32_MAX) {
        ATA_LOG(2, "FAILED (prompt %s)", name);
        ::close(fd);
        return -1;
    }
    auto *buf = static_cast<uint8_t *>(std::malloc(size ? std::size_t(size) : 1));
    if (!buf) {
        ATA_LOG(2, "FAILED (prompt %s)", name);
        ::close(fd);
        return -1;
    }
    ::lseek(fd, 0, SEEK_SET);
    off_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, std::size_t(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Nobody would own a half-read buffer: give it back.
            ATA_LOG(1, "SYS ERROR: %m (prompt %s)", name);
            ::close(fd);
            std::free(buf);
            return -1;
        }
        if (n == 0) break;
        got += n;
    }
    ::close(fd);
    *out = buf;
    return int(got);
}

const char *get_file(int character) {
    for (const file_entry *e = file_table; e->path; ++e)
        if ((e->character & 0xff) == (character & 0xff)) return e->path;
    return nullptr;
}

// Loads the prompt of the next digit of a digit play; -1 when there is none (the end).
static int load_digit(dsp_stream *s) {
    if (s->digit_mode == 0) return 0;
    std::free(s->audio_data);
    s->audio_data = nullptr;
    if (s->digit_index < 0 || s->digit_index >= int(sizeof s->digit_string)) return -1;
    char c = s->digit_string[s->digit_index++];
    ATA_LOG(4, "%c", c);
    const char *path = get_file(c);
    if (!path) return -1;
    s->audio_len = load_file(path, &s->audio_data, s->language);
    if (s->audio_len < 0) {
        ATA_LOG(4, "load file %s failed!", path);
        return -1;
    }
    s->audio_pos = 0;
    return 0;
}

int ivr(dsp_stream *s, const char *name, int repeat) {
    diag_prompt(s->line, name);
    dsp_stop_music(s);
    uint8_t *buf = nullptr;
    int len = load_file(name, &buf, nullptr);
    if (len < 0) {
        ATA_LOG(4, "load file %s failed!", name);
        return -1;
    }
    int r = dsp_play_music(s, buf, len, repeat);
    if (r < 0) std::free(buf);  // refused: the buffer is still ours
    return r;
}

// The interval timer runs while any stream plays; the first play operation starts it.
static void start_pump() {
    if (audio_dev.pump_running == 0) {
        audio_dev.pump_running = 1;
        start_itimer(TICK_MS, TICK_MS);
    }
}

int dsp_play_music(dsp_stream *s, uint8_t *data, int len, int repeat) {
    if (audio_dev.audio_disabled == 1) return -1;
    if (data == s->audio_data) s->audio_data = nullptr;  // stopping must not free it
    dsp_stop_music(s);
    if (start_data_device(s) < 0) {
        DSP_FAILED_ON(dsp_data_device_name(s->line), s->line);
        return -1;
    }
    s->audio_data = data;
    s->audio_len = len;
    s->audio_pos = 0;
    s->playing = 1;
    s->digit_mode = 0;
    s->repeat = repeat;
    start_pump();
    return 0;
}

int dsp_play_digit(dsp_stream *s, const char *digits) {
    if (audio_dev.audio_disabled == 1) return -1;
    dsp_stop_music(s);
    gen_tone(s, 0);
    int started = start_data_device(s);
    if (started < 0) {
        DSP_FAILED_ON(dsp_data_device_name(s->line), s->line);
        return -1;
    }
    if (started > 0) {
        int saved = errno;
        dev_close(s->data_fd);
        s->data_fd = -1;
        errno = saved;
        DSP_FAILED_ON(dsp_data_device_name(s->line), s->line);
        return -1;
    }
    s->playing = 1;
    s->repeat = 1;
    s->digit_mode = 1;
    s->digit_index = 0;
    start_pump();
    std::snprintf(s->digit_string, sizeof s->digit_string, "%s", digits ? digits : "");
    if (load_digit(s) != 0) {
        ATA_LOG(4, "load digit failed!");
        dsp_stop_music(s);
        return -1;
    }
    return 0;
}

int dsp_stop_music(dsp_stream *s) {
    if (!s || audio_dev.audio_disabled == 1 || s->data_fd < 0) return 0;
    ATA_LOG(4, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", s->data_fd);
    s->playing = 0;
    s->digit_mode = 0;
    bool any_playing = false;
    for (dsp_stream *other : audio_dev.slot)
        if (other && other->playing) any_playing = true;
    if (!any_playing) {
        audio_dev.pump_running = 0;
        stop_itimer();
    }
    uint32_t mode = PLAY_MODE_STOP;
    dev_ioctl(s->data_fd, VPDSP_PLAY_MODE, &mode);
    dev_close(s->data_fd);
    s->data_fd = -1;
    std::free(s->audio_data);
    s->audio_data = nullptr;
    s->audio_len = 0;
    return 0;
}

// Each tick sends up to four frames per playing line, 320 file bytes: one 40 ms tick of
// 8 kHz single-byte samples.
void dsp_play_audio(void *table) {
    auto *t = static_cast<audio_dev_table *>(table);
    for (dsp_stream *s : t->slot) {
        if (!s || !s->playing) continue;
        for (int f = 0; f < FRAMES_PER_TICK; ++f) {
            if (s->audio_pos + FRAME_BYTES < s->audio_len) {
                send_frame(s, s->audio_data + s->audio_pos, FRAME_BYTES);
                s->audio_pos += FRAME_BYTES;
                continue;
            }
            int left = s->audio_len - s->audio_pos;
            if (left < 0 || !s->audio_data) left = 0;
            send_frame(s, s->audio_data + (left ? s->audio_pos : 0), left);
            if (load_digit(s) != 0) {
                dsp_stop_music(s);
                s->playing = 0;  // also when playback is disabled and stopping does nothing
                break;
            }
            s->audio_pos = 0;
            if (s->repeat == 0) {
                s->playing = 0;
                break;
            }
        }
    }
}

void audio_re_register_itimer() {
    audio_dev.pump_running = 0;
    audio_dev.audio_disabled = 0;
    register_itimer(&audio_dev, dsp_play_audio);
}

void disable_audio_itimer() {
    audio_dev.audio_disabled = 1;
}
