// The detector model: sources, charge sharing, thresholds, ToT calibration,
// time-walk, noise and illumination, as the device's present settings make them.
#include "physics.hpp"

#include "physics_control.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>

namespace phys {
namespace {

constexpr double kRefThreshold = 5.0, kRefBias = 50;  // the default THL and bias, where `rate` holds
constexpr int kDefaultIkrum = 15;
constexpr double kAlphaKev = 5500;
constexpr size_t kLibrary = 4096;  // deposits a run draws from, at random: in the nearer caches
constexpr size_t kReferenceDeposits = 32768;  // deposits that fix the rate
constexpr size_t kMaxCharges = 1024;          // pixels of a deposit
// The noise floor: a pixel whose threshold sits q keV above its baseline
// fires on noise alone kFloorHz exp(-q^2 / 2 sigma^2) times a second.
constexpr double kFloorHz = 1e6;
// A chip reads out 80 M hits a second; noise beyond four times that is
// not drawn hit by hit but counted lost at once.
constexpr double kReadoutHz = 8e7;

enum Source { Xray, Mip, Alpha, Flood, SourceCount };
const char* const kSourceNames[SourceCount] = {"xray", "mip", "alpha", "flood"};

struct Settings {
    std::array<double, SourceCount> weights{1, 0, 0, 0};
    uint32_t noisy = 8;
    double noise_hz = 20;  // each noisy pixel at 20 C; doubles every 5 C
    std::shared_ptr<const Illumination> light = std::make_shared<Illumination>();
};
std::mutex settings_mutex;

[[maybe_unused]] const int physics_fork = sim::free_in_child<&settings_mutex>();
Settings& settings() { return sim::forever<Settings>(); }
Settings settings_now() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return settings();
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

// A charge at an offset from its deposit's spot.
struct Charge {
    int dx, dy;
    double kev;
};

// The shares of a charge at w (0 to 1) across its pixel that the pixels
// before, at and after it collect, by the width of the charge cloud.
void split(double w, double sigma, double* f) {
    const Phi& p = phi();
    double lo = p(-w / sigma), hi = p((1 - w) / sigma);
    f[0] = lo, f[1] = hi - lo, f[2] = 1 - hi;
}

// Charge collected at (x, y) from (u, v) within it spreads over the 3 x 3
// pixels around.
void spread(int x, int y, double u, double v, double kev, double sigma, std::vector<Charge>& out) {
    double fx[3], fy[3];
    split(u, sigma, fx), split(v, sigma, fy);
    for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx)
            if (double e = kev * fx[dx] * fy[dy]; e >= 0.05) out.push_back({x + dx - 1, y + dy - 1, e});
}

double xray_energy(Rng& r) {
    double u = r.uniform();
    return u < 0.3 ? 8.05 : u < 0.55 ? 17.5 : u < 0.85 ? 59.5 : 3 + 77 * r.uniform();
}

// A minimum-ionising particle: a straight track of 3 to 24 pixels, its
// charge spreading as a photon's does.
void track(Rng& r, double sigma, std::vector<Charge>& out) {
    int len = 3 + (int)r.below(22);
    double angle = 6.283185307179586 * r.uniform(), dx = std::cos(angle), dy = std::sin(angle);
    bool along_x = std::fabs(dx) >= std::fabs(dy);
    double slope = along_x ? dy / std::fabs(dx) : dx / std::fabs(dy), across = r.uniform();
    int step = along_x ? (dx < 0 ? -1 : 1) : (dy < 0 ? -1 : 1);
    for (int i = 0; i < len; ++i) {
        double side = across + i * slope, at = std::floor(side);  // where the track crosses the pixel, across it
        int px = along_x ? i * step : (int)at, py = along_x ? (int)at : i * step;
        spread(px, py, along_x ? 0.5 : side - at, along_x ? side - at : 0.5, 14 + r.exponential(5), sigma, out);
    }
}

// An alpha-like blob of 30 to 80 pixels, its core far beyond ToT
// saturation, wider by the charge cloud.
void blob(Rng& r, double cloud, std::vector<Charge>& out) {
    int n = 30 + (int)r.below(51);
    double radius = std::sqrt(n / 3.141592653589793), core = radius / 2.8;
    double sigma = std::sqrt(core * core + cloud * cloud), reach = radius + 2 * cloud;
    double peak = kAlphaKev / (6.283185307179586 * sigma * sigma);
    double cx = r.uniform(), cy = r.uniform();
    for (int py = (int)std::floor(cy - reach); py <= (int)std::ceil(cy + reach); ++py)
        for (int px = (int)std::floor(cx - reach); px <= (int)std::ceil(cx + reach); ++px) {
            double ddx = px + 0.5 - cx, ddy = py + 0.5 - cy, d2 = ddx * ddx + ddy * ddy;
            if (d2 <= reach * reach) out.push_back({px, py, peak * std::exp(-d2 / (2 * sigma * sigma))});
        }
}

// One deposit of source s: its charges, the same pixel's merged.
void deposit(Rng& r, int s, double sigma, std::vector<Charge>& out) {
    out.clear();
    switch (s) {
        case Xray: spread(0, 0, r.uniform(), r.uniform(), xray_energy(r), sigma, out); break;
        case Flood: spread(0, 0, r.uniform(), r.uniform(), 12, sigma, out); break;
        case Mip: track(r, sigma, out); break;
        default: blob(r, sigma, out); break;
    }
    std::sort(out.begin(), out.end(), [](const Charge& a, const Charge& b) { return a.dy != b.dy ? a.dy < b.dy : a.dx < b.dx; });
    size_t k = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (k && out[k - 1].dx == out[i].dx && out[k - 1].dy == out[i].dy)
            out[k - 1].kev += out[i].kev;
        else
            out[k++] = out[i];
    }
    out.resize(k);
    // The most charge first: its hit fires first, the walk delays the others.
    std::sort(out.begin(), out.end(), [](const Charge& a, const Charge& b) { return a.kev > b.kev; });
}

