// A state table that accepts every event the line's senses emit and records it, for tests that
// watch the events where they are emitted (an idle line's own table accepts none of them yet).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cid/cid_receive.h"
#include "platform/framework.h"

struct fxo_channel;

struct recorded_event {
    int line;
    std::string name;
    std::string key;  // the key character of a key event
    cid_info cid;     // a copy of "CIDReceived"'s data
    int64_t at_ms;    // framework clock
};

class event_recorder {
  public:
    event_recorder();
    ~event_recorder();
    // Loads the recording table into the channel's machine.
    void attach(fxo_channel *ch);
    std::vector<std::string> names(int line = -1) const;
    int count(const std::string &name, int line = -1) const;
    const recorded_event *last(const std::string &name, int line = -1) const;
    std::vector<recorded_event> events;
};
