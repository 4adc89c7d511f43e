// Caller ID received from the PSTN line: the receiver switch, the per-line receive buffers,
// piece assembly and the SDMF and MDMF parsers.
#include "cid/cid_receive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cid/cid_format.h"
#include "diag/diag_events.h"
#include "platform/device.h"
#include "platform/vpdsp.h"

// Expiry of a line's clean-up timer: drops a message whose last piece never came.
static void clean_cid_buf(void *receiver);

// Replaces every byte outside 0x20-0x7e of the NUL-terminated text with '?' (texts from the
// line go into the log and to the agent: a newline must not forge a record or split a word).
static void cid_printable(char *text);

cid_receiver cid_receivers[CID_MAX_LINES];

namespace {

// The device a record of a failed request names.
const char *device_of(int fd) {
    const char *path = dev_path(fd);
    return path ? path : "no device";
}

constexpr int SDMF_DATE_BYTES = 8;

cid_receiver *receiver_of(int line) {
    if (line < 0 || line >= CID_MAX_LINES) return nullptr;
    cid_receiver *rx = &cid_receivers[line];
    rx->line = line;
    return rx;
}

void empty(cid_receiver *rx) {
    std::memset(rx->cid_string, 0, sizeof rx->cid_string);
    rx->cid_string_len = 0;
}

// The receiver comes back on after a message, 100 ms after it was switched off.
void reset_done(void *receiver) {
    auto *rx = static_cast<cid_receiver *>(receiver);
    stop_timer(rx->reset_timer);
    int fd = rx->reset_fd;
    rx->reset_fd = -1;
    if (fd < 0) return;
    if (vpRcvCidEnable(rx->line, fd, 1, 1, 0, 13, 1) < 0)
        ATA_LOG(1, "SYS ERROR: %m (line %d, %s)", rx->line, device_of(fd));
}

// Both timers are made with the line's first caller-ID record and kept for its life.
void make_timers(cid_receiver *rx) {
    if (!rx->cid_clean_timer)
        rx->cid_clean_timer = create_timer(CID_CLEAN_DELAY_MS, rx, clean_cid_buf);
    if (!rx->reset_timer) {
        rx->reset_timer = create_timer(CID_RESET_DELAY_MS, rx, reset_done);
        rx->reset_fd = -1;
    }
}

// The GR-30 checksum makes the sum of every byte, itself included, 0 modulo 256.
bool checksum_ok(const uint8_t *message, int length) {
    unsigned sum = 0;
    for (int i = 0; i < length; ++i) sum += message[i];
    return (sum & 0xff) == 0;
}

// Copies at most the field's room less its NUL; bytes of the field beyond stay as they were.
// The text keeps only printable characters (a zero byte still ends it).
template <std::size_t N>
void copy_field(char (&field)[N], const uint8_t *from, int n) {
    std::size_t count = std::min<std::size_t>(std::size_t(n < 0 ? 0 : n), N - 1);
    std::memcpy(field, from, count);
    cid_printable(field);
}

// A reason parameter: its first byte, kept only when it is one the standards define.
char reason_of(const uint8_t *data, int n) {
    if (n < 1) return 0;
    char c = char(data[0]);
    return c == CID_REASON_PRIVATE || c == CID_REASON_UNAVAILABLE ? c : 0;
}

// The checks both formats share: the type, the length byte against the bytes received, and
// the checksum (a bad one is only logged). Zeroes the message when it is refused.
bool message_ok(uint8_t *message, int length, uint8_t type, const char *not_type) {
    if (length < 1 || message[0] != type) {
        ATA_LOG(4, "%s", not_type);
        std::memset(message, 0, std::size_t(std::clamp(length, 0, 256)));
        return false;
    }
    if (length < 3 || length != message[1] + 3) {
        ATA_LOG(4, "bad length\n");
        std::memset(message, 0, std::size_t(std::min(length, 256)));
        return false;
    }
    ATA_LOG(4, "strling len is %d\n", length);
    if (!checksum_ok(message, length)) ATA_LOG(4, " bad checksum \n");
    return true;
}

void log_parsed(const cid_info *info) {
    ATA_LOG(4, "num:%s name:%s data:%s", info->number, info->name, info->date_time);
}

}  // namespace

int vpRcvCidEnable(int line, int fd, int a, int b, int c, int d, int e) {
    if (cid_receiver *rx = receiver_of(line)) {
        empty(rx);
        // A newer setting supersedes the second half of a reset still waiting.
        if (rx->reset_timer) stop_timer(rx->reset_timer);
        rx->reset_fd = -1;
    }
    // Five setting bytes and the modulation (0, Bell 202, unless the line's standard is ETSI).
    uint8_t modulation = line >= 0 && line < CID_MAX_LINES ? cid_receivers[line].modulation : 0;
    uint8_t settings[6] = {uint8_t(a), uint8_t(b - 1), uint8_t(c),
                           uint8_t(d), uint8_t(e),     modulation};
    return dev_ioctl(fd, VPDSP_CID_RX, settings);
}

