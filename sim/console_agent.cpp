// The console's agent commands: the simulated agent's words to the daemon, its sockets, and waits
// for the daemon's words.
#include "console_agent.h"

#include <algorithm>
#include <cstring>

#include "console_words.h"

namespace sim {

using namespace cmdline;  // the words of a command line

std::span<const console::command> agent_commands() {
    static constexpr console::command part[] = {
        {"agent", "LINE|all WORD...",
         "the agent sends the rest of the line, as typed, to the daemon (\"agent 1 rg\", "
         "\"agent all SVRD\", \"agent 0 PDIAL 5551234\")",
         &console::cmd_agent},
        {"attach", "LINE|all", "the agent's socket of the line comes back", &console::cmd_attach},
        {"detach", "LINE|all", "the agent's socket of the line goes away (the daemon's sends fail)",
         &console::cmd_detach},
        {"wait-agent", "LINE TEXT [SECONDS]",
         "wait (10 s) until the daemon sends TEXT to the agent on the line",
         &console::cmd_wait_agent},
    };
    return part;
}

console::result console::cmd_agent(const words_t &w) {
    if (!need_agent()) return result::error;
    if (w.size() < 3) return bad("agent needs a line (or all) and a word: agent 1 rg");
    // The word is sent as typed after the line, blanks kept ("PDIAL  0123").
    std::string word = text_from(2);
    std::vector<int> targets;
    if (w[1] == "all") {
        for (int l = 0; l < lines_; ++l) targets.push_back(l);
    } else {
        int line;
        if (!parse_line(w[1], &line)) return bad("agent: '" + w[1] + "' is not a line 0-7 or all");
        targets.push_back(line);
    }
    bool ok = true;
    for (int l : targets) {
        // A key the VoIP caller sends while the PSTN line is on hook has nothing to be relayed
        // to: it is a key of the line's password, and shown masked.
        bool secret = word.compare(0, 5, "DTMF ") == 0 && !board_.off_hook(l);
        int e = agent_->send(l, word, secret);
        if (e) {
            ok = false;
            print(fmt("error: line %d: the daemon's socket does not take it: %s", l,
                      std::strerror(e)));
        }
    }
    return ok ? result::ok : result::error;
}

console::result console::cmd_attach(const words_t &w) {
    if (!need_agent()) return result::error;
    std::vector<int> t;
    if (!targets_of(w, lines_, &t)) return result::error;
    for (int l : t) {
        std::string error;
        if (!agent_->attach(l, &error)) return bad(error);
    }
    return result::ok;
}

console::result console::cmd_detach(const words_t &w) {
    if (!need_agent()) return result::error;
    std::vector<int> t;
    if (!targets_of(w, lines_, &t)) return result::error;
    for (int l : t) agent_->detach(l);
    return result::ok;
}

console::result console::cmd_wait_agent(const words_t &w) {
    if (!need_agent()) return result::error;
    int line;
    if (!line_word_ok(w, &line)) return result::error;
    if (w.size() < 3 || !parse_line(w[1], &line)) return bad("wait-agent needs a line and a text");
    std::chrono::milliseconds timeout(10000);
    std::size_t end = w.size();
    if (w.size() >= 4 && parse_seconds(w.back(), &timeout)) --end;
    std::string text;
    for (std::size_t i = 2; i < end; ++i) text += (i > 2 ? " " : "") + w[i];
    // In slices, so that an interruption or the daemon's end cuts the wait short.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool ended = !daemon_.running();  // what it sent before its end still counts
        if (agent_->wait_for(line, text,
                             std::clamp(left, std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(100))) >= 0)
            return result::ok;
        if (interrupted()) return bad("wait-agent: interrupted");
        if (ended)
            return bad(fmt("line %d: the daemon did not send '%s': daemon %s", line, text.c_str(),
                           daemon_.state().c_str()));
        if (left.count() <= 0)
            return bad(fmt("line %d: the daemon did not send '%s' within %.1f s", line,
                           text.c_str(), timeout.count() / 1000.0));
    }
}

}  // namespace sim
