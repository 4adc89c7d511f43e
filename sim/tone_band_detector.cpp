// The call-progress tone detector of the simulated DSP: least-squares fits of the tones it
// knows to the part of each block that sounds, and how much of the energy the best one holds.
#include "tone_band_detector.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "utils/national_tones.h"

namespace sim {

namespace {

constexpr int N = TONE_BLOCK_SAMPLES;
constexpr int QUARTER = N / 4;
constexpr int MAX_BASIS = 6;
constexpr double FULL_SCALE_SINE_MS = 32767.0 * 32767.0 / 2;
constexpr double DBM0_OF_FULL_SCALE = 3.14;
// A quarter sounds when it holds at least this share of the loudest quarter's energy.
constexpr double QUARTER_SOUNDING = 0.25;
constexpr int MODULATED_CARRIERS_HZ[] = {400, 425};
constexpr double SIMPLER_IS_AS_GOOD = 0.98;

// Runs of sounding quarters the fits are made for: the whole block, or a tone that starts or
// ends inside it and fills at least half of it.
struct span {
    int first, last;  // quarters [first, last)
};
constexpr span SPANS[] = {{0, 4}, {0, 3}, {1, 4}, {0, 2}, {2, 4}};
constexpr int SPAN_COUNT = sizeof SPANS / sizeof SPANS[0];

enum class kind { single, dual, modulated };

struct model {
    kind k;
    int hz;                     // the first frequency
    int centre_hz;              // between the two of a dual tone
    int size;                   // basis functions
    std::vector<double> basis;  // size x N
    // The inverse Gram matrix of the basis over each span: the fitted energy of a signal
    // with correlations p is p' G^-1 p.
    double ginv[SPAN_COUNT][MAX_BASIS * MAX_BASIS];
};

bool invert(const double *g, int n, double *out) {
    double a[MAX_BASIS][2 * MAX_BASIS] = {};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a[i][j] = g[i * n + j];
        a[i][n + i] = 1;
    }
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        if (std::fabs(a[pivot][c]) < 1e-9) return false;
        std::swap(a[c], a[pivot]);
        double d = a[c][c];
        for (int j = 0; j < 2 * n; ++j) a[c][j] /= d;
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            double f = a[r][c];
            for (int j = 0; j < 2 * n; ++j) a[r][j] -= f * a[c][j];
        }
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) out[i * n + j] = a[i][n + j];
    return true;
}

void add_wave(model *m, double hz, double envelope_power) {
    for (int phase = 0; phase < 2; ++phase) {
        for (int n = 0; n < N; ++n) {
            double u = (n - (N - 1) / 2.0) / (N / 2.0);
            double w = 2 * M_PI * hz * n / LINE_RATE_HZ;
            m->basis.push_back((phase ? std::sin(w) : std::cos(w)) * std::pow(u, envelope_power));
        }
        ++m->size;
    }
}

model finish(model m) {
    for (int s = 0; s < SPAN_COUNT; ++s) {
        double g[MAX_BASIS * MAX_BASIS] = {};
        for (int i = 0; i < m.size; ++i)
            for (int j = 0; j < m.size; ++j)
                for (int n = SPANS[s].first * QUARTER; n < SPANS[s].last * QUARTER; ++n)
                    g[i * m.size + j] += m.basis[i * N + n] * m.basis[j * N + n];
        if (!invert(g, m.size, m.ginv[s])) std::fill(std::begin(m.ginv[s]), std::end(m.ginv[s]), 0);
    }
    return m;
}

