// The stream's deposits, dead time and readout (stream.hpp).
#include "stream.hpp"

namespace phys {
namespace {

// Column (or row) of a place across the sensor in 516 steps: the pixels at
// the chips' inner edges are three steps wide.
constexpr std::array<uint16_t, 516> kWide = [] {
    std::array<uint16_t, 516> t{};
    for (uint32_t i = 0; i < 516; ++i) t[i] = (uint16_t)(i < 255 ? i : i < 258 ? 255 : i < 261 ? 256 : i - 4);
    return t;
}();

uint32_t alias_pick(const std::vector<uint64_t>& table, uint64_t r) {
    uint32_t slot = (uint32_t)((r >> 32) * table.size() >> 32);
    uint64_t e = table[slot];
    return (uint32_t)r < (uint32_t)(e >> 32) ? slot : (uint32_t)e;
}

}  // namespace

Stream::Stream(std::shared_ptr<const Model> model, uint64_t seed, uint64_t keep)
    : model_(std::move(model)), k_(kernels()), rng_(seed), keep_(keep), recent_(new Recent[1u << kRecentBits]()) {
    const Model& m = *model_;
    double noise = m.noise.rate / kTicksPerSecond, total = m.events_per_tick + noise;
    mean_gap_ = total > 0 ? std::min(65536.0 / total, 1e17) : 1e17;  // the clock never overflows
    noise_share_ = total > 0 ? (uint32_t)std::min(noise / total * 0x1p32, 4294967295.0) : 0;
    double entries = m.library.size() ? (double)m.library.kev.size() / (double)m.library.size() : 1;
    double hits_per_tick = m.events_per_tick * entries + noise;
    expected_gap_ = hits_per_tick > 0 ? std::max(1.0 / hits_per_tick, 1e-3) : 1e12;
}

void Stream::draw_ahead() {
    // Four draws a deposit: its gap, and those of its kind, library entry
    // and place. splitmix's draws are a counter's hashes: the block's draws
    // do not depend on one another, only the times' running sum does.
    alignas(64) uint64_t r[4 * kAhead];
    k_.draws(rng_, r, 4 * kAhead);
    const double mean_gap = mean_gap_;
    uint64_t clock = clock_;
    for (uint32_t j = 0; j < kAhead; ++j) {
        clock += (uint64_t)(int64_t)(exponential(r[4 * j]) * mean_gap);  // far below 2^63
        ahead_t_[j] = clock >> 16, ahead_r_[j] = r[4 * j + 1], ahead_r2_[j] = r[4 * j + 2], ahead_r3_[j] = r[4 * j + 3];
    }
    clock_ = clock, rng_ += 4 * kAhead * 0x9e3779b97f4a7c15, ahead_at_ = 0;
}

size_t Stream::fill_chunk(uint64_t until, size_t room) {
    if (truth_) local_.clear();
    return truth_ ? fill<true>(until, room) : fill<false>(until, room);
}

template <bool kTruth>
size_t Stream::fill(uint64_t until, size_t room) {
    const Model& m = *model_;
    const Library& lib = m.library;
    const Illumination& light = *m.light;
    // Locals, which the stores to the chunk cannot change.
    const uint32_t* first = lib.first.data();
    const uint16_t* count = lib.count.data();
    const uint16_t* off = lib.offset.data();
    const float* charge = lib.kev.data();
    const uint64_t lib_size = lib.size();
    const Placer place = k_.place;
    constexpr uint32_t kLookAhead = 16;
    const bool flat = light.alias.empty();
    const uint32_t noise_share = noise_share_;
    uint32_t* word = word_;
    float* kev = kev_;
    uint64_t* when = t_;
    uint32_t* dep = dep_;
    uint64_t deposits = deposits_;
    size_t n = 0;
    while (n < room && next_time() < until) {
        uint32_t at = ahead_at_;
        for (; at < kAhead && n < room && ahead_t_[at] < until; ++at, ++deposits) {
            const uint64_t t = ahead_t_[at], r = ahead_r_[at], r2 = ahead_r2_[at];
            const uint32_t local = kTruth ? (uint32_t)local_.size() : 0;
            // The library is larger than the nearest caches: the entries of a
            // deposit some way ahead are on their way while this one is written.
            if (at + kLookAhead < kAhead && lib_size) {
                uint32_t e = first[(uint32_t)((ahead_r_[at + kLookAhead] >> 32) * lib_size >> 32)];
                __builtin_prefetch(off + e), __builtin_prefetch(charge + e);
            }
            if ((uint32_t)r < noise_share) [[unlikely]] {  // a noise hit
                uint32_t slot = alias_pick(m.noise.alias, r2);
                word[n] = m.noise.address[slot] | kNoise, kev[n] = (float)(1 + (r2 >> 24 & 0xFF) % m.noise.tot_span[slot]), when[n] = t, dep[n] = local, ++n;
                if (kTruth) local_.push_back({deposits, 0, KindNoise});
                continue;
            }
            uint32_t k = (uint32_t)((r >> 32) * lib_size >> 32), x, y;
            if (flat) [[likely]] {
                x = kWide[(r2 & 0xFFFF) * 516 >> 16], y = kWide[(r2 >> 16 & 0xFFFF) * 516 >> 16];
            } else {
                uint32_t a = light.address[alias_pick(light.alias, ahead_r3_[at])];
                x = a & 511, y = a >> 9;
            }
            const Placement at_place{x - 128, y - 128, (uint32_t)(r2 >> 40 & 1) << kJitterShift, local, t};
            n = place(off, charge, first[k], first[k] + count[k], at_place, word, kev, when, dep, n);
            if (kTruth) local_.push_back({deposits, lib.total[k], lib.kind[k]});
        }
        ahead_at_ = at;
    }
    deposits_ = deposits;
    return n;
}

size_t Stream::settle(size_t fired) {
    Recent* recent = recent_.get();
    size_t n = 0;
    for (size_t j = 0; j < fired; ++j) {
        uint32_t a = address_[j], tw = tot_walk_[j];
        uint64_t toa = when_[j] + (tw >> kWalkShift);
        uint32_t c = (uint32_t)(toa >> 4);
        // Two places a pixel may sit in: its own, or the one beside it
        // when another pixel that is still busy has its own.
        Recent* pair = recent + ((a * 0x9E3779B1u) >> (32 - kRecentBits) & ~1u);
        auto busy = [c](const Recent& r) { return (uint32_t)(r.until - c) - 1 < (1u << 16); };  // not past, nor wrapped
        int at = pair[1].address == a + 1;
        if (pair[at].address == a + 1 && busy(pair[at])) {
            ++losses_.dead;
            continue;
        }
        if (pair[at].address != a + 1 && busy(pair[0])) at = 1;
        pair[at] = {a + 1, c + (tw & kTotMask) + kDeadCoarse};
        uint64_t& free = readout_[(a >> 16 & 2) | (a >> 8 & 1)];
        if (free > toa + kReadoutQueue) {  // the chip's readout is full
            ++losses_.readout;
            continue;
        }
        free = std::max(free, toa) + kReadoutTicks;
        address_[n] = a, tot_walk_[n] = tw, when_[n] = when_[j], index_[n] = index_[j], ++n;
    }
    if (model_->noise.surplus > 0 && fired) {
        uint64_t now = when_[0];
        losses_.readout += (uint64_t)((double)(now - surplus_start_) * model_->noise.surplus);
        surplus_start_ = now;
    }
    return n;
}

}  // namespace phys