double cloud_width(double bias) { return std::min(1.5, 0.15 * std::sqrt(50.0 / std::max(bias, 0.5))); }

uint32_t chip_of(uint32_t address) {
    uint32_t x = address % kSide, y = address / kSide;
    return y / kChip * 2 + x / kChip;
}

// Walker's alias table of weights: slot i is itself with probability
// threshold / 2^32, else the slot it names.
std::vector<uint64_t> alias_table(const std::vector<double>& w) {
    size_t n = w.size();
    double total = 0;
    for (double x : w) total += x;
    std::vector<double> p(n);
    std::vector<uint32_t> small, large;
    for (size_t i = 0; i < n; ++i) {
        p[i] = w[i] * (double)n / total;
        (p[i] < 1 ? small : large).push_back((uint32_t)i);
    }
    std::vector<uint64_t> table(n);
    while (!small.empty() && !large.empty()) {
        uint32_t s = small.back(), l = large.back();
        small.pop_back();
        table[s] = (uint64_t)std::min(p[s] * 0x1p32, 4294967295.0) << 32 | l;
        p[l] -= 1 - p[s];
        if (p[l] < 1) large.pop_back(), small.push_back(l);
    }
    for (uint32_t i : large) table[i] = 0xFFFFFFFFull << 32 | i;
    for (uint32_t i : small) table[i] = 0xFFFFFFFFull << 32 | i;
    return table;
}

// How wide a column (or row) of the matrix is: three times at the chips' inner edges.
double pitch(uint32_t i) { return i == kChip - 1 || i == kChip ? 3 : 1; }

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

const std::array<double, 1025> kLogTable = [] {
    std::array<double, 1025> t{};
    for (int i = 0; i <= 1024; ++i) t[i] = std::log1p(i / 1024.0);
    return t;
}();

