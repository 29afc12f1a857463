// The detector model behind the simulated acquisition: sources deposit
// charge, the device's present settings decide what becomes a hit.
//
// An acquisition draws a pool of hits from the model when it begins; the
// engine then cuts deliveries out of the pool, so the per-hit cost of a
// delivery is a copy. Pool times are cluster times in ToA ticks; the
// time-walk of each hit rides along in the upper bits of its ToT field.
#pragma once

#include "parts.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace phys {

constexpr uint32_t kSide = 512, kChip = 256, kPixels = kSide * kSide;
constexpr double kTicksPerSecond = 6.4e8;  // ToA ticks of 1.5625 ns
constexpr uint32_t kTotMask = 0x3FF, kWalkShift = 16;

// What the model reads of a context when an acquisition begins.
struct Inputs {
    std::vector<sim::ChipState> chips;  // chip = y / 256 * 2 + x / 256
    std::vector<uint8_t> mask;          // [x, y] at x * mask_h + y
    size_t mask_w = 0, mask_h = 0;
    float bias = 50;         // sensor supply "bias-0", volts
    float temperature = 20;  // cooling unit "cooling-0", degrees C
};
Inputs read_inputs(kelo_ctx_t* ctx);

// One pool entry, laid out like a toa_tot_struct: address, ToT (low 10
// bits) with the walk in ticks above bit 16, cluster time in ticks.
struct Hit {
    uint32_t address;
    uint32_t tot_walk;
    uint64_t t;
};

struct Pool {
    std::vector<Hit> hits;  // n entries, then the first ones again one period later
    size_t n = 0;
    uint64_t period = 0;  // ticks the n entries cover
};

// Draws a pool of at least `want` hits (fewer when the settings let little
// through) whose times give `rate` hits a second at the default settings;
// by_toa: with each walk added to its time, in time order.
std::shared_ptr<const Pool> draw(const Inputs& in, uint64_t pixel_seed, uint64_t run_seed, size_t want, size_t tail, double rate, bool by_toa);

// The text kelosim_control_error() gives for a refused control call.
void control_error(std::string text);

// Where a run must not begin: an error text, or empty.
std::string refusal(kelo_ctx_t* ctx);

}  // namespace phys
