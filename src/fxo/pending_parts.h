// Not built yet: the dial plans come from their own piece; these declarations stand in until
// it lands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/framework.h"

struct fxo_channel;

int use_load_digit_map();
void get_digit_map(char *out, const char *plan);
void get_voip_dial_plan(int line, char *out);
void get_pstn_dial_plan(int line, char *out);
int dial_plan_matching(char *number, char *plan, char *chosen_rule);
int match_dial_rule(fxo_channel *ch, char *digits);
int handle_star_cmd(fxo_channel *ch, char *digits);
int dial_key_step(fxo_channel *ch, char *digits, std::size_t cap, char key);