std::shared_ptr<const Model> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, double rate) {
    Settings set = settings_now();
    auto noisy = noisy_pixels(pixel_seed);
    Rng r{run_seed * 0x2545F4914F6CDD1Dull + 0x1234567};
    auto model = std::make_shared<Model>();
    Pixels& px = model->pixels;

    // How every pixel answers a deposit now: threshold (never where
    // masked or where its chip sees no signal) and ToT calibration.
    bool collects = in.bias >= 0.5f;
    auto chip_state = [&](uint32_t c) { return c < in.chips.size() ? in.chips[c] : sim::ChipState{}; };
    for (uint32_t c = 0; c < 4; ++c) {
        sim::ChipState cs = chip_state(c);
        px.thl[c] = px.thl[c + 4] = cs.thl_kev;
        px.scale[c] = px.scale[c + 4] = (float)((double)kDefaultIkrum / std::max(cs.ikrum, 1));
    }
    px.seed_offset = (uint32_t)(pixel_seed * 0x9E3779B97F4A7C15ull >> 32), px.seed_gain = (uint32_t)(pixel_seed * 0xC2B2AE3D27D4EB4Full >> 32) ^ 0x5bd1e995u;
    px.seed_noise = (uint32_t)r.next();
    auto offset_at = [&](uint32_t a) { return pixel_offset(mix(a ^ px.seed_offset)); };
    auto masked = [&](uint32_t a) {
        uint32_t x = a % kSide, y = a / kSide;
        return x < in.mask_w && y < in.mask_h && in.mask[x * in.mask_h + y];
    };
    px.dead.assign(kPixels / 32, 0);
    float lowest = INFINITY;  // the lowest threshold of a pixel that can fire
    // The noise floor of the pixels that can fire at all, and the noisy pixels.
    std::vector<uint32_t> noise_at;
    std::vector<double> noise_hz;
    std::vector<uint8_t> noise_span;
    double floor_by_chip[4] = {};
    for (uint32_t a = 0; a < kPixels; ++a) {
        uint32_t chip = chip_of(a);
        sim::ChipState cs = chip_state(chip);
        if (masked(a)) {
            px.dead[a / 32] |= 1u << (a % 32), px.any_dead = true;
            continue;
        }
        double q = (double)px.thl[chip] + offset_at(a);
        if (q < 3.5) {  // beyond, the floor is below 1e-21 a second
            double hz = kFloorHz * std::exp(-std::max(q, 0.0) * q / (2.0 * kNoiseKev * kNoiseKev));
            noise_at.push_back(a), noise_hz.push_back(hz), noise_span.push_back(3), floor_by_chip[chip] += hz;
        }
        if (!collects || cs.negative)
            px.dead[a / 32] |= 1u << (a % 32), px.any_dead = true;
        else
            lowest = std::min(lowest, px.thl[chip] + offset_at(a));
    }
    // Beyond the readout a chip's noise floor is not drawn hit by hit.
    for (size_t i = 0; i < noise_at.size(); ++i) {
        double on_chip = floor_by_chip[chip_of(noise_at[i])];
        if (on_chip > 4 * kReadoutHz) noise_hz[i] *= 4 * kReadoutHz / on_chip;
    }
    for (double hz : floor_by_chip) model->noise.surplus += std::max(hz - 4 * kReadoutHz, 0.0) / kTicksPerSecond;
    // Noisy pixels fire on their own, more often when warm.
    double hot = set.noise_hz * std::exp2((in.temperature - 20) / 5);
    for (uint32_t i = 0; i < set.noisy && i < noisy->size() && hot > 0; ++i)
        if (!masked((*noisy)[i])) noise_at.push_back((*noisy)[i]), noise_hz.push_back(hot), noise_span.push_back(8);
    NoiseSource& ns = model->noise;
    for (double hz : noise_hz) ns.rate += hz;
    if (ns.rate > 0) ns.address = std::move(noise_at), ns.alias = alias_table(noise_hz), ns.tot_span = std::move(noise_span);

    // The library: deposits any pixel could see (the rest never fire: the
    // stream skips them and the arrival rate falls by their share).
    double sigma = cloud_width(in.bias), ref_sigma = cloud_width(kRefBias);
    float keep = std::max(lowest - 5 * kNoiseKev, 0.3f);
    double total = 0;
    for (double w : set.weights) total += w;
    Library& lib = model->library;
    lib.first.push_back(0);
    std::vector<Charge> dep, ref;
    // The reference counts more deposits than the library keeps, for a steadier rate.
    uint64_t reference = 0, events = 0, keepable = 0;
    for (; events < 16 * kLibrary && (lib.size() < kLibrary || events < kReferenceDeposits); ++events) {
        double pick = r.uniform() * total;
        int s = 0;
        while (s < SourceCount - 1 && pick >= set.weights[s]) pick -= set.weights[s++];
        Rng again = r;
        deposit(r, s, sigma, dep);
        // Hits at the default settings: the same deposit at the default
        // bias, at random pixels of the default threshold.
        if (sigma != ref_sigma) deposit(again, s, ref_sigma, ref);
        const std::vector<Charge>& at_ref = sigma != ref_sigma ? ref : dep;
        for (auto& c : at_ref) reference += c.kev >= kRefThreshold + offset_at((uint32_t)(r.next() & (kPixels - 1)));
        double sum = 0;
        size_t kept = 0;
        for (auto& c : dep) {
            sum += c.kev;
            if (!(c.kev >= keep) || std::abs(c.dx) > 127 || std::abs(c.dy) > 127 || kept == kMaxCharges) continue;
            lib.offset.push_back((uint16_t)((c.dy + 128) << 8 | (c.dx + 128))), lib.kev.push_back((float)c.kev), ++kept;
        }
        keepable += kept > 0;
        if (!kept || lib.size() == kLibrary) {
            lib.offset.resize(lib.first.back()), lib.kev.resize(lib.first.back());
            continue;
        }
        // Whole groups of four: the stream copies four at a time.
        while (lib.kev.size() % 4) lib.offset.push_back(0x8080), lib.kev.push_back(0);
        lib.first.push_back((uint32_t)lib.kev.size()), lib.kind.push_back((uint8_t)s), lib.total.push_back((float)sum), lib.count.push_back((uint16_t)kept);
    }
    // `rate` hits a second at the default settings fixes the sources' flux,
    // whatever the bias; the library holds the share that can fire.
    double per_event = (double)std::max<uint64_t>(reference, 1) / (double)std::max<uint64_t>(events, 1);
    model->events_per_tick = rate / per_event / kTicksPerSecond * (double)keepable / (double)std::max<uint64_t>(events, 1);
    model->light = set.light;
    model->empty = lib.size() == 0 && ns.rate == 0;
    return model;
}

