// Little-endian fields in byte buffers: the driver's records and request arguments, WAV
// headers. Byte by byte, so any alignment and any host order will do.
#pragma once

#include <cstdint>

inline uint16_t get_le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void put_le32(uint8_t *p, uint32_t v) {
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}
