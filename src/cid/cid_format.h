// The caller-ID message's bytes as sender and receiver both know them: the message types and
// the parameter types of the multiple data message format.
#pragma once

#include <cstdint>

constexpr uint8_t CID_SDMF_TYPE = 0x04;
constexpr uint8_t CID_MDMF_TYPE = 0x80;
constexpr uint8_t CID_PARAM_DATE = 0x01;  // date and time, "MMDDhhmm"
constexpr uint8_t CID_PARAM_NUMBER = 0x02;
constexpr uint8_t CID_PARAM_NUMBER_ABSENT = 0x04;  // reason for absence of number: "O" or "P"
constexpr uint8_t CID_PARAM_NAME = 0x07;
constexpr uint8_t CID_PARAM_NAME_ABSENT = 0x08;  // reason for absence of name
