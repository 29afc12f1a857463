// The detector model behind the simulated acquisition: sources deposit
// charge, the device's present settings decide what becomes a hit.
//
// An acquisition draws a pool of deposits from the model when it begins;
// the engine then streams hits out of it: each pass over the pool moves
// the clusters to new places on the matrix and sees them through the
// pixels they land on (threshold, gain, mask), so the data stays fresh
// while its per-hit cost stays a few dozen vector operations.
#pragma once

#include "parts.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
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

// A deposit's word: its address, the ToA jitter of its cluster, whether
// it starts a cluster, and kNoise for a noisy pixel's hit, which stays
// where it is with its ToT in place of the charge.
constexpr uint32_t kAddress = (1u << 18) - 1, kJitterShift = 18, kClusterStart = 1u << 19, kNoise = 1u << 31;

// What the seed fixes for each pixel comes from a hash of its address,
// so that no table has to stay in cache: its threshold offset (near
// normal, 0.35 keV wide, from the sum of four bytes), ToT gain (1.7 a keV,
// 4 % spread) and pedestal (25, spread 2), each of the last two from the
// sum of two bytes. ToT = gain E + pedestal - c / (E - t), times the chip's factor.
constexpr float kGain = 1.7f, kPedestal = 25, kCalibC = 40, kCalibT = 1.5f;
constexpr float kOffsetStep = 0.35f / 147.8f, kGainStep = kGain * 0.04f / 104.5f, kPedestalStep = 2.0f / 104.5f;
inline uint32_t mix(uint32_t x) {
    x ^= x >> 16, x *= 0x7feb352du, x ^= x >> 15, x *= 0x846ca68bu, x ^= x >> 16;
    return x;
}
inline float pixel_offset(uint32_t h) { return (float)((int)((h & 255) + (h >> 8 & 255) + (h >> 16 & 255) + (h >> 24)) - 510) * kOffsetStep; }

// The deposits of a pool, in time order, and how the pixels answer them.
struct Pool {
    std::vector<uint32_t> word;
    std::vector<float> kev;   // charge, or a noisy pixel's ToT
    std::vector<uint64_t> t;  // cluster time in ticks
    size_t n = 0;             // 0: nothing can ever fire
    uint64_t period = 0;      // ticks the n entries cover
    uint32_t seed_offset = 0, seed_gain = 0;  // of the pixels' hashes
    std::vector<uint32_t> dead;               // a bit by address: masked, or its chip sees no signal
    bool any_dead = false;
    // What made each entry (its deposit, for the truth channel): the
    // deposit's kind and energy by deposit, `deposits` of them a pass.
    std::vector<uint32_t> deposit;
    std::vector<uint8_t> deposit_kind;
    std::vector<float> deposit_kev;
    alignas(32) float thl[8] = {}, scale[8] = {};  // each chip's threshold (keV) and ToT factor, twice
};

// What made a delivered hit: the deposit (unique in the run), its kind, its
// energy and the charge of this hit, in keV.
enum DepositKind : uint32_t { KindXray, KindMip, KindAlpha, KindFlood, KindNoise };
struct Truth {
    uint64_t id;
    float kev, deposit_kev;
    uint32_t kind, reserved;
};

// The widest evaluation in use: 2 AVX-512, 1 AVX2, 0 plain.
int vector_level();

// Sees `count` deposits from `from` on moved by (dx, dy) through the pixels
// they land on and keeps those that fire: the address, ToT | walk << 16,
// index (from `from`) and time of each, in order. Returns how many fire;
// the arrays take whole vectors, so they hold `count` + kSlack.
constexpr size_t kSlack = 16;
size_t evaluate(const Pool& p, size_t from, size_t count, uint32_t dx, uint32_t dy, uint32_t* address, uint32_t* tot_walk, uint32_t* index,
                uint64_t* when);

// Where a stream of hits stands: the next entry, the laps done, the
// translation of the clusters until `seg_end`, and the random state of
// the moves and of the packet loss. Copies replay the same hits.
struct Cursor {
    size_t pos = 0, seg_end = 0;
    uint64_t lap = 0;  // ticks added to the entries' times
    uint64_t laps = 0;
    uint32_t dx = 0, dy = 0;
    uint64_t rng = 0;
    uint64_t keep = 1ull << 32;  // of 2^32 hits that pass, those that arrive
};

