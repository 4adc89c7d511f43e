// Request codes of the voice DSP driver: write requests of type 'V' with the argument size.
#pragma once

#include <cstdint>

constexpr unsigned long VPDSP_GEN_TONE = 0x40045601;
constexpr unsigned long VPDSP_GEN_DTMF = 0x40045603;
constexpr unsigned long VPDSP_MUTE = 0x40045607;
constexpr unsigned long VPDSP_PLAY_MODE = 0x40045609;  // data device
constexpr unsigned long VPDSP_SET_GAIN = 0x4004560a;
constexpr unsigned long VPDSP_SET_EC = 0x4004560c;
constexpr unsigned long VPDSP_DTMF_DETECT = 0x4004560f;
constexpr unsigned long VPDSP_RING_INPUT = 0x40045610;
constexpr unsigned long VPDSP_TONE_DETECT = 0x40045615;
constexpr unsigned long VPDSP_TONE_DETECTOR = 0x40285616;
constexpr unsigned long VPDSP_TONE_DESC = 0x401c5621;
constexpr unsigned long VPDSP_INPUT_CTRL = 0x4004563d;
// Six setting bytes: on/off and the receiver's settings in bytes 0-4, the modulation in byte 5
// (0 Bell 202, 1 V.23).
constexpr unsigned long VPDSP_CID_RX = 0x4004563e;
constexpr unsigned long VPDSP_GPIO_WRITE = 0x40045647;
constexpr unsigned long VPDSP_GPIO_CONFIG2 = 0x40045648;
constexpr unsigned long VPDSP_GPIO_READ = 0x40045652;
constexpr unsigned long VPDSP_GPIO_CONFIG = 0x40045653;

// Event record types, byte 0 of a control-device record.
constexpr uint8_t DSP_EV_TONE = 0xE2;
constexpr uint8_t DSP_EV_DTMF_DONE = 0xE6;
constexpr uint8_t DSP_EV_CID = 0xE8;
constexpr uint8_t DSP_EV_KEY = 0xEA;
constexpr uint8_t DSP_EV_RING = 0xEF;
// An alert on the on-hook line that announces caller ID before the first ring: byte 6 the
// kind, bytes 4-5 the DSP time stamp. docs/caller-id.md describes what a DSP sends.
constexpr uint8_t DSP_EV_LINE_ALERT = 0xE4;
constexpr uint8_t LINE_ALERT_REVERSAL = 1;  // the line's polarity reversed while on hook
constexpr uint8_t LINE_ALERT_DTAS = 2;      // the dual-tone alert signal, 2130 + 2750 Hz
constexpr int DSP_EVENT_SIZE = 128;
// Byte offsets in an event record; bytes 1-3 are not read. 16-bit fields are little-endian.
constexpr int DSP_REC_TYPE = 0;        // one of DSP_EV_*
constexpr int DSP_REC_TS = 4;          // the DSP's 16-bit time stamp
constexpr int DSP_REC_KEY = 6;         // DSP_EV_KEY: the key code
constexpr int DSP_REC_ALERT = 6;       // DSP_EV_LINE_ALERT: LINE_ALERT_*
constexpr int DSP_REC_TONE = 6;        // DSP_EV_TONE: four 16-bit sample words
constexpr int DSP_REC_CID_LEN = 6;     // DSP_EV_CID: the number of data bytes
constexpr int DSP_REC_CID_STATUS = 7;  // DSP_EV_CID: the piece status
constexpr int DSP_REC_CID_DATA = 8;    // DSP_EV_CID: the data bytes
constexpr int DSP_REC_RING = 8;        // DSP_EV_RING: the ring state

// VPDSP_PLAY_MODE arguments.
constexpr uint32_t PLAY_MODE_START = 0x10050;
constexpr uint32_t PLAY_MODE_STOP = 0xff0000;

// "/dev/gpio" requests (8-byte argument: 32-bit GPIO number, level byte, 3 reserved).
constexpr unsigned long GPIO_REQ_READ = 0;
constexpr unsigned long GPIO_REQ_WRITE = 1;

// One write of the data device, and the frame types in its first two bytes (little-endian).
constexpr int AUDIO_FRAME_SIZE = 128;
constexpr uint16_t AUDIO_FRAME_TYPE = 1;
constexpr uint16_t CID_FRAME_TYPE = 0x00fe;  // caller-ID bits for the DSP's FSK modulator
constexpr int CID_FRAME_MAX_BITS = 36;       // 30 ms at 1200 baud
constexpr int CID_FRAME_TS_STEP = 240;       // 8 kHz samples per full caller-ID frame

// VPDSP_TONE_DESC: a 28-byte descriptor; VPDSP_GEN_TONE plays descriptor n with code
// TONE_DESC_PLAY | n.
constexpr int TONE_DESC_SIZE = 28;
constexpr uint32_t TONE_DESC_PLAY = 0x80000000;

// Key code a caller-ID telephone sends to acknowledge the call-waiting alert (TE-ACK).
constexpr uint8_t KEY_TE_ACK = 14;
