// The detector model behind the simulated acquisition: sources deposit
// charge, the device's present settings decide what becomes a hit.
//
// An acquisition draws a library of deposits (photons, tracks, alphas, each
// a small cluster of charges around its spot) from the model when it
// begins; its stream (stream.hpp) then makes fresh events: Poisson arrival
// times, a deposit of the library picked at random for each, placed where
// the illumination sends it, seen with fresh electronic noise through the
// pixels it lands on (threshold, gain, mask), then through each pixel's
// dead time and each chip's readout.
#pragma once

#include "parts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>
#include <vector>

namespace phys {

constexpr uint32_t kSide = 512, kChip = 256, kPixels = kSide * kSide;
constexpr double kTicksPerSecond = 6.4e8;  // ToA ticks of 1.5625 ns
constexpr uint32_t kTotMask = 0x3FF, kWalkShift = 16;  // a hit's ToT, and its walk in ticks above

// What the model reads of a context when an acquisition begins.
struct Inputs {
    std::vector<sim::ChipState> chips;  // chip = y / 256 * 2 + x / 256
    std::vector<uint8_t> mask;          // [x, y] at x * mask_h + y
    size_t mask_w = 0, mask_h = 0;
    float bias = 50;         // sensor supply "bias-0", volts
    float temperature = 20;  // cooling unit "cooling-0", degrees C
};
Inputs read_inputs(kelo_ctx_t* ctx);

// A deposit's place in a chunk: its spot's address, its ToA jitter, and
// kNoise for a noise hit, which has its ToT in place of the charge.
constexpr uint32_t kAddress = (1u << 18) - 1, kJitterShift = 18, kNoise = 1u << 31;

// What the seed fixes for each pixel comes from a hash of its address,
// so that no table has to stay in cache: its threshold offset (near
// normal, 0.35 keV wide, from the sum of four bytes), ToT gain (1.7 a keV,
// 4 % spread) and pedestal (25, spread 2), each of the last two from the
// sum of two bytes. ToT = gain E + pedestal - c / (E - t), times the chip's factor.
// Each hit's charge gets electronic noise of 0.35 keV the same way, from a
// hash of its place in the stream; the ToT clock's phase dithers the count.
constexpr float kGain = 1.7f, kPedestal = 25, kCalibC = 40, kCalibT = 1.5f;
constexpr float kNoiseKev = 0.35f;
constexpr float kOffsetStep = 0.35f / 147.8f, kGainStep = kGain * 0.04f / 104.5f, kPedestalStep = 2.0f / 104.5f, kNoiseStep = kNoiseKev / 147.8f;
inline uint32_t mix(uint32_t x) {
    x ^= x >> 16, x *= 0x7feb352du, x ^= x >> 15, x *= 0x846ca68bu, x ^= x >> 16;
    return x;
}
// The sum of the four bytes of h, less their mean: near normal, 147.8 wide.
inline int byte_sum(uint32_t h) { return (int)((h & 255) + (h >> 8 & 255) + (h >> 16 & 255) + (h >> 24)) - 510; }
inline float pixel_offset(uint32_t h) { return (float)byte_sum(h) * kOffsetStep; }

// How the pixels answer a deposit now, read by the kernels.
struct Pixels {
    uint32_t seed_offset = 0, seed_gain = 0;  // of the pixels' hashes
    uint32_t seed_noise = 0;                  // of the hits' noise, per run
    std::vector<uint32_t> dead;               // a bit by address: masked, or its chip sees no signal
    bool any_dead = false;
    alignas(32) float thl[8] = {}, scale[8] = {};  // each chip's threshold (keV) and ToT factor, twice
};

// Entries to evaluate, in time order: each a charge (or a noise hit) at an
// offset from its deposit's spot at a time; `serial` numbers the first for
// the hits' noise.
struct Entries {
    const uint16_t* offset;  // (dy + 128) << 8 | (dx + 128); a noise hit's 0x8080
    const uint32_t* place;   // the spot y << 9 | x, the jitter bit, kNoise
    const float* kev;        // a noise hit's ToT
    const uint64_t* t;
    uint32_t serial;
};
// The pixel an entry lands on, and whether it is on the matrix (off it,
// an address on it all the same, for tables that are read before the cut).
inline uint32_t landing(uint32_t place, uint32_t offset, bool* on) {
    uint32_t px = (place & 511) + (offset & 255) - 128, py = (place >> 9 & 511) + (offset >> 8) - 128;
    *on = px < kSide && py < kSide;
    return (py << 9 | (px & 511)) & kAddress;
}

// Sees `count` entries through the pixels they land on and keeps those
// that fire: the address, ToT | walk << 16, index and time of each, in
// order. Returns how many fire; the arrays take whole vectors, so they
// hold `count` + kSlack.
constexpr size_t kSlack = 16;
size_t evaluate(const Pixels& px, const Entries& e, size_t count, uint32_t* address, uint32_t* tot_walk, uint32_t* index, uint64_t* when);

// The deposits a run draws from: each a cluster of charges at offsets from
// its spot, the most charge first.
enum DepositKind : uint32_t { KindXray, KindMip, KindAlpha, KindFlood, KindNoise };
struct Library {
    std::vector<uint32_t> first;  // deposit k has entries first[k] to first[k + 1], in groups of four
    std::vector<uint16_t> count;  // of which the first `count` are its own
    std::vector<uint16_t> offset;  // (dy + 128) << 8 | (dx + 128)
    std::vector<float> kev;
    std::vector<uint8_t> kind;     // by deposit
    std::vector<float> total;      // energy left in the sensor, by deposit
    size_t size() const { return kind.size(); }
};

// Noise hits, a Poisson process of `rate` a second over the pixels by
// their rates: noisy pixels and the noise floor near the threshold.
struct NoiseSource {
    double rate = 0;
    std::vector<uint32_t> address;  // by alias slot
    std::vector<uint64_t> alias;     // threshold << 32 | other slot
    std::vector<uint8_t> tot_span;   // ToTs 1 to span, by slot
    double surplus = 0;              // a tick: beyond the chips' readout, counted lost
};

// Where deposits land: a flat field (pixels at the chips' inner edges are
// three times as wide, so they see three times the flux) or an image.
struct Illumination {
    std::vector<uint32_t> address;  // by alias slot; empty: flat
    std::vector<uint64_t> alias;
};
// Sets the image (weights [x, y] at x * h + y), or flat for none.
int set_illumination(const float* image, size_t w, size_t h);

// Everything a run's stream needs, fixed when it begins.
struct Model {
    Pixels pixels;
    Library library;
    NoiseSource noise;
    std::shared_ptr<const Illumination> light;
    double events_per_tick = 0;  // deposits
    bool empty = true;           // nothing can ever fire
};

// Draws a run's model: `rate` hits a second at the default settings.
std::shared_ptr<const Model> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, double rate);

// What made a delivered hit: the deposit (unique in the run), its kind, its
// energy and the charge of this hit, in keV.
struct Truth {
    uint64_t id;
    float kev, deposit_kev;
    uint32_t kind, reserved;
};

inline uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// -log(u) of u = r / 2^64, to about 1e-7, from a small table: r = 2^(63 -
// k) (1 + f), -log(u) = (k + 1) log 2 - log(1 + f).
extern const std::array<double, 1025> kLogTable;
inline double exponential(uint64_t r) {
    int k = std::countl_zero(r | 1);
    uint64_t m = r << k << 1;  // the bits after the leading one
    uint32_t i = (uint32_t)(m >> 54);
    double f = (double)(m << 10 >> 11) * 0x1p-53;
    return (double)(k + 1) * 0.6931471805599453 - (kLogTable[i] + (kLogTable[i + 1] - kLogTable[i]) * f);
}

// The text kelosim_control_error() gives for a refused control call.
void control_error(std::string text);

// Where a run must not begin: an error text, or empty.
std::string refusal(kelo_ctx_t* ctx);

}  // namespace phys
