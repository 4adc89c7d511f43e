// The daemon's busy-tone cadence analysis, written out independently so the board's tone
// reports can be checked against what the daemon will make of them: bit i of a report lands at
// history position i, position 0 being the newest sample.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace simtest {

class busy_oracle {
  public:
    bool feed(uint16_t word) {
        std::memmove(h_ + 16, h_, 384 * sizeof h_[0]);
        for (int i = 0; i < 16; ++i) h_[i] = (word >> i) & 1;
        int s[400];
        s[0] = h_[0];
        s[1] = h_[1];
        for (int k = 397; k < 400; ++k) s[k] = h_[k];
        for (int k = 2; k <= 396; ++k) s[k] = h_[k - 2] + h_[k - 1] + h_[k + 1] + h_[k + 2] >= 3;
        std::vector<int> trans;
        for (int p = 0; p < 399; ++p)
            if (s[p] != s[p + 1]) trans.push_back(p);
        std::vector<int> tones, gaps;
        for (std::size_t i = 0; i + 1 < trans.size(); ++i) {
            int len = trans[i + 1] - trans[i];
            if (len < 14 || len > 45) continue;
            (s[trans[i] + 1] ? tones : gaps).push_back(len);
        }
        if (tones.size() <= 3 || gaps.size() <= 3) return false;
        return streak(tones) > 3 && streak(gaps) > 3;
    }

  private:
    static int streak(const std::vector<int> &v) {
        int n = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            int a = v[i], b = i + 1 < v.size() ? v[i + 1] : 0;
            n = 8 * a > 100 * std::abs(a - b) ? n + 1 : 0;
            if (n > 3) break;
        }
        return n;
    }
    int h_[400] = {};
};

}  // namespace simtest
