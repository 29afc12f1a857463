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
    mean_gap_ = total > 0 ? 65536.0 / total : 0x1p62;
    noise_share_ = total > 0 ? (uint32_t)std::min(noise / total * 0x1p32, 4294967295.0) : 0;
    double entries = m.library.size() ? (double)m.library.kev.size() / (double)m.library.size() : 1;
    double hits_per_tick = m.events_per_tick * entries + noise;
    expected_gap_ = hits_per_tick > 0 ? std::max(1.0 / hits_per_tick, 1e-3) : 1e12;
}

void Stream::make_pending() {
    clock_ += (uint64_t)(exponential(splitmix(rng_)) * mean_gap_);
    pending_t_ = clock_ >> 16, pending_r_ = splitmix(rng_), pending_ = true;
}

size_t Stream::fill_chunk(uint64_t until, size_t room) {
    const Model& m = *model_;
    const Library& lib = m.library;
    const Illumination& light = *m.light;
    size_t n = 0;
    if (truth_) local_.clear();
    while (n < room) {
        if (!pending_) make_pending();
        if (pending_t_ >= until) break;
        pending_ = false;
        uint64_t r = pending_r_, t = pending_t_, r2 = splitmix(rng_);
        uint32_t local = (uint32_t)local_.size();
        if ((uint32_t)r < noise_share_) {  // a noise hit
            uint32_t slot = alias_pick(m.noise.alias, r2);
            word_[n] = m.noise.address[slot] | kNoise, kev_[n] = (float)(1 + (r2 >> 24 & 0xFF) % m.noise.tot_span[slot]), t_[n] = t, dep_[n] = local, ++n;
            if (truth_) local_.push_back({deposits_, 0, KindNoise});
            ++deposits_;
            continue;
        }
        uint32_t k = (uint32_t)((r >> 32) * lib.size() >> 32), x, y;
        if (light.alias.empty()) {
            x = kWide[(r2 & 0xFFFF) * 516 >> 16], y = kWide[(r2 >> 16 & 0xFFFF) * 516 >> 16];
        } else {
            uint32_t a = light.address[alias_pick(light.alias, splitmix(rng_))];
            x = a & 511, y = a >> 9;
        }
        uint32_t jitter = (uint32_t)(r2 >> 40 & 1) << kJitterShift;
        uint32_t from = lib.first[k], to = std::min<uint32_t>(lib.first[k + 1], from + (uint32_t)kMaxDeposit);
        const uint16_t* off = lib.offset.data();
        for (uint32_t e = from; e < to; ++e) {
            uint32_t px = x + (off[e] & 255) - 128, py = y + (off[e] >> 8) - 128;
            word_[n] = (py << 9 | (px & 511)) | jitter, kev_[n] = lib.kev[e], t_[n] = t, dep_[n] = local;
            n += px < kSide && py < kSide;  // cut at the matrix's edges
        }
        if (truth_) local_.push_back({deposits_, lib.total[k], lib.kind[k]});
        ++deposits_;
    }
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
