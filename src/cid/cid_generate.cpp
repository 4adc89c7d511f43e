// Caller-ID generation: the MDMF message, the asynchronous bit stream and its frames.
#include "cid/cid_generate.h"

#include <cerrno>
#include <cstring>

#include "cid/cid_format.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

// The log names this service "cid", as the receiving side does.
#define CID_LOG(level, ...) __debug_log((level), __func__, "cid", __LINE__, __VA_ARGS__)

namespace {

constexpr uint8_t SEIZURE_CHAR = 0x55;
constexpr uint8_t MARK_CHAR = 0xff;
constexpr uint8_t SEIZURE_CHARS = 30;
constexpr uint8_t MARK_CHARS = 18;
constexpr uint8_t TYPE2_MARK_CHARS = 30;
constexpr uint8_t TRAILING_CHARS = 3;
constexpr int STOP_SLOT = 9;

const char *text_or_empty(const char *s) {
    return s ? s : "";
}

// Appends one parameter; an empty text adds nothing but still needs its 2 bytes of room.
// Only as many bytes as could fit are ever looked at, so an unterminated text is not overrun.
bool add_param(cid_message *m, uint8_t type, const char *text) {
    std::size_t len = text ? strnlen(text, CID_MSG_MAX) : 0;
    if (m->msg_size + 2 + len > std::size_t(CID_MSG_MAX)) return false;
    if (len == 0) return true;
    // The checksum byte stays last: parameters go in before it.
    uint8_t *p = m->msg_bytes + m->msg_size - 1;
    p[0] = type;
    p[1] = uint8_t(len);
    std::memcpy(p + 2, text, len);
    m->msg_size = uint8_t(m->msg_size + 2 + len);
    return true;
}

uint8_t start_slot(uint8_t state) {
    return state == CID_MARK || state == CID_TRAILING ? 1 : 0;
}

// After the stop bit of a segment's last character: the next segment, or the end.
void next_segment(cid_message *m) {
    switch (m->gen_state) {
        case CID_SEIZURE:
            m->gen_state = CID_MARK;
            m->seg_left = MARK_CHARS;
            m->out_byte = MARK_CHAR;
            break;
        case CID_MARK:
            m->gen_state = CID_MESSAGE;
            m->seg_left = m->msg_size;
            m->out_byte = m->msg_bytes[0];
            break;
        case CID_MESSAGE:
            m->gen_state = CID_TRAILING;
            m->seg_left = TRAILING_CHARS;
            m->out_byte = MARK_CHAR;
            break;
        default:
            m->gen_state = CID_DONE;
            break;
    }
}

// After a stop bit inside a segment: its next character.
void next_char(cid_message *m) {
    switch (m->gen_state) {
        case CID_SEIZURE:
            m->out_byte = SEIZURE_CHAR;
            break;
        case CID_MARK:
        case CID_TRAILING:
            m->out_byte = MARK_CHAR;
            break;
        case CID_MESSAGE:
            m->out_byte = m->msg_bytes[m->msg_size - m->seg_left];
            break;
        default:
            m->gen_state = CID_DONE;
            break;
    }
}

// One bit: the stop bit, the start slot or a data bit, whichever the character is at.
int next_bit(cid_message *m) {
    if (m->bit_index == STOP_SLOT) {
        m->bit_index = 0;
        if (--m->seg_left == 0)
            next_segment(m);
        else
            next_char(m);
        return 1;
    }
    if (m->bit_index == 0) {
        m->bit_index = 1;
        return start_slot(m->gen_state);
    }
    int bit = m->out_byte & 1;
    m->out_byte = uint8_t(m->out_byte >> 1);
    ++m->bit_index;
    return bit;
}

}  // namespace

int vpCidInit(cid_message *m, int format, int type2, const char *datetime, const char *number,
              const char *name) {
    if (!m) return -1;
    m->frames_sent = 0;
    m->cid_format = uint8_t(format);
    CID_LOG(4, "FSK format: %d", format);
    // Until the message is built, a record that failed generates nothing.
    m->gen_state = CID_DONE;
    std::memset(m->msg_bytes, 0, sizeof m->msg_bytes);
    m->msg_bytes[0] = CID_MDMF_TYPE;
    m->msg_size = 3;
    if (!add_param(m, CID_PARAM_DATE, datetime) || !add_param(m, CID_PARAM_NUMBER, number) ||
        !add_param(m, CID_PARAM_NAME, name))
        return -1;
    m->msg_bytes[1] = uint8_t(m->msg_size - 3);
    unsigned sum = 0;
    for (int i = 0; i < m->msg_size - 1; ++i) sum += m->msg_bytes[i];
    m->msg_bytes[m->msg_size - 1] = uint8_t(0x100 - (sum & 0xff));
    m->gen_state = uint8_t(CID_NOT_STARTED | (type2 ? CID_MARK : CID_SEIZURE));
    m->seg_left = type2 ? TYPE2_MARK_CHARS : SEIZURE_CHARS;
    m->bit_index = 0;
    m->out_byte = type2 ? MARK_CHAR : SEIZURE_CHAR;
    return 0;
}

int vpCidGenerate(cid_message *m, uint8_t *out) {
    if (!m || !out) return 0;
    // A freshly built record starts here if its caller did not start it.
    m->gen_state &= uint8_t(~CID_NOT_STARTED);
    if (m->gen_state == CID_DONE) return 0;
    int n = 0;
    while (n < CID_FRAME_MAX_BITS) {
        if (next_bit(m)) out[2 + n / 8] = uint8_t(out[2 + n / 8] | 1u << (n % 8));
        ++n;
        if (m->gen_state == CID_DONE) break;
    }
    put_le16(out, uint16_t(n));
    return n;
}

int sendCidData(int data_fd, int type2, int format, const char *datetime, const char *number,
                const char *name) {
    cid_message m{};
    CID_LOG(4, "generating CID: %s %s %s", text_or_empty(datetime), text_or_empty(number),
            text_or_empty(name));
    if (vpCidInit(&m, format, type2, datetime, number, name) != 0) return -1;
    m.gen_state &= uint8_t(~CID_NOT_STARTED);
    uint8_t frame[AUDIO_FRAME_SIZE] = {};
    int result = 0;
    for (;;) {
        int bits = vpCidGenerate(&m, frame + 6);
        if (bits == 0) break;
        put_le16(frame, CID_FRAME_TYPE);
        frame[2] = uint8_t(1 + (bits + 15) / 16);
        frame[3] = uint8_t(m.frames_sent);
        put_le16(frame + 4, uint16_t(CID_FRAME_TS_STEP * frame[3]));
        ++m.frames_sent;
        ssize_t w = dev_write(data_fd, frame, sizeof frame);
        // A transmission with a hole is no caller ID: stop rather than report success later.
        if (w != ssize_t(sizeof frame)) {
            if (w >= 0) errno = EIO;
            return -1;
        }
        result = int(w);
        std::memset(frame + 6, 0, AUDIO_FRAME_SIZE - 8);
    }
    return result;
}