int vpDspEventRcvCid(int line, int fd, int status, int length, const uint8_t *bytes,
                     cid_info *info) {
    cid_receiver *rx = receiver_of(line);
    if (!rx || !info) return -1;
    make_timers(rx);
    if (status == 0 || status == 1) {
        // A length byte that says more than a record holds takes only the record's bytes.
        int n = std::clamp(length, 0, CID_PIECE_MAX);
        uint8_t swapped[2];
        const uint8_t *from = bytes;
        if (n == 2) {
            // The receiver hands a two-byte piece over as one word, its bytes exchanged.
            swapped[0] = bytes[1];
            swapped[1] = bytes[0];
            from = swapped;
        }
        int room = int(sizeof rx->cid_string) - rx->cid_string_len;
        int take = std::min(n, room);
        if (take > 0 && from) {
            std::memcpy(rx->cid_string + rx->cid_string_len, from, std::size_t(take));
            rx->cid_string_len += take;
        }
    }
    int result = 0;
    if (status != 0) {
        bool sum_ok =
            checksum_ok(rx->cid_string, rx->cid_string_len);  // before a refusal zeroes it
        result = vpCidParse(rx->cid_string, rx->cid_string_len, info);
        if (result < 0) diag_caller_id_refused(line, sum_ok ? "format" : "checksum");
        process_last_pack(line, fd, status);
    }
    start_timer(rx->cid_clean_timer, 1);
    return result;
}

int vpCidParse(uint8_t *message, int length, cid_info *info) {
    if (length < 1) return -1;
    ATA_LOG(4, "message type is %x", message[0]);
    if (message[0] == CID_SDMF_TYPE) return sdmf_parser(message, length, info);
    if (message[0] == CID_MDMF_TYPE) return mdmf_parser(message, length, info);
    return -1;
}

int sdmf_parser(uint8_t *message, int length, cid_info *info) {
    if (!message_ok(message, length, CID_SDMF_TYPE, "not SDMF\n")) return -1;
    // Too short for the date leaves no place where the number could start.
    if (message[1] < SDMF_DATE_BYTES) {
        ATA_LOG(4, "bad length\n");
        std::memset(message, 0, std::size_t(length));
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    copy_field(info->date_time, message + 2, SDMF_DATE_BYTES);
    copy_field(info->number, message + 2 + SDMF_DATE_BYTES, message[1] - SDMF_DATE_BYTES);
    log_parsed(info);
    return 1;
}

int mdmf_parser(uint8_t *message, int length, cid_info *info) {
    if (!message_ok(message, length, CID_MDMF_TYPE, "not MDMF\n")) return -1;
    std::memset(info, 0, sizeof *info);
    const int end = message[1] + 2;  // the checksum's offset: parameters end before it
    int off = 2;
    while (off < message[1] && off + 1 < end) {
        uint8_t type = message[off];
        // A parameter that runs past the message keeps only the bytes the message has.
        int n = std::min<int>(message[off + 1], end - (off + 2));
        const uint8_t *data = message + off + 2;
        if (type == CID_PARAM_DATE)
            copy_field(info->date_time, data, n);
        else if (type == CID_PARAM_NUMBER)
            copy_field(info->number, data, n);
        else if (type == CID_PARAM_NAME)
            copy_field(info->name, data, n);
        else
            ATA_LOG(4, "unknown \n");
        // The reasons are read, yet still logged as "unknown" like every parameter other than
        // date, number and name, as the log has always shown them.
        if (type == CID_PARAM_NUMBER_ABSENT) info->number_reason = reason_of(data, n);
        if (type == CID_PARAM_NAME_ABSENT) info->name_reason = reason_of(data, n);
        off += 2 + n;
    }
    log_parsed(info);
    return 1;
}

int process_last_pack(int line, int fd, int status) {
    if (status == 0) return 0;
    if (vpRcvCidEnable(line, fd, 1, 0, 0, 0, 0) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, %s)", line, device_of(fd));
        return -1;
    }
    cid_receiver *rx = receiver_of(line);
    if (!rx) return 0;
    make_timers(rx);
    rx->reset_fd = fd;
    start_timer(rx->reset_timer, 1);
    return 0;
}

static void clean_cid_buf(void *receiver) {
    auto *rx = static_cast<cid_receiver *>(receiver);
    stop_timer(rx->cid_clean_timer);
    empty(rx);
}

void cid_receiver_close(int line) {
    cid_receiver *rx = receiver_of(line);
    if (!rx) return;
    if (rx->reset_timer) stop_timer(rx->reset_timer);
    if (rx->cid_clean_timer) stop_timer(rx->cid_clean_timer);
    rx->reset_fd = -1;
    empty(rx);
}

void cid_set_modulation(int line, uint8_t modulation) {
    if (cid_receiver *rx = receiver_of(line)) rx->modulation = modulation;
}

const char *cid_caller_number(const cid_info *info) {
    if (!info) return "";
    if (info->number[0]) return info->number;
    if (info->number_reason == CID_REASON_PRIVATE) return CID_PRIVATE_TOKEN;
    if (info->number_reason == CID_REASON_UNAVAILABLE) return CID_UNAVAILABLE_TOKEN;
    return "";
}

int cid_caller_word(const cid_info *info, bool with_name, char *out, int size) {
    if (!out || size < 1) return 0;
    int n = std::snprintf(out, std::size_t(size), "%s", cid_caller_number(info));
    n = std::clamp(n, 0, size - 1);
    // Room for the blank, both quotes, at least one letter and the NUL.
    if (!with_name || !info || !info->name[0] || n + 5 > size) return n;
    out[n++] = ' ';
    out[n++] = '"';
    for (const char *c = info->name; *c && n + 2 < size; ++c) out[n++] = *c == '"' ? '\'' : *c;
    out[n++] = '"';
    out[n] = '\0';
    return n;
}

static void cid_printable(char *text) {
    for (; text && *text; ++text)
        if (uint8_t(*text) < 0x20 || uint8_t(*text) > 0x7e) *text = '?';
}

void cid_receivers_init() {
    std::memset(cid_receivers, 0, sizeof cid_receivers);
    for (auto &rx : cid_receivers) rx.reset_fd = -1;
}
