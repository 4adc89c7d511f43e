// A finished number rewritten by the line's plan, as dial-out and PSTN dialling do it.
#pragma once

#include <cstddef>

struct fxo_channel;

// Towards VoIP: the line's VoIP plan (the loaded map in front while it is in use) rewrites
// number (number_size bytes) by chosen_rule alone when it is set, else by the whole plan;
// chosen_rule and rule_exact are cleared afterwards (the completing key already emptied
// prefix_rule and full_rule). Returns what dial_plan_matching did:
// 2 a star command, 0 a rule applied, -1 none.
int rewrite_voip_number(fxo_channel *ch, char *number, std::size_t number_size);

// Towards the PSTN (a number from "PDIAL", leading blanks already skipped): the rule members
// are cleared, the line's PSTN plan (the loaded map in front while it is in use) rewrites the
// number, and they are cleared again. Returns dial_plan_matching's result, which dialling
// does not need: the number is dialled as it now stands unless it is empty.
int rewrite_pstn_number(fxo_channel *ch, char *number, std::size_t number_size);