int set_illumination(const float* image, size_t w, size_t h) {
    auto light = std::make_shared<Illumination>();
    if (image) {
        std::vector<double> weight(kPixels);
        double total = 0;
        for (size_t x = 0; x < kSide; ++x)
            for (size_t y = 0; y < kSide; ++y) {
                double v = x < w && y < h ? (double)image[x * h + y] : 0;
                if (!(v >= 0 && std::isfinite(v))) return control_error("an illumination's weights are finite and >= 0"), -1;
                total += weight[y * kSide + x] = v * pitch((uint32_t)x) * pitch((uint32_t)y);
            }
        if (!(total > 0)) return control_error("an illumination lights no pixel"), -1;
        light->alias = alias_table(weight);
        light->address.resize(kPixels);
        for (uint32_t a = 0; a < kPixels; ++a) light->address[a] = a;
    }
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().light = std::move(light);
    return 0;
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
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().weights = w;
    return 0;
}

KELOSIM_API int kelosim_phys_set_noise(uint32_t pixels, double hz) {
    using namespace phys;
    if (pixels > 64) return control_error("at most 64 noisy pixels, not " + std::to_string(pixels)), -1;
    if (!(hz >= 0 && hz <= 1e6)) return control_error("a noisy pixel's rate must be 0 to 1e6 hits a second"), -1;
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().noisy = pixels, settings().noise_hz = hz;
    return 0;
}

KELOSIM_API int kelosim_phys_set_illumination(const float* image, size_t width, size_t height) { return phys::set_illumination(image, width, height); }

}  // extern "C"

namespace {
void reset_model() {
    std::lock_guard<std::mutex> lock(phys::settings_mutex);
    phys::settings() = phys::Settings();
}
[[maybe_unused]] const int physics_part = sim::add_part({"physics", reset_model, nullptr});
}  // namespace
