// The detector model: sources, charge sharing, thresholds, ToT calibration,
// time-walk and noisy pixels, as the device's present settings make them.
#include "physics.hpp"

#include "physics_control.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <map>

namespace phys {
namespace {

constexpr double kRefThreshold = 5.0;  // keV: the default THL, where `rate` holds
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
    uint64_t next() { return splitmix(s); }
    double uniform() { return (double)(next() >> 11) * 0x1p-53; }
    uint32_t below(uint64_t n) { return (uint32_t)((next() >> 32) * n >> 32); }
    double exponential(double mean) { return -mean * std::log1p(-uniform()); }
};

// What the seed fixes for the matrix: the order in which pixels turn noisy.
std::shared_ptr<const std::vector<uint32_t>> noisy_pixels(uint64_t seed) {
    static std::mutex m;
    static std::map<uint64_t, std::shared_ptr<const std::vector<uint32_t>>>* cache = new std::map<uint64_t, std::shared_ptr<const std::vector<uint32_t>>>();
    std::lock_guard<std::mutex> lock(m);
    if (auto it = cache->find(seed); it != cache->end()) return it->second;
    if (cache->size() >= 4) cache->clear();  // a few seeds at a time are enough
    auto made = std::make_shared<std::vector<uint32_t>>();
    Rng r{seed ^ 0x5eed5eed5eedull};
    for (int i = 0; i < 64; ++i) made->push_back(r.below(kPixels));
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

struct Charge {
    uint32_t address;
    double kev;
};

// A photon converting at a random spot: its charge spreads over the 3x3
// pixels around it with a cloud of `sigma` pixels.
void photon(Rng& r, double kev, double sigma, std::vector<Charge>& out) {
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
void track(Rng& r, std::vector<Charge>& out) {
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
void blob(Rng& r, std::vector<Charge>& out) {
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

std::shared_ptr<const Pool> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, size_t want, double rate) {
    Model m = model_now();
    auto noisy = noisy_pixels(pixel_seed);
    Rng r{run_seed * 0x2545F4914F6CDD1Dull + 0x1234567};
    auto pool = std::make_shared<Pool>();

    // How every pixel answers a deposit now: threshold (never where
    // masked or where its chip sees no signal) and ToT calibration.
    bool collects = in.bias >= 0.5f;
    auto chip_state = [&](uint32_t c) { return c < in.chips.size() ? in.chips[c] : sim::ChipState{}; };
    for (uint32_t c = 0; c < 4; ++c) {
        sim::ChipState cs = chip_state(c);
        pool->thl[c] = pool->thl[c + 4] = cs.thl_kev;
        pool->scale[c] = pool->scale[c + 4] = (float)((double)kDefaultIkrum / std::max(cs.ikrum, 1));
    }
    pool->seed_offset = (uint32_t)(pixel_seed * 0x9E3779B97F4A7C15ull >> 32), pool->seed_gain = (uint32_t)(pixel_seed * 0xC2B2AE3D27D4EB4Full >> 32) ^ 0x5bd1e995u;
    auto offset_at = [&](uint32_t a) { return pixel_offset(mix(a ^ pool->seed_offset)); };
    pool->dead.assign(kPixels / 32, 0);
    float lowest = INFINITY;  // the lowest threshold of a pixel that can fire
    for (uint32_t a = 0; a < kPixels; ++a) {
        uint32_t x = a % kSide, y = a / kSide, chip = chip_of(a);
        sim::ChipState cs = chip_state(chip);
        bool masked = x < in.mask_w && y < in.mask_h && in.mask[x * in.mask_h + y];
        if (masked || !collects || cs.negative)
            pool->dead[a / 32] |= 1u << (a % 32), pool->any_dead = true;
        else
            lowest = std::min(lowest, pool->thl[chip] + offset_at(a));
    }
    double sigma = std::min(1.5, 0.15 * std::sqrt(50.0 / std::max((double)in.bias, 0.5)));

    // Deposits that some pixel could see; the streams move them around
    // the matrix, so where they fall now does not matter.
    double total = 0;
    for (double w : m.weights) total += w;
    struct Deposit {
        uint32_t word;
        float kev;
        uint64_t t;
        uint32_t dep;  // the deposit it belongs to
    };
    std::vector<uint8_t> kinds;
    std::vector<float> energies;
    std::vector<Deposit> kept;
    std::vector<double> when;  // event times of the kept deposits, in mean event gaps
    kept.reserve(want), when.reserve(want);
    std::vector<Charge> dep;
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
        // The most charge first: its hit fires first, the walk delays the others.
        std::sort(dep.begin(), dep.end(), [](const Charge& a, const Charge& b) { return a.kev > b.kev; });
        uint32_t jitter = r.below(2);
        bool any = false;
        double sum = 0;
        for (auto& d : dep) {
            sum += d.kev;
            reference += d.kev >= kRefThreshold + offset_at(d.address);
            if (!(d.kev >= lowest)) continue;
            kept.push_back({d.address | jitter << kJitterShift, (float)d.kev, 0, (uint32_t)kinds.size()});
            when.push_back(u);
            any = true;
        }
        if (any) kinds.push_back((uint8_t)s), energies.push_back((float)sum);
    }
    // `rate` hits a second at the default settings sets the time base.
    double ticks_per_gap = kTicksPerSecond * (double)std::max<uint64_t>(reference, 1) / (std::max(u, 1e-9) * rate);
    for (size_t i = 0; i < kept.size(); ++i) kept[i].t = (uint64_t)(when[i] * ticks_per_gap);
    double seconds = u * ticks_per_gap / kTicksPerSecond;

    // Noisy pixels fire on their own, more often when warm.
    std::vector<Deposit> noise;
    double hz = m.noise_hz * std::exp2((in.temperature - 20) / 5);
    for (uint32_t i = 0; i < m.noisy && i < noisy->size(); ++i) {
        uint32_t a = (*noisy)[i], x = a % kSide, y = a / kSide;
        if (x < in.mask_w && y < in.mask_h && in.mask[x * in.mask_h + y]) continue;
        double expected = std::min(hz * seconds, 4.0 * (double)want + 16);
        for (uint64_t k = 0, n = (uint64_t)(expected + r.uniform()); k < n; ++k) {
            noise.push_back({a | kNoise, (float)(1 + r.below(8)), (uint64_t)(r.uniform() * seconds * kTicksPerSecond), (uint32_t)kinds.size()});
            kinds.push_back(KindNoise), energies.push_back(0);
        }
    }
    std::sort(noise.begin(), noise.end(), [](const Deposit& a, const Deposit& b) { return a.t < b.t; });

    std::vector<Deposit> all(kept.size() + noise.size());
    std::merge(kept.begin(), kept.end(), noise.begin(), noise.end(), all.begin(), [](const Deposit& a, const Deposit& b) { return a.t < b.t; });
    // Nothing can fire: no noise and no pixel that sees charge.
    pool->n = noise.empty() && lowest == INFINITY ? 0 : all.size();
    pool->word.resize(all.size() + 1), pool->kev.resize(all.size() + 1), pool->t.resize(all.size() + 1), pool->deposit.resize(all.size() + 1);
    for (size_t i = 0; i < all.size(); ++i) {
        bool starts = i == 0 || all[i].t != all[i - 1].t;
        pool->word[i] = all[i].word | (starts ? kClusterStart : 0), pool->kev[i] = all[i].kev, pool->t[i] = all[i].t, pool->deposit[i] = all[i].dep;
    }
    pool->deposit_kind = std::move(kinds), pool->deposit_kev = std::move(energies);
    pool->period = std::max<uint64_t>((uint64_t)(seconds * kTicksPerSecond), pool->n ? all.back().t + 1 : 1);
    return pool;
}

namespace {

size_t evaluate_plain(const Pool& p, size_t from, size_t count, uint32_t dx, uint32_t dy, uint32_t* address, uint32_t* tot_walk, uint32_t* index, uint64_t* when) {
    const uint32_t* word = p.word.data() + from;
    const float* kev = p.kev.data() + from;
    const uint64_t* t = p.t.data() + from;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t w = word[i], a = w & kAddress;
        float e = kev[i];
        if (w & kNoise) {
            address[n] = a, tot_walk[n] = (uint32_t)e | 20u << kWalkShift, index[n] = (uint32_t)i, when[n] = t[i], ++n;
            continue;
        }
        a = (((a >> 9) + dy) & 511) << 9 | ((a + dx) & 511);
        uint32_t chip = (a >> 16 & 2) | (a >> 8 & 1), h = mix(a ^ p.seed_gain);
        bool dead = p.dead[a >> 5] >> (a & 31) & 1;
        float over = e - (p.thl[chip] + pixel_offset(mix(a ^ p.seed_offset)));
        float g = kGain + (float)((int)((h & 255) + (h >> 8 & 255)) - 255) * kGainStep;
        float ped = kPedestal + (float)((int)((h >> 16 & 255) + (h >> 24)) - 255) * kPedestalStep;
        float v = p.scale[chip] * (g * e + ped - kCalibC / std::max(e - kCalibT, 0.3f));
        uint32_t tot = (uint32_t)(std::min(std::max(v, 1.0f), 1023.0f) + 0.5f);
        uint32_t walk = (uint32_t)std::lrint(0.64f * 40 / (1 + 2 * std::max(over, 0.0f))) + (w >> kJitterShift & 1);
        address[n] = a, tot_walk[n] = tot | walk << kWalkShift, index[n] = (uint32_t)i, when[n] = t[i];
        n += !dead && over >= 0;
    }
    return n;
}

#if defined(__x86_64__)
#define KELOSIM_AVX2 1
#define KELOSIM_TARGET __attribute__((target("avx2"), always_inline)) inline
KELOSIM_TARGET __m256i hash8(__m256i x) {
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(0x7feb352d));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32((int)0x846ca68bu));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
}
// 1 / x to about 23 bits: the estimate and one Newton step.
KELOSIM_TARGET __m256 reciprocal8(__m256 x) {
    __m256 r = _mm256_rcp_ps(x);
    return _mm256_mul_ps(r, _mm256_sub_ps(_mm256_set1_ps(2), _mm256_mul_ps(x, r)));
}
// The sum of bytes k and k + 1 of h, less 255.
KELOSIM_TARGET __m256 pair8(__m256i h, int k) {
    const __m256i byte = _mm256_set1_epi32(255);
    __m256i lo = _mm256_and_si256(_mm256_srli_epi32(h, 8 * k), byte), hi = _mm256_and_si256(_mm256_srli_epi32(h, 8 * k + 8), byte);
    return _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_add_epi32(lo, hi), byte));
}
// The plain evaluation of what is left after the vector loop's i entries,
// written from output n on: the total that fire.
size_t evaluate_rest(const Pool& p, size_t from, size_t i, size_t count, size_t n, uint32_t dx, uint32_t dy, uint32_t* address, uint32_t* tot_walk,
                     uint32_t* index, uint64_t* when) {
    size_t more = i < count ? evaluate_plain(p, from + i, count - i, dx, dy, address + n, tot_walk + n, index + n, when + n) : 0;
    for (size_t k = n; k < n + more; ++k) index[k] += (uint32_t)i;
    return n + more;
}
// For each mask of eight lanes, the indices of its set lanes in order, a byte each.
constexpr std::array<uint64_t, 256> kCompact8 = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m)
        for (unsigned l = 0, k = 0; l < 8; ++l)
            if (m >> l & 1) t[m] |= (uint64_t)l << (8 * k++);
    return t;
}();
// Eight deposits at a time; the same answers as evaluate_plain.
__attribute__((target("avx2"))) size_t evaluate_avx2(const Pool& p, size_t from, size_t count, uint32_t dx, uint32_t dy, uint32_t* address,
                                                     uint32_t* tot_walk, uint32_t* index, uint64_t* when) {
    const uint32_t* word = p.word.data() + from;
    const float* kev = p.kev.data() + from;
    const uint64_t* t = p.t.data() + from;
    const int* dead = (const int*)p.dead.data();
    const __m256i m9 = _mm256_set1_epi32(511), mdx = _mm256_set1_epi32((int)dx), mdy = _mm256_set1_epi32((int)dy);
    const __m256i maddr = _mm256_set1_epi32((int)kAddress), one = _mm256_set1_epi32(1), m31 = _mm256_set1_epi32(31);
    const __m256i seed_offset = _mm256_set1_epi32((int)p.seed_offset), seed_gain = _mm256_set1_epi32((int)p.seed_gain);
    const __m256 thl = _mm256_load_ps(p.thl), scale = _mm256_load_ps(p.scale);
    size_t i = 0, n = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i w = _mm256_loadu_si256((const __m256i*)(word + i));
        __m256 e = _mm256_loadu_ps(kev + i);
        __m256i a = _mm256_and_si256(w, maddr), noise = _mm256_srai_epi32(w, 31);
        __m256i x = _mm256_and_si256(_mm256_add_epi32(a, mdx), m9);
        __m256i y = _mm256_and_si256(_mm256_add_epi32(_mm256_srli_epi32(a, 9), mdy), m9);
        __m256i moved = _mm256_or_si256(_mm256_slli_epi32(y, 9), x);
        a = _mm256_blendv_epi8(moved, a, noise);
        __m256i chip = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(a, 16), _mm256_set1_epi32(2)), _mm256_and_si256(_mm256_srli_epi32(a, 8), one));
        __m256i dead_bit = _mm256_and_si256(_mm256_srlv_epi32(_mm256_i32gather_epi32(dead, _mm256_srli_epi32(a, 5), 4), _mm256_and_si256(a, m31)), one);
        __m256i ho = hash8(_mm256_xor_si256(a, seed_offset)), hg = hash8(_mm256_xor_si256(a, seed_gain));
        __m256 offset = _mm256_mul_ps(_mm256_add_ps(pair8(ho, 0), pair8(ho, 2)), _mm256_set1_ps(kOffsetStep));
        __m256 thr = _mm256_add_ps(_mm256_permutevar8x32_ps(thl, chip), offset);
        __m256 over = _mm256_sub_ps(e, thr);
        __m256 g = _mm256_add_ps(_mm256_set1_ps(kGain), _mm256_mul_ps(pair8(hg, 0), _mm256_set1_ps(kGainStep)));
        __m256 ped = _mm256_add_ps(_mm256_set1_ps(kPedestal), _mm256_mul_ps(pair8(hg, 2), _mm256_set1_ps(kPedestalStep)));
        __m256 c = _mm256_mul_ps(_mm256_set1_ps(kCalibC), reciprocal8(_mm256_max_ps(_mm256_sub_ps(e, _mm256_set1_ps(kCalibT)), _mm256_set1_ps(0.3f))));
        __m256 v = _mm256_mul_ps(_mm256_permutevar8x32_ps(scale, chip), _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(g, e), ped), c));
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(1.0f)), _mm256_set1_ps(1023.0f));
        __m256i tot = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
        __m256 late = _mm256_mul_ps(_mm256_set1_ps(0.64f * 40), reciprocal8(_mm256_add_ps(_mm256_set1_ps(1), _mm256_mul_ps(_mm256_max_ps(over, _mm256_setzero_ps()), _mm256_set1_ps(2)))));
        __m256i walk = _mm256_add_epi32(_mm256_cvtps_epi32(late), _mm256_and_si256(_mm256_srli_epi32(w, kJitterShift), one));
        __m256i fires = _mm256_andnot_si256(_mm256_cmpeq_epi32(dead_bit, one), _mm256_castps_si256(_mm256_cmp_ps(over, _mm256_setzero_ps(), _CMP_GE_OQ)));
        __m256i tw = _mm256_or_si256(tot, _mm256_slli_epi32(walk, kWalkShift));
        __m256i noise_tw = _mm256_or_si256(_mm256_cvttps_epi32(e), _mm256_set1_epi32(20 << kWalkShift));
        tw = _mm256_blendv_epi8(tw, noise_tw, noise);
        unsigned mask = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(fires, noise)));
        __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)kCompact8[mask]));
        _mm256_storeu_si256((__m256i*)(address + n), _mm256_permutevar8x32_epi32(a, order));
        _mm256_storeu_si256((__m256i*)(tot_walk + n), _mm256_permutevar8x32_epi32(tw, order));
        _mm256_storeu_si256((__m256i*)(index + n), _mm256_add_epi32(order, _mm256_set1_epi32((int)i)));
        for (unsigned k = 0, bits = mask; bits; bits &= bits - 1) when[n + k++] = t[i + (unsigned)std::countr_zero(bits)];
        n += (size_t)std::popcount(mask);
    }
    return evaluate_rest(p, from, i, count, n, dx, dy, address, tot_walk, index, when);
}
// GCC 12 takes the intrinsics' undefined pass-through lanes for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define KELOSIM_TARGET512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline
KELOSIM_TARGET512 __m512i hash16(__m512i x) {
    x = _mm512_xor_epi32(x, _mm512_srli_epi32(x, 16));
    x = _mm512_mullo_epi32(x, _mm512_set1_epi32(0x7feb352d));
    x = _mm512_xor_epi32(x, _mm512_srli_epi32(x, 15));
    x = _mm512_mullo_epi32(x, _mm512_set1_epi32((int)0x846ca68bu));
    return _mm512_xor_epi32(x, _mm512_srli_epi32(x, 16));
}
KELOSIM_TARGET512 __m512 reciprocal16(__m512 x) {
    __m512 r = _mm512_rcp14_ps(x);
    return _mm512_mul_ps(r, _mm512_fnmadd_ps(x, r, _mm512_set1_ps(2)));
}
// The sums of byte pairs 0 + 1 and 2 + 3 of h, in the 16-bit halves of each lane.
KELOSIM_TARGET512 __m512i pairs16(__m512i h) { return _mm512_maddubs_epi16(h, _mm512_set1_epi8(1)); }
KELOSIM_TARGET512 __m512 less16(__m512i sum, int by) { return _mm512_cvtepi32_ps(_mm512_sub_epi32(sum, _mm512_set1_epi32(by))); }
// Sixteen deposits at a time; the same answers as evaluate_avx2.
__attribute__((target("avx512f,avx512bw"))) size_t evaluate_avx512(const Pool& p, size_t from, size_t count, uint32_t dx, uint32_t dy, uint32_t* address,
                                                          uint32_t* tot_walk, uint32_t* index, uint64_t* when) {
    const uint32_t* word = p.word.data() + from;
    const float* kev = p.kev.data() + from;
    const uint64_t* t = p.t.data() + from;
    const int* dead = p.any_dead ? (const int*)p.dead.data() : nullptr;
    const __m512i m9 = _mm512_set1_epi32(511), mdx = _mm512_set1_epi32((int)dx), mdy = _mm512_set1_epi32((int)dy);
    const __m512i maddr = _mm512_set1_epi32((int)kAddress), one = _mm512_set1_epi32(1), m31 = _mm512_set1_epi32(31), zero = _mm512_setzero_si512();
    const __m512i seed_offset = _mm512_set1_epi32((int)p.seed_offset), seed_gain = _mm512_set1_epi32((int)p.seed_gain);
    const __m512 thl = _mm512_castps256_ps512(_mm256_load_ps(p.thl)), scale = _mm512_castps256_ps512(_mm256_load_ps(p.scale));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    size_t i = 0, n = 0;
    for (; i + 16 <= count; i += 16) {
        __m512i w = _mm512_loadu_si512((const void*)(word + i));
        __m512 e = _mm512_loadu_ps(kev + i);
        __mmask16 noise = _mm512_cmplt_epi32_mask(w, zero);
        __m512i a = _mm512_and_epi32(w, maddr);
        __m512i x = _mm512_and_epi32(_mm512_add_epi32(a, mdx), m9);
        __m512i y = _mm512_and_epi32(_mm512_add_epi32(_mm512_srli_epi32(a, 9), mdy), m9);
        a = _mm512_mask_blend_epi32(noise, _mm512_or_epi32(_mm512_slli_epi32(y, 9), x), a);
        __m512i chip = _mm512_or_epi32(_mm512_and_epi32(_mm512_srli_epi32(a, 16), _mm512_set1_epi32(2)), _mm512_and_epi32(_mm512_srli_epi32(a, 8), one));
        __mmask16 alive = 0xFFFF;
        if (dead)
            alive = _mm512_testn_epi32_mask(_mm512_srlv_epi32(_mm512_i32gather_epi32(_mm512_srli_epi32(a, 5), dead, 4), _mm512_and_epi32(a, m31)), one);
        __m512i ho = hash16(_mm512_xor_epi32(a, seed_offset)), hg = hash16(_mm512_xor_epi32(a, seed_gain));
        __m512 offset = _mm512_mul_ps(less16(_mm512_madd_epi16(pairs16(ho), _mm512_set1_epi16(1)), 510), _mm512_set1_ps(kOffsetStep));
        __m512i gp = pairs16(hg);
        __m512 over = _mm512_sub_ps(e, _mm512_add_ps(_mm512_permutexvar_ps(chip, thl), offset));
        __m512 g = _mm512_fmadd_ps(less16(_mm512_and_epi32(gp, _mm512_set1_epi32(0xFFFF)), 255), _mm512_set1_ps(kGainStep), _mm512_set1_ps(kGain));
        __m512 ped = _mm512_fmadd_ps(less16(_mm512_srli_epi32(gp, 16), 255), _mm512_set1_ps(kPedestalStep), _mm512_set1_ps(kPedestal));
        __m512 c = _mm512_mul_ps(_mm512_set1_ps(kCalibC), reciprocal16(_mm512_max_ps(_mm512_sub_ps(e, _mm512_set1_ps(kCalibT)), _mm512_set1_ps(0.3f))));
        __m512 v = _mm512_mul_ps(_mm512_permutexvar_ps(chip, scale), _mm512_sub_ps(_mm512_fmadd_ps(g, e, ped), c));
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(1.0f)), _mm512_set1_ps(1023.0f));
        __m512i tot = _mm512_cvttps_epi32(_mm512_add_ps(v, _mm512_set1_ps(0.5f)));
        __m512 late = _mm512_mul_ps(_mm512_set1_ps(0.64f * 40), reciprocal16(_mm512_fmadd_ps(_mm512_max_ps(over, _mm512_setzero_ps()), _mm512_set1_ps(2), _mm512_set1_ps(1))));
        __m512i walk = _mm512_add_epi32(_mm512_cvtps_epi32(late), _mm512_and_epi32(_mm512_srli_epi32(w, kJitterShift), one));
        __mmask16 fires = (__mmask16)((_mm512_cmp_ps_mask(over, _mm512_setzero_ps(), _CMP_GE_OQ) & alive) | noise);
        __m512i tw = _mm512_or_epi32(tot, _mm512_slli_epi32(walk, kWalkShift));
        tw = _mm512_mask_blend_epi32(noise, tw, _mm512_or_epi32(_mm512_cvttps_epi32(e), _mm512_set1_epi32(20 << kWalkShift)));
        // Compressed in registers and stored whole: the lanes past the
        // firing ones are overwritten next.
        _mm512_storeu_si512((void*)(address + n), _mm512_maskz_compress_epi32(fires, a));
        _mm512_storeu_si512((void*)(tot_walk + n), _mm512_maskz_compress_epi32(fires, tw));
        _mm512_storeu_si512((void*)(index + n), _mm512_maskz_compress_epi32(fires, _mm512_add_epi32(lanes, _mm512_set1_epi32((int)i))));
        __mmask8 low = (__mmask8)fires, high = (__mmask8)(fires >> 8);
        _mm512_storeu_si512((void*)(when + n), _mm512_maskz_compress_epi64(low, _mm512_loadu_si512((const void*)(t + i))));
        _mm512_storeu_si512((void*)(when + n + std::popcount((unsigned)low)), _mm512_maskz_compress_epi64(high, _mm512_loadu_si512((const void*)(t + i + 8))));
        n += (size_t)std::popcount((unsigned)fires);
    }
    return evaluate_rest(p, from, i, count, n, dx, dy, address, tot_walk, index, when);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

