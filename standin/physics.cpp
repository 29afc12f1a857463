// The detector model: sources, charge sharing, thresholds, ToT calibration,
// time-walk and noisy pixels, as the device's present settings make them.
#include "physics.hpp"

#include "physics_control.h"

#include <cmath>
#include <map>

namespace phys {
namespace {

constexpr double kRefThreshold = 5.0;  // keV: the default THL, where `rate` holds
constexpr double kDispersion = 0.35;   // keV, per-pixel threshold spread
constexpr double kTotA = 1.7, kTotB = 25, kTotC = 40, kTotT = 1.5;  // ToT = a E + b - c / (E - t)
constexpr int kDefaultIkrum = 15;
constexpr double kAlphaKev = 5500;

enum Source { Xray, Mip, Alpha, Flood, SourceCount };
const char* const kSourceNames[SourceCount] = {"xray", "mip", "alpha", "flood"};

struct Model {
    std::array<double, SourceCount> weights{1, 0, 0, 0};
    uint32_t noisy = 8;
    double noise_hz = 20;  // each noisy pixel at 20 C; doubles every 5 C
};
std::mutex model_mutex;
Model& model() { return sim::forever<Model>(); }
Model model_now() {
    std::lock_guard<std::mutex> lock(model_mutex);
    return model();
}

thread_local std::string t_control_error;

struct Rng {  // splitmix64
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    double uniform() { return (double)(next() >> 11) * 0x1p-53; }
    uint32_t below(uint64_t n) { return (uint32_t)((next() >> 32) * n >> 32); }
    double exponential(double mean) { return -mean * std::log1p(-uniform()); }
    // Near enough to normal for pixel spreads, and cheap: four uniforms.
    double spread() {
        uint64_t a = next(), b = next();
        double sum = (double)(a & 0xFFFFFFFF) + (double)(a >> 32) + (double)(b & 0xFFFFFFFF) + (double)(b >> 32);
        return (sum * 0x1p-32 - 2) * 1.7320508075688772;
    }
};

// What the seed fixes for each pixel: threshold offset and ToT gain, and
// the order in which pixels turn noisy.
struct Pixels {
    std::vector<float> offset, gain, pedestal;
    std::vector<uint32_t> noisy;
};
std::shared_ptr<const Pixels> pixels(uint64_t seed) {
    static std::mutex m;
    static std::map<uint64_t, std::shared_ptr<const Pixels>>* cache = new std::map<uint64_t, std::shared_ptr<const Pixels>>();
    std::lock_guard<std::mutex> lock(m);
    if (auto it = cache->find(seed); it != cache->end()) return it->second;
    if (cache->size() >= 4) cache->clear();  // a few seeds at a time are enough
    auto made = std::make_shared<Pixels>();
    Rng r{seed ^ 0x5eed5eed5eedull};
    made->offset.resize(kPixels), made->gain.resize(kPixels), made->pedestal.resize(kPixels);
    for (uint32_t a = 0; a < kPixels; ++a) {
        made->offset[a] = (float)(kDispersion * r.spread());
        made->gain[a] = (float)(kTotA * (1 + 0.04 * r.spread()));
        made->pedestal[a] = (float)(kTotB + 2 * r.spread());
    }
    for (int i = 0; i < 64; ++i) made->noisy.push_back(r.below(kPixels));
    (*cache)[seed] = made;
    return made;
}

// Normal distribution function on a table: charge sharing needs many.
struct Phi {
    static constexpr int kN = 4096;
    static constexpr double kLo = -8, kHi = 8;
    float v[kN + 1];
    Phi() {
        for (int i = 0; i <= kN; ++i) v[i] = (float)(0.5 * std::erfc(-(kLo + (kHi - kLo) * i / kN) / std::sqrt(2.0)));
    }
    double operator()(double z) const {
        double f = (z - kLo) / (kHi - kLo) * kN;
        if (f <= 0) return 0;
        if (f >= kN) return 1;
        int i = (int)f;
        return v[i] + (v[i + 1] - v[i]) * (f - i);
    }
};
const Phi& phi() {
    static const Phi* p = new Phi();
    return *p;
}

struct Deposit {
    uint32_t address;
    double kev;
};

// A photon converting at a random spot: its charge spreads over the 3x3
// pixels around it with a cloud of `sigma` pixels.
void photon(Rng& r, double kev, double sigma, std::vector<Deposit>& out) {
    uint32_t x = r.below(kSide), y = r.below(kSide);
    double u = r.uniform(), v = r.uniform(), fx[3], fy[3];
    const Phi& p = phi();
    auto split = [&](double w, double* f) {
        double lo = p(-w / sigma), hi = p((1 - w) / sigma);
        f[0] = lo, f[1] = hi - lo, f[2] = 1 - hi;
    };
    split(u, fx), split(v, fy);
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
            double e = kev * fx[dx] * fy[dy];
            int px = (int)x + dx - 1, py = (int)y + dy - 1;
            if (e < 0.3 || px < 0 || py < 0 || px >= (int)kSide || py >= (int)kSide) continue;
            out.push_back({(uint32_t)py * kSide + (uint32_t)px, e});
        }
}

double xray_energy(Rng& r) {
    double u = r.uniform();
    return u < 0.3 ? 8.05 : u < 0.55 ? 17.5 : u < 0.85 ? 59.5 : 3 + 77 * r.uniform();
}

// A minimum-ionising particle: a straight track of 3 to 24 pixels.
void track(Rng& r, std::vector<Deposit>& out) {
    int len = 3 + (int)r.below(22);
    double angle = 6.283185307179586 * r.uniform(), dx = std::cos(angle), dy = std::sin(angle);
    int x0 = len + (int)r.below(kSide - 2 * len), y0 = len + (int)r.below(kSide - 2 * len);
    bool along_x = std::fabs(dx) >= std::fabs(dy);
    double slope = along_x ? dy / std::fabs(dx) : dx / std::fabs(dy);
    int step = along_x ? (dx < 0 ? -1 : 1) : (dy < 0 ? -1 : 1);
    for (int i = 0; i < len; ++i) {
        int px = along_x ? x0 + i * step : x0 + (int)std::lround(i * slope);
        int py = along_x ? y0 + (int)std::lround(i * slope) : y0 + i * step;
        out.push_back({(uint32_t)py * kSide + (uint32_t)px, 14 + r.exponential(5)});
    }
}

// An alpha-like blob of 30 to 80 pixels, its core far beyond ToT saturation.
void blob(Rng& r, std::vector<Deposit>& out) {
    int n = 30 + (int)r.below(51);
    double radius = std::sqrt(n / 3.141592653589793), sigma = radius / 2.8;
    double peak = kAlphaKev / (6.283185307179586 * sigma * sigma);
    double cx = radius + 1 + r.uniform() * (kSide - 2 * radius - 2), cy = radius + 1 + r.uniform() * (kSide - 2 * radius - 2);
    for (int py = (int)(cy - radius); py <= (int)(cy + radius); ++py)
        for (int px = (int)(cx - radius); px <= (int)(cx + radius); ++px) {
            double ddx = px + 0.5 - cx, ddy = py + 0.5 - cy, d2 = ddx * ddx + ddy * ddy;
            if (d2 > radius * radius || px < 0 || py < 0 || px >= (int)kSide || py >= (int)kSide) continue;
            out.push_back({(uint32_t)py * kSide + (uint32_t)px, peak * std::exp(-d2 / (2 * sigma * sigma))});
        }
}

uint32_t chip_of(uint32_t address) {
    uint32_t x = address % kSide, y = address / kSide;
    return y / kChip * 2 + x / kChip;
}

}  // namespace

