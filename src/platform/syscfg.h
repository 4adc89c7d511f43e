// The configuration store's keys as the daemon reads and writes them, one at a time.
#pragma once

// Null for an absent key, "" for a present empty one. The text stays valid until the
// next getsyscfg call; callers that keep it copy it.
const char *getsyscfg(const char *key);
// A null value removes the key. Writes are atomic and locked against other writers.
int setsyscfg(const char *key, const char *value);
