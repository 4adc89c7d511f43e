// Caller ID towards a telephone: the GR-30 MDMF message, its FSK bit stream (channel seizure,
// mark, message, trailing mark) and the caller-ID bit frames that the DSP modulates.
//
// Nothing in the daemon calls this (its lines are FXO lines that receive caller ID); the bench
// program ata-cidgen does. sendCidData blocks while the data device takes the frames.
#pragma once

#include <cstdint>

constexpr int CID_MSG_MAX = 100;  // message bytes, type to checksum

// Generator states (gen_state without bit 7).
constexpr uint8_t CID_SEIZURE = 1;   // 30 x 0x55
constexpr uint8_t CID_MARK = 2;      // 18 x 0xff (30 when the transmission starts here)
constexpr uint8_t CID_MESSAGE = 3;   // the message bytes
constexpr uint8_t CID_DONE = 4;      // nothing more
constexpr uint8_t CID_TRAILING = 5;  // 3 x 0xff
constexpr uint8_t CID_NOT_STARTED = 0x80;

struct cid_message {
    uint8_t msg_bytes[CID_MSG_MAX];  // 0x80, length, parameters, checksum
    uint8_t msg_size;                // bytes of msg_bytes in use, checksum included
    uint8_t cid_format;              // the caller's format value; only logged
    uint8_t gen_state;               // CID_* state; bit 7: freshly built, not started
    uint8_t seg_left;                // characters left in the segment
    uint8_t bit_index;               // 0 start slot, 1-8 data bits, 9 stop bit
    uint8_t out_byte;                // the character being sent, shifted right per data bit
    uint16_t frames_sent;
};

// Builds the message from the date and time ("MMDDHHMM"), number and name (null or empty:
// the parameter is left out) and sets up the bit stream: type 1 starts with the channel
// seizure, type 2 (type2 != 0, caller ID during a call) with 30 mark characters. 0, or -1 for
// a null record or a message over 100 bytes; every parameter, empty or not, must leave room for
// its type and length bytes. On -1 the record generates nothing.
int vpCidInit(cid_message *m, int format, int type2, const char *datetime, const char *number,
              const char *name);

// Produces the next bits (at most CID_FRAME_MAX_BITS) into out, which the caller zeroes first:
// a little-endian 16-bit count, then 16-bit little-endian words, first bit in bit 0 of the first
// word (8 bytes hold the most). Returns the count; 0 once the transmission is finished.
// Every character is 10 bits: the start slot (0, or 1 in the mark segments), 8 data bits least
// significant first, the stop bit 1.
int vpCidGenerate(cid_message *m, uint8_t *out);

// Builds the message and writes it to the data device as caller-ID bit frames of 128 bytes.
// Returns the last write's result (128), 0 when nothing was written, -1 when the message
// cannot be built (nothing written) or a write failed (the frames after it are not sent).
int sendCidData(int data_fd, int type2, int format, const char *datetime, const char *number,
                const char *name);