std::vector<model> make_models() {
    std::vector<model> out;
    for (int hz = TONE_LOW_HZ; hz <= TONE_HIGH_HZ; hz += TONE_STEP_HZ) {
        model m{kind::single, hz, hz, 0, {}, {}};
        add_wave(&m, hz, 0);
        out.push_back(finish(std::move(m)));
    }
    // The dual tones of the national tone table.
    std::set<std::pair<int, int>> pairs;
    std::size_t count;
    const national_tones *t = national_tone_table(&count);
    for (std::size_t i = 0; i < count; ++i)
        for (const national_tone *nt : {&t[i].dial, &t[i].busy, &t[i].congestion, &t[i].ringback})
            if (nt->f2 > 0) pairs.insert({nt->f1, nt->f2});
    for (auto [f1, f2] : pairs) {
        model m{kind::dual, f1, (f1 + f2) / 2, 0, {}, {}};
        add_wave(&m, f1, 0);
        add_wave(&m, f2, 0);
        out.push_back(finish(std::move(m)));
    }
    // A modulated carrier is a tone whose envelope (and so its phase) changes smoothly across
    // the block: a quarter to a half period of 16-25 Hz fits a parabola.
    for (int hz : MODULATED_CARRIERS_HZ) {
        model m{kind::modulated, hz, hz, 0, {}, {}};
        for (int power = 0; power < 3; ++power) add_wave(&m, hz, power);
        out.push_back(finish(std::move(m)));
    }
    return out;
}

// Made once, on first use, whichever thread comes first.
const std::vector<model> &models() {
    static const std::vector<model> m = make_models();
    return m;
}

// The energy of the fit of m over span s; *power, when given, the mean power of its tones
// from their fitted amplitudes, which two tones beating against each other do not change.
double fitted_energy(const model &m, int s, const int16_t *x, double *power = nullptr) {
    double p[MAX_BASIS] = {};
    for (int i = 0; i < m.size; ++i) {
        const double *b = m.basis.data() + i * N;
        double acc = 0;
        for (int n = SPANS[s].first * QUARTER; n < SPANS[s].last * QUARTER; ++n) acc += b[n] * x[n];
        p[i] = acc;
    }
    double e = 0, c[MAX_BASIS] = {};
    for (int i = 0; i < m.size; ++i) {
        for (int j = 0; j < m.size; ++j) c[i] += m.ginv[s][i * m.size + j] * p[j];
        e += p[i] * c[i];
    }
    if (power) {
        // Pairs of basis functions are the cosine and sine of one tone (of one envelope term).
        *power = 0;
        for (int i = 0; i + 1 < m.size; i += 2) *power += (c[i] * c[i] + c[i + 1] * c[i + 1]) / 2;
    }
    return e;
}

}  // namespace

double dbm0(double mean_square) {
    if (mean_square <= 0) return -99;
    return std::max(-99.0, 10 * std::log10(mean_square / FULL_SCALE_SINE_MS) + DBM0_OF_FULL_SCALE);
}

