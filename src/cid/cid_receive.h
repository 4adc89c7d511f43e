// Caller ID received from the PSTN line: the receiver switch, piece assembly, SDMF and MDMF
// parsing. Each line has its own receive buffer and timers, so two lines that get caller ID
// at the same moment never mix their pieces.
#pragma once

#include <cstdint>

#include "platform/framework.h"

constexpr int CID_MAX_LINES = 8;
// Data bytes a caller-ID record can carry: the record is 128 bytes, data from byte 8 on.
constexpr int CID_PIECE_MAX = 120;
constexpr int CID_RESET_DELAY_MS = 100;
constexpr int CID_CLEAN_DELAY_MS = 1000;

// The parsed caller ID that "CIDReceived" carries, each text NUL-terminated. The texts hold
// printable characters only: every byte from the line outside 0x20-0x7e is stored as '?'.
struct cid_info {
    char date_time[32];  // SDMF: the 8 date-and-time bytes; MDMF: parameter 0x01
    char name[64];       // MDMF: parameter 0x07; empty for SDMF
    char number[64];     // SDMF: the bytes after the date; MDMF: parameter 0x02
    // Reasons for absence (MDMF and ETSI parameters 0x04 and 0x08, DTMF "B" codes): 'P'
    // private (withheld), 'O' unavailable; 0 when none was sent.
    char number_reason;
    char name_reason;
};

constexpr char CID_REASON_PRIVATE = 'P';
constexpr char CID_REASON_UNAVAILABLE = 'O';
// What the agent gets in "RPID" for a number withheld or unavailable: never a number.
constexpr const char CID_PRIVATE_TOKEN[] = "private";
constexpr const char CID_UNAVAILABLE_TOKEN[] = "unavailable";

// Modulations of the DSP's caller-ID receiver, byte 5 of the VPDSP_CID_RX settings.
constexpr uint8_t CID_MOD_BELL202 = 0;
constexpr uint8_t CID_MOD_V23 = 1;

// One line's receiver: the message being received from its type byte on, and the timers of
// the clean-up and of the reset after a message.
struct cid_receiver {
    uint8_t cid_string[256];
    int32_t cid_string_len;
    fw_timer *cid_clean_timer;  // made on the line's first caller-ID record
    fw_timer *reset_timer;      // the second half of the reset, 100 ms after the first
    int32_t reset_fd;           // the descriptor that reset belongs to
    int32_t line;
    uint8_t modulation;  // CID_MOD_BELL202 or CID_MOD_V23, sent with every setting
};

extern cid_receiver cid_receivers[CID_MAX_LINES];

// Sets the line's caller-ID receiver with the bytes a, b - 1, c, d, e (each taken as 8 bits)
// and the line's modulation as the sixth byte, and empties that line's receive buffer; a reset
// still waiting for its second half is superseded. Returns the driver's result: negative with errno
// on failure.
int vpRcvCidEnable(int line, int fd, int a, int b, int c, int d, int e);
// One caller-ID record of the line: 1 when a message was parsed into info, -1 when the final
// piece gave no valid message, 0 for a piece that is not the last.
int vpDspEventRcvCid(int line, int fd, int status, int length, const uint8_t *bytes,
                     cid_info *info);
int vpCidParse(uint8_t *message, int length, cid_info *info);
int sdmf_parser(uint8_t *message, int length, cid_info *info);
int mdmf_parser(uint8_t *message, int length, cid_info *info);
// After a last piece: the receiver off now, on again 100 ms later (a timer: nothing waits).
int process_last_pack(int line, int fd, int status);
// The modulation the line's receiver is set to from now on (its caller-ID standard).
void cid_set_modulation(int line, uint8_t modulation);
// What the agent is told of the caller: the number; else, for a number withheld or
// unavailable, CID_PRIVATE_TOKEN or CID_UNAVAILABLE_TOKEN; else "" (nothing was sent).
const char *cid_caller_number(const cid_info *info);
// The caller as the agent's "RPID" word carries it: cid_caller_number, and with with_name a
// name that was sent after it in double quotes (a '"' in it as '\''), cut to fit size with
// its NUL. Returns the length written.
constexpr int CID_CALLER_WORD_MAX = 120;  // "RPID " and the word fit the 128 the line sends
int cid_caller_word(const cid_info *info, bool with_name, char *out, int size);
// Forgets every line's buffer and timers (the timers of an earlier framework are gone); tests.
void cid_receivers_init();
// The line's control device closes: a pending reset and clean-up are dropped with the buffer.
void cid_receiver_close(int line);
