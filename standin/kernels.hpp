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

// A deposit's place: the library entries' offsets (dx + 128, dy + 128)
// go to (bx + dx + 128, by + dy + 128) with the jitter bit, at time t.
struct Placement {
    uint32_t bx, by, jitter, local;
    uint64_t t;
};
// Writes library entries [from, end) placed by p, those on the matrix,
// from entry n on (word, keV, time and deposit; up to 16 past the last
// written); returns the new n.
using Placer = size_t (*)(const uint16_t* offset, const float* charge, uint32_t from, uint32_t end, const Placement& p, uint32_t* word, float* kev,
                          uint64_t* when, uint32_t* dep, size_t n);

// splitmix's draws n + 1 on from state s (a counter's hashes, so that
// they are drawn side by side): out[i] = mix64(s + (i + 1) * gamma).
using Drawer = void (*)(uint64_t s, uint64_t* out, size_t n);

struct Kernels {
    const char* name;  // "avx512", "avx2" or "plain"
    Evaluator evaluate;
    RecordWriter records;
    Placer place;
    Drawer draws;
};

// The draws, written once for the compiler to widen for each set.
inline __attribute__((always_inline)) void draws_of(uint64_t s, uint64_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint64_t z = s + (i + 1) * 0x9e3779b97f4a7c15;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        out[i] = z ^ (z >> 31);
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
