// The vector kernels of the simulated acquisition, one set per instruction
// set, and the one place that picks the set in use.
#pragma once

#include "physics.hpp"

#include <kelo/kelo.h>

namespace phys {

// (t * scale) >> 32: a time scaled by a 32.32 fixed-point factor (times
// within a delivery are far below 2^53, where doubles are exact).
inline uint64_t scaled(uint64_t t, uint64_t scale) { return (uint64_t)(int64_t)((double)(int64_t)t * ((double)scale * 0x1p-32)); }

// How a delivery's stream times, late by a hit's walk, become ToAs:
// offset + (t + walk - origin) * scale (32.32 fixed point), or unscaled
// (0) t + walk + offset.
struct TimeBase {
    uint64_t origin = 0, scale = 0, offset = 0;
    uint64_t toa(uint64_t t, uint32_t walk) const { return (scale ? scaled(t + walk - origin, scale) : t + walk) + offset; }
};

// Writes n records of hits (address, ToT | walk << 16, stream time) from
// out on; past the caches (non-temporal stores) if asked.
using RecordWriter = void (*)(toa_tot_struct* out, const TimeBase& time, bool past_caches, const uint32_t* a, const uint32_t* tw, const uint64_t* t, size_t n);
using Evaluator = size_t (*)(const Pixels& px, const Entries& e, size_t count, uint32_t* address, uint32_t* tot_walk, uint32_t* index, uint64_t* when);

// What the deposits of a block are drawn with: the mean gap between them
// (2^-16 ticks), the library's size and the share of noise hits (of 2^32).
struct DrawPlan {
    double mean_gap;
    uint32_t lib_size, noise_share;
};
constexpr uint32_t kBlock = 64;  // deposits drawn at a time, four draws each
// Draws a block of deposits from the 32-bit hashes of counter `ctr` (a
// multiple of 256) under `key`: each one's gap from the last (2^-16 ticks),
// and either a library entry and a spot on the flat field (jitter bit
// included), or, for a noise hit, kNoise with eight random bits in `place`
// and the draws for its pixel in `pick` and `aux`. The arrays are 64-byte
// aligned.
using Depositor = void (*)(const DrawPlan& p, uint32_t ctr, uint32_t key, uint64_t* gap, uint32_t* pick, uint32_t* place, uint32_t* aux);

struct Kernels {
    const char* name;  // "avx512", "avx2" or "plain"
    Evaluator evaluate;
    RecordWriter records;
    Depositor deposits;
};

// -log(u) of u = (r | 1) / 2^32: a float polynomial of log on [1/sqrt 2,
// sqrt 2), each step rounded alike in every kernel (no fused multiply-add).
inline __attribute__((always_inline)) double exponential32(uint32_t r) {
    const float x = (float)(r | 1u);
    const uint32_t b = std::bit_cast<uint32_t>(x);
    int e = (int)(b >> 23) - 127;
    float m = std::bit_cast<float>((b & 0x7FFFFFu) | 0x3F800000u);
    const bool big = m > 1.41421356f;
    m = big ? m * 0.5f : m;
    e += big;
    const float f = m - 1.0f, z = f * f;
    float y = 7.0376836292E-2f;
    y = y * f + -1.1514610310E-1f;
    y = y * f + 1.1676998740E-1f;
    y = y * f + -1.2420140846E-1f;
    y = y * f + 1.4249322787E-1f;
    y = y * f + -1.6668057665E-1f;
    y = y * f + 2.0000714765E-1f;
    y = y * f + -2.4999993993E-1f;
    y = y * f + 3.3333331174E-1f;
    y = y * f * z + -0.5f * z;
    return (double)(32 - e) * 0.6931471805599453 - (double)(f + y);
}

// The block's draws, written once for the compiler to widen for each set:
// draw q of deposit j is the hash of ctr + 64 q + j under key.
inline __attribute__((always_inline)) void deposits_of(const DrawPlan& p, uint32_t ctr, uint32_t key, uint64_t* gap, uint32_t* pick, uint32_t* place,
                                                       uint32_t* aux) {
    for (uint32_t j = 0; j < kBlock; ++j) {
        const uint32_t d0 = mix((ctr + j) ^ key), d1 = mix((ctr + kBlock + j) ^ key), d2 = mix((ctr + 2 * kBlock + j) ^ key),
                       d3 = mix((ctr + 3 * kBlock + j) ^ key);
        gap[j] = (uint64_t)(int64_t)(exponential32(d0) * p.mean_gap);
        // A column (row) in 516 steps: those at the chips' inner edges are three wide.
        const uint32_t u = (d3 & 0xFFFF) * 516 >> 16, v = (d3 >> 16) * 516 >> 16;
        const uint32_t x = u - std::min(u - std::min(u, 255u), 2u) - std::min(u - std::min(u, 258u), 2u);
        const uint32_t y = v - std::min(v - std::min(v, 255u), 2u) - std::min(v - std::min(v, 258u), 2u);
        const bool noise = d1 < p.noise_share || p.lib_size == 0;
        pick[j] = noise ? d2 : (d2 >> 16) * p.lib_size >> 16;
        place[j] = noise ? kNoise | (d0 & 255) : (y << 9 | x) | (d2 & 1) << kJitterShift;
        aux[j] = d3;
    }
}

// The widest set the CPU has (AVX-512 F, BW and DQ; AVX2), or a narrower
// one that the environment variable KELOSIM_SIMD names ("avx2", "plain":
// what CPUs without AVX2 run), decided once on first use.
const Kernels& kernels();

// The sets; those the build or the CPU lacks are null.
extern const Kernels kPlainKernels;
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();

// The plain evaluation of entries [from, count) written from output n on,
// indices counted from 0: what the vector loops leave. Returns the total.
size_t evaluate_rest(const Pixels& px, const Entries& e, size_t from, size_t count, size_t n, uint32_t* address, uint32_t* tot_walk, uint32_t* index,
                     uint64_t* when);
// One record, the plain way.
void write_record(toa_tot_struct* out, const TimeBase& time, bool past_caches, uint32_t a, uint32_t tw, uint64_t t);

// Hashes an entry's place in the stream to the noise of its charge (keV)
// and to the phase of its ToT clock (0 to 1).
inline float charge_noise(uint32_t h) { return (float)byte_sum(h) * kNoiseStep; }
inline float clock_phase(uint32_t h) { return (float)(mix(h ^ 0x9E3779B9u) >> 8) * 0x1p-24f; }
constexpr uint32_t kNoiseWalk = 20;  // ticks a noise hit fires late

}  // namespace phys
