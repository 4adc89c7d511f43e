// The console's show: the table of every line, as the board, the store and the agent see it.
#include "console_show.h"

#include <algorithm>
#include <cinttypes>
#include <map>

#include "console_words.h"
#include "platform/vpdsp.h"

namespace sim {

using namespace cmdline;  // the words of a command line

namespace {

// s left-aligned in width columns, at least one blank after it: too long, it ends in "~".
std::string pad(std::string s, std::size_t width) {
    if (s.size() >= width) s = s.substr(0, width - 2) + "~";
    s.resize(width, ' ');
    return s;
}

// An LED blinks when its level changed at least twice in this window. It spans three of the
// slow blink's 1000 ms half-periods, so timer jitter never makes a slow LED look steady.
constexpr int64_t BLINK_WINDOW_MS = 3000;
// A median half-period below this is the fast (100 ms) blink, above it the slow (1000 ms) one.
constexpr int64_t FAST_BLINK_MS = 400;

// changes: times of the LED's level changes, oldest first.
std::string led_text(int level, const std::vector<int64_t> &changes, int64_t now) {
    // Gaps that end at a change inside the window; the first reaches back before it.
    std::vector<int64_t> gaps;
    int recent = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        if (changes[i] < now - BLINK_WINDOW_MS) continue;
        ++recent;
        if (i > 0) gaps.push_back(changes[i] - changes[i - 1]);
    }
    if (recent < 2) return level < 0 ? "-" : level == 0 ? "lit" : "dark";
    // The median: a resynchronisation's one long dark phase does not decide.
    auto mid = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
    std::nth_element(gaps.begin(), mid, gaps.end());
    return *mid < FAST_BLINK_MS ? "blink fast" : "blink slow";
}

std::string loop_text(const line_status &s) {
    if (!s.plugged) return "unplugged";
    std::string t = !s.loop.current ? "none" : s.loop.reversed ? "reversed" : "current";
    return t + fmt(" n%d p%d", s.loop.n, s.loop.p);
}

}  // namespace

std::span<const console::command> show_commands() {
    static constexpr console::command part[] = {
        {"show", "",
         "table of every line: hook, login status, loop, LEDs, call, rings, tone, digits, agent "
         "words, daemon",
         &console::cmd_show},
    };
    return part;
}

console::result console::cmd_show(const words_t &w) {
    if (w.size() > 1) return bad("show takes no arguments");
    print(show());
    return result::ok;
}

std::string console::cfg(const std::string &key) {
    std::lock_guard<std::mutex> lk(cfg_mu_);
    const char *v = cfg_.get(key.c_str());
    return v ? v : "-";
}

std::string console::show() {
    int64_t now = board_.now();
    // Level changes of each GPIO driven through "/dev/gpio", from the writes that took effect.
    std::map<uint32_t, std::vector<int64_t>> changes;
    {
        std::map<uint32_t, int> level;
        for (const auto &r : board_.requests(GPIO_LINE, GPIO_REQ_WRITE)) {
            if (r.arg.size() < 5 || r.result != 0) continue;
            uint32_t gpio = r.word();
            int lv = r.arg[4];
            auto it = level.find(gpio);
            if (it != level.end() && it->second != lv) changes[gpio].push_back(r.time_ms);
            level[gpio] = lv;
        }
    }
    std::map<int, std::string> last_in, last_out;
    if (agent_) {
        for (const auto &l : agent_->history(true))
            (l.from_daemon ? last_in : last_out)[l.line] = shown_text(l);
    }

    std::string s = fmt("daemon %s   board %.1f s   agent %s   WD_TIMER %s   root %s\n",
                        daemon_.state().c_str(), now / 1000.0, agent_ ? "simulated" : "left out",
                        cfg("WD_TIMER").c_str(), root_.c_str());
    // Widths keep a row within about 120 columns; the agent's last word takes the rest.
    auto row = [](const std::vector<std::string> &cells) {
        static constexpr std::size_t widths[] = {5, 5, 7, 15, 11, 11, 11, 6, 11, 12, 12};
        std::string r;
        for (std::size_t i = 0; i < cells.size(); ++i)
            r += i < std::size(widths) ? pad(cells[i], widths[i]) : cells[i];
        return r + "\n";
    };
    s += row({"line", "hook", "status", "loop", "led", "p-led", "call", "rings", "tone", "dialled",
              "ata->agent", "agent->ata"});
    for (int line = 0; line < NUM_LINES; ++line) {
        if (line >= lines_) continue;
        line_status st = board_.status(line);
        wiring wi = board_.get_wiring(line);
        std::string call = call_state_name(st.call);
        if (st.ringing) call += "*";
        std::string tone = st.last_tone ? fmt("%#" PRIx32, *st.last_tone) : "-";
        std::string in = "-", out = "-";
        if (agent_) {
            if (last_in.count(line)) in = last_in[line];
            if (last_out.count(line)) out = last_out[line];
            if (!agent_->attached(line)) in = "(away) " + in;
        }
        s += row({std::to_string(line), st.off_hook ? "OFF" : "on", cfg(fmt("STATUS_LINE%d", line)),
                  loop_text(st), led_text(st.led, changes[wi.led], now),
                  led_text(st.p_led, changes[wi.p_led], now), call,
                  std::to_string(board_.records_sent(line, DSP_EV_RING)), tone,
                  st.dialled.empty() ? "-" : st.dialled, in, out});
    }
    s += "hook OFF = seized; status = STATUS_LINE key; call * = ringing now; rings = ring records "
         "sent; LED blink fast/slow\n";
    return s;
}

}  // namespace sim