Inputs read_inputs(kelo_ctx_t* ctx) {
    Inputs in;
    in.chips = sim::chip_states(ctx);
    in.mask = sim::pixel_mask(ctx, &in.mask_w, &in.mask_h);
    if (in.mask.size() < in.mask_w * in.mask_h) in.mask_w = in.mask_h = 0;
    float bias = sim::bias_volts(ctx, "bias-0"), t = sim::cooling_celsius(ctx, "cooling-0");
    if (!std::isnan(bias)) in.bias = bias;
    if (!std::isnan(t)) in.temperature = t;
    return in;
}

std::string refusal(kelo_ctx_t* ctx) {
    for (auto& b : sim::board_ids())
        if (!sim::board_powered(ctx, b)) return "board '" + b + "' is powered off: the chips cannot be read out";
    return {};
}

std::shared_ptr<const Pool> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, size_t want, size_t tail, double rate, bool by_toa) {
    Model m = model_now();
    auto px = pixels(pixel_seed);
    Rng r{run_seed * 0x2545F4914F6CDD1Dull + 0x1234567};

    // Thresholds of every pixel: where a deposit becomes a hit now, and
    // where it would at the default settings.
    bool collects = in.bias >= 0.5f;
    std::vector<float> thr(kPixels);
    std::array<double, 4> tot_scale;
    for (uint32_t c = 0; c < 4; ++c) {
        sim::ChipState cs = c < in.chips.size() ? in.chips[c] : sim::ChipState{};
        tot_scale[c] = (double)kDefaultIkrum / std::max(cs.ikrum, 1);
    }
    auto chip_state = [&](uint32_t c) { return c < in.chips.size() ? in.chips[c] : sim::ChipState{}; };
    for (uint32_t a = 0; a < kPixels; ++a) {
        uint32_t x = a % kSide, y = a / kSide;
        sim::ChipState cs = chip_state(chip_of(a));
        bool masked = x < in.mask_w && y < in.mask_h && in.mask[x * in.mask_h + y];
        thr[a] = masked ? INFINITY : cs.thl_kev + px->offset[a];
    }
    bool live[4];
    for (uint32_t c = 0; c < 4; ++c) live[c] = collects && !chip_state(c).negative;
    double sigma = std::min(1.5, 0.15 * std::sqrt(50.0 / std::max((double)in.bias, 0.5)));

    double total = 0;
    for (double w : m.weights) total += w;
    std::vector<Hit> kept;
    std::vector<double> when;  // event times of the kept hits, in mean event gaps
    kept.reserve(want), when.reserve(want);
    std::vector<Deposit> dep;
    double u = 0;  // in mean event gaps
    uint64_t reference = 0, incident = 0, limit = 16 * (uint64_t)want + (1u << 20);
    while (kept.size() < want && incident < limit) {
        u += r.exponential(1);
        dep.clear();
        double pick = r.uniform() * total;
        int s = 0;
        while (s < SourceCount - 1 && pick >= m.weights[s]) pick -= m.weights[s++];
        switch (s) {
            case Xray: photon(r, xray_energy(r), sigma, dep); break;
            case Flood: photon(r, 12, sigma, dep); break;
            case Mip: track(r, dep); break;
            default: blob(r, dep); break;
        }
        incident += dep.size() + 1;
        uint32_t jitter = r.below(2);
        for (auto& d : dep) {
            reference += d.kev >= kRefThreshold + px->offset[d.address];
            uint32_t c = chip_of(d.address);
            double over = d.kev - thr[d.address];
            if (!live[c] || !(over >= 0)) continue;
            double tot = tot_scale[c] * (px->gain[d.address] * d.kev + px->pedestal[d.address] - kTotC / std::max(d.kev - kTotT, 0.3));
            uint32_t walk = std::min<uint32_t>(255, (uint32_t)std::lround(0.64 * 40 / (1 + 2 * over))) + jitter;
            kept.push_back({d.address, (uint32_t)std::clamp(std::lround(tot), 1l, 1023l) | walk << kWalkShift, 0});
            when.push_back(u);
        }
    }
    // `rate` hits a second at the default settings sets the time base.
    double ticks_per_gap = kTicksPerSecond * (double)std::max<uint64_t>(reference, 1) / (std::max(u, 1e-9) * rate);
    for (size_t i = 0; i < kept.size(); ++i) kept[i].t = (uint64_t)(when[i] * ticks_per_gap);
    double seconds = u * ticks_per_gap / kTicksPerSecond;

    // Noisy pixels fire on their own, more often when warm.
    std::vector<Hit> noise;
    double hz = m.noise_hz * std::exp2((in.temperature - 20) / 5);
    for (uint32_t i = 0; i < m.noisy && i < px->noisy.size(); ++i) {
        uint32_t a = px->noisy[i], x = a % kSide, y = a / kSide;
        if (x < in.mask_w && y < in.mask_h && in.mask[x * in.mask_h + y]) continue;
        double expected = std::min(hz * seconds, 4.0 * (double)want + 16);
        for (uint64_t k = 0, n = (uint64_t)(expected + r.uniform()); k < n; ++k)
            noise.push_back({a, (1 + r.below(8)) | 20u << kWalkShift, (uint64_t)(r.uniform() * seconds * kTicksPerSecond)});
    }
    std::sort(noise.begin(), noise.end(), [](const Hit& a, const Hit& b) { return a.t < b.t; });

    auto pool = std::make_shared<Pool>();
    pool->hits.resize(kept.size() + noise.size());
    std::merge(kept.begin(), kept.end(), noise.begin(), noise.end(), pool->hits.begin(), [](const Hit& a, const Hit& b) { return a.t < b.t; });
    pool->n = pool->hits.size();
    if (by_toa) {  // the walk goes into the time, and the times in order
        for (auto& h : pool->hits) h.t += h.tot_walk >> kWalkShift, h.tot_walk &= kTotMask;
        std::stable_sort(pool->hits.begin(), pool->hits.end(), [](const Hit& a, const Hit& b) { return a.t < b.t; });
    }
    pool->period = std::max<uint64_t>((uint64_t)(seconds * kTicksPerSecond), pool->n ? pool->hits.back().t + 1 : 1);
    if (pool->n) {
        pool->hits.reserve(pool->n + tail);
        for (size_t i = 0; i < tail; ++i) {
            Hit h = pool->hits[i % pool->n];
            h.t += pool->period * (1 + i / pool->n);
            pool->hits.push_back(h);
        }
    }
    return pool;
}