inline uint64_t splitmix(uint64_t& s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// Time of the cursor's next entry.
inline uint64_t now(const Pool& p, const Cursor& c) { return p.t[c.pos] + c.lap; }

// Streams hits from the cursor until `max_pass` hits passed their pixel's
// threshold, `max_entries` entries were seen or the next entry's time is at
// `until`; emit(k, address, ToT | walk << 16, t, arrives) gets every hit
// that passed, arrives 1 for one that arrives and 0 for one lost on the
// data path (so that sinks need not branch), k the number of hits that
// arrived before it (a sink with batch(k, addresses, ToT | walk words,
// times less the lap, lap, n) takes the hits of a stretch that all arrive
// at once); *emitted (if not null) gets the number that arrived, and
// truth (if not null) what made each.
// Returns the hits that passed (those lost on the data path included).
template <class Emit>
size_t stream(const Pool& p, Cursor& c, size_t max_pass, uint64_t until, size_t max_entries, size_t* emitted, Emit&& emit, Truth* truth = nullptr) {
    if (emitted) *emitted = 0;
    if (!p.n) return 0;
    std::remove_reference_t<Emit> sink(emit);  // a copy the compiler may keep in registers
    constexpr size_t kChunk = 256;
    alignas(64) uint32_t address[kChunk + kSlack], tot_walk[kChunk + kSlack], index[kChunk + kSlack];
    alignas(64) uint64_t when[kChunk + kSlack];
    const bool lossy = c.keep <= 0xFFFFFFFFull;
    size_t passed = 0, seen = 0, m = 0;
    while (passed < max_pass && seen < max_entries) {
        if (c.pos == c.seg_end) {  // at a cluster's start: the next ones go elsewhere
            uint64_t r = splitmix(c.rng);
            c.dx = (uint32_t)r & 511, c.dy = (uint32_t)(r >> 9) & 511;
            size_t end = std::min(c.pos + 2048, p.n);
            while (end < p.n && !(p.word[end] & kClusterStart)) ++end;
            c.seg_end = end;
        }
        size_t count = std::min({kChunk, c.seg_end - c.pos, max_entries - seen});
        const uint64_t* t = p.t.data() + c.pos;
        if (t[count - 1] + c.lap >= until) {  // the stream ends at `until`
            if (t[0] + c.lap >= until) break;
            count = (size_t)(std::lower_bound(t, t + count, until - c.lap) - t);
        }
        size_t fired = evaluate(p, c.pos, count, c.dx, c.dy, address, tot_walk, index, when);
        size_t take = std::min(fired, max_pass - passed);
        const uint64_t lap = c.lap;
        auto made = [&](size_t j) {
            size_t at = c.pos + index[j];
            uint32_t dep = p.deposit[at];
            return Truth{c.laps * p.deposit_kind.size() + dep, p.word[at] & kNoise ? 0.0f : p.kev[at], p.deposit_kev[dep], p.deposit_kind[dep], 0};
        };
        if (truth && !lossy)
            for (size_t j = 0; j < take; ++j) truth[m + j] = made(j);
        if (lossy)
            for (size_t j = 0; j < take; ++j) {
                uint32_t arrives = (splitmix(c.rng) >> 32) < c.keep;
                if (truth) truth[m] = made(j);
                sink(m, address[j], tot_walk[j], when[j] + lap, arrives);
                m += arrives;
            }
        else {
            if constexpr (requires { sink.batch(m, address, tot_walk, when, lap, take); })
                sink.batch(m, address, tot_walk, when, lap, take);
            else
                for (size_t j = 0; j < take; ++j) sink(m + j, address[j], tot_walk[j], when[j] + lap, 1u);
            m += take;
        }
        passed += take;
        size_t used = take < fired ? index[take - 1] + 1 : count;  // up to the last hit taken
        c.pos += used, seen += used;
        if (c.pos == p.n) c.pos = 0, c.seg_end = 0, c.lap += p.period, ++c.laps;
    }
    if (emitted) *emitted = m;
    return passed;
}

// Draws a pool of about `want` deposits (fewer when the settings let
// little through) whose times give `rate` hits a second at the default
// settings, and the pixels' answers to the settings.
std::shared_ptr<const Pool> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, size_t want, double rate);

// The text kelosim_control_error() gives for a refused control call.
void control_error(std::string text);

// Where a run must not begin: an error text, or empty.
std::string refusal(kelo_ctx_t* ctx);

}  // namespace phys
