// What one key does to a number being dialled towards VoIP ("FXO DIAL STATE"), shared by the
// line's key handlers and ata-dialplan so that the two can never disagree.
#pragma once

#include <cstddef>

struct fxo_channel;

// Empties prefix_rule, full_rule and chosen_rule and clears rule_exact: matching starts afresh.
void clear_dial_rules(fxo_channel *ch);

// One key of the dialling, digits being the keys collected so far (a terminated text in a
// buffer of cap bytes, at most cap - 1 keys):
//   a digit is appended and the rules are tried (match_dial_rule): 1 when the number is
//     complete, else 0;
//   '*' is appended without trying the rules: 0;
//   '#' is appended and means dial now: 2.
// A key that does not fit is not stored and otherwise does what it would have done: the rules
// are tried on the keys held, and '#' still dials them.
int dial_key_step(fxo_channel *ch, char *digits, std::size_t cap, char key);