void control_error(std::string text) { t_control_error = std::move(text); }

}  // namespace phys

extern "C" {

KELOSIM_API const char* kelosim_control_error(void) { return phys::t_control_error.c_str(); }

KELOSIM_API int kelosim_phys_set_sources(const char* const* names, const double* weights, size_t count) {
    using namespace phys;
    if (count == 0 || !names || !weights) return control_error("the source list is empty"), -1;
    std::array<double, SourceCount> w{};
    for (size_t i = 0; i < count; ++i) {
        int s = 0;
        while (s < SourceCount && (!names[i] || std::strcmp(names[i], kSourceNames[s]) != 0)) ++s;
        if (s == SourceCount)
            return control_error(std::string("unknown source '") + (names[i] ? names[i] : "(null)") + "' (known: xray, mip, alpha, flood)"), -1;
        if (!(weights[i] >= 0 && std::isfinite(weights[i]))) return control_error(std::string("the rate of source '") + names[i] + "' must be a finite number >= 0"), -1;
        w[s] += weights[i];
    }
    double total = 0;
    for (double x : w) total += x;
    if (!(total > 0 && std::isfinite(total))) return control_error("the sources' rates add up to nothing"), -1;
    std::lock_guard<std::mutex> lock(model_mutex);
    model().weights = w;
    return 0;
}

KELOSIM_API int kelosim_phys_set_noise(uint32_t pixels, double hz) {
    using namespace phys;
    if (pixels > 64) return control_error("at most 64 noisy pixels, not " + std::to_string(pixels)), -1;
    if (!(hz >= 0 && hz <= 1e6)) return control_error("a noisy pixel's rate must be 0 to 1e6 hits a second"), -1;
    std::lock_guard<std::mutex> lock(model_mutex);
    model().noisy = pixels, model().noise_hz = hz;
    return 0;
}

}  // extern "C"

namespace {
void reset_model() {
    std::lock_guard<std::mutex> lock(phys::model_mutex);
    phys::model() = phys::Model();
}
[[maybe_unused]] const int physics_part = sim::add_part({"physics", reset_model, nullptr});
}  // namespace