tone_measure measure_tone_block(const int16_t *x) {
    tone_measure m;
    double quarter[4] = {}, total = 0;
    for (int q = 0; q < 4; ++q)
        for (int n = q * QUARTER; n < (q + 1) * QUARTER; ++n) quarter[q] += double(x[n]) * x[n];
    for (double e : quarter) total += e;
    double loudest = *std::max_element(quarter, quarter + 4);
    if (loudest <= 0) return m;
    m.rest_dbm0 = dbm0(total / N);

    // A single tone keeps its energy from quarter to quarter (two tones close together beat,
    // a modulated one swells); one at the end of the range searched is a tone beyond it.
    auto single_is_steady = [&](int s, int hz) {
        double weakest = loudest, strongest = 0;
        for (int q = SPANS[s].first; q < SPANS[s].last; ++q)
            weakest = std::min(weakest, quarter[q]), strongest = std::max(strongest, quarter[q]);
        return strongest <= TONE_QUARTER_RATIO * weakest && hz > TONE_LOW_HZ && hz < TONE_HIGH_HZ;
    };
    // The simplest kind of tone that fits nearly as well as any: a modulated carrier fits a
    // steady tone of its frequency too, but then the steady one is what it is.
    auto best_fit = [&](int s, double *energy) -> const model * {
        const model *best[3] = {};
        double most[3] = {};
        for (const model &md : models()) {
            if (md.k == kind::modulated && s != 0) continue;
            double e = fitted_energy(md, s, x);
            int k = int(md.k);
            if (e > most[k]) most[k] = e, best[k] = &md;
        }
        double top = std::max({most[0], most[1], most[2]});
        for (int k = 0; k < 3; ++k)
            if (best[k] && most[k] >= SIMPLER_IS_AS_GOOD * top &&
                (k != int(kind::single) || single_is_steady(s, best[k]->hz))) {
                *energy = most[k];
                return best[k];
            }
        *energy = 0;
        return nullptr;
    };
    // The whole block first; a tone that starts or ends inside it is fitted where it sounds.
    int s = 0;
    double e = 0, sounding = total;
    const model *best = best_fit(0, &e);
    if (!best || e < TONE_PURITY * total) {
        int first = -1, last = -1;
        for (int q = 0; q < 4; ++q)
            if (quarter[q] >= QUARTER_SOUNDING * loudest) {
                if (first < 0) first = q;
                if (last >= 0 && last != q) return m;  // sounding quarters must be one run
                last = q + 1;
            }
        s = 1;
        while (s < SPAN_COUNT && (SPANS[s].first != first || SPANS[s].last != last)) ++s;
        if (s == SPAN_COUNT) return m;  // under half of the block sounds, or all of it
        best = best_fit(s, &e);
        if (!best) return m;
        sounding = 0;
        for (int q = first; q < last; ++q) sounding += quarter[q];
    }
    double power = 0;
    fitted_energy(*best, s, x, &power);
    int len = (SPANS[s].last - SPANS[s].first) * QUARTER;
    m.model = int(best - models().data());
    m.tone_hz = best->hz;
    m.purity = std::min(1.0, e / sounding);
    // A modulated tone's level is its power over the block; the others', their amplitudes'.
    m.tone_dbm0 = dbm0(best->k == kind::modulated ? e / len : power);
    m.rest_dbm0 = dbm0(std::max(0.0, total - e) / N);
    bool steady = best->k != kind::single || single_is_steady(s, best->hz);
    m.present = m.purity >= TONE_PURITY && m.tone_dbm0 >= TONE_MIN_DBM0 && steady;
    return m;
}

std::vector<uint8_t> tone_band_samples(const std::vector<int16_t> &audio) {
    std::vector<uint8_t> out(audio.size() / N);
    const std::vector<model> &ms = models();
    // One sound may fit one kind of tone in one block and another in the next (a beating
    // pair or a modulated tone looks like a single tone between them): compare centres.
    auto same_tone = [&](int a, int b) {
        return a >= 0 && b >= 0 && std::abs(ms[a].centre_hz - ms[b].centre_hz) <= TONE_DRIFT_HZ;
    };
    int run_model = -1;  // the tone of the run, -1 outside one
    double run_level = 0;
    kind run_kind = kind::single;
    bool run_modulated = false;
    bool drifted = false;  // the run's tone went on but its level left the run's
    for (std::size_t i = 0; i < out.size(); ++i) {
        tone_measure m = measure_tone_block(audio.data() + i * N);
        if (!m.present) {
            run_model = -1;
            drifted = false;
            continue;
        }
        // Levels compare only between fits of the same kind, and a run that fitted a modulated
        // tone once is one: its level swells and falls.
        kind k = ms[std::size_t(m.model)].k;
        if (!same_tone(m.model, run_model)) {
            run_model = m.model;
            run_kind = k;
            run_level = m.tone_dbm0;
            run_modulated = k == kind::modulated;
            drifted = false;
        } else if (k == kind::modulated) {
            run_modulated = true;
        } else if (k == run_kind && !run_modulated &&
                   std::fabs(m.tone_dbm0 - run_level) > TONE_DRIFT_DB) {
            drifted = true;
        }
        out[i] = !drifted;
    }
    return out;
}

}  // namespace sim
