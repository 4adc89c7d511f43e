// A line channel built by hand for the agent-link tests: zero-filled, its machine in a state
// that records every event the agent link can emit, optionally registered as line `id`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/state_machine.h"
#include "fxo/fxo_channel.h"

struct seen_event {
    std::string event;
    std::string data;  // empty when the data pointer was null
    bool null_data;
};

class agent_test_channel {
  public:
    explicit agent_test_channel(int id, bool registered = true);
    ~agent_test_channel();
    agent_test_channel(const agent_test_channel &) = delete;
    agent_test_channel &operator=(const agent_test_channel &) = delete;

    std::vector<std::string> names() const;  // event names in order

    fxo_channel *ch;
    std::vector<seen_event> events;
    // Runs after an event is recorded (a reply to the agent, say).
    std::function<void(agent_test_channel &, const char *event)> on_event;
};

// Every event of the agent link: the keyword table's, relayed keys, "UNPLUG" and "PLUG".
extern const state_entry agent_test_state[];
