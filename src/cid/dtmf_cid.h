// DTMF caller ID as the exchange keys it before the first ring: a start code ("A", or "D"),
// the number, and the end code "C"; or "B", two digits and "C" for a number the exchange
// does not give ("00" withheld, "10" unavailable).
#pragma once

#include "cid/cid_receive.h"

// Fills info (zeroed first) from the keys heard on hook: the number without its start and end
// codes, or the reason of a "B" code. Returns 1 when it holds a number or a reason, else 0.
int dtmf_cid_parse(const char *keys, cid_info *info);