// The widest evaluation the CPU has, or a narrower one that KELOSIM_SIMD
// names ("avx2", "plain": what CPUs without AVX2 run), so tests can compare them.
static int simd_level() {
    int level = 0;
#ifdef KELOSIM_AVX2
    __builtin_cpu_init();
    level = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
#endif
    if (const char* want = std::getenv("KELOSIM_SIMD")) {
        if (!std::strcmp(want, "plain")) level = 0;
        if (!std::strcmp(want, "avx2")) level = std::min(level, 1);
    }
    return level;
}

int vector_level() {
    static const int level = simd_level();
    return level;
}

size_t evaluate(const Pool& p, size_t from, size_t count, uint32_t dx, uint32_t dy, uint32_t* address, uint32_t* tot_walk, uint32_t* index, uint64_t* when) {
#ifdef KELOSIM_AVX2
    const int level = vector_level();
    if (level == 2) return evaluate_avx512(p, from, count, dx, dy, address, tot_walk, index, when);
    if (level == 1) return evaluate_avx2(p, from, count, dx, dy, address, tot_walk, index, when);
#endif
    return evaluate_plain(p, from, count, dx, dy, address, tot_walk, index, when);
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

KELOSIM_API const char* kelosim_phys_evaluation(void) {
    static const char* const names[] = {"plain", "avx2", "avx512"};
    return names[phys::vector_level()];
}

}  // extern "C"

namespace {
void reset_model() {
    std::lock_guard<std::mutex> lock(phys::model_mutex);
    phys::model() = phys::Model();
}
[[maybe_unused]] const int physics_part = sim::add_part({"physics", reset_model, nullptr});
}  // namespace
