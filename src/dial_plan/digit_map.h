// The shared digit map: "/tmp/digit_map" read once at start-up and converted to plan rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dial_plan/plan_text.h"

// The converted map, terminated; empty when none was loaded. Written only at start-up and
// never longer than LOADED_MAP_MAX characters.
extern char d_plan_b[DIGIT_MAP_SIZE];
// 1 once the file was read and converted; never reset.
extern int32_t digit_map_loaded;

// Reads the first 4096 bytes of "/tmp/digit_map" (under the root) into d_plan_b.
void load_digit_map();

// Converts the file's text line by line into rules appended to output (output_size bytes with
// its NUL); the input is cut in place. A line whose rules do not fit whole is left out and
// logged. Returns the number of characters written.
int parse_dial_plan(char *input, char *output, std::size_t output_size);

// 1 when "USE_LOADED_DIGIT_MAP" is exactly "1" now and a map was loaded; else 0.
int use_load_digit_map();

// Writes the loaded map followed directly by plan into dest (DIGIT_MAP_SIZE bytes).
void get_digit_map(char *dest, const char *plan);
