// The stream's deposits, dead time and readout (stream.hpp).
#include "stream.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace phys {
namespace {

uint32_t alias_pick(const std::vector<uint64_t>& table, uint64_t r) {
    uint32_t slot = (uint32_t)((r >> 32) * table.size() >> 32);
    uint64_t e = table[slot];
    return (uint32_t)r < (uint32_t)(e >> 32) ? slot : (uint32_t)e;
}

// Copies a group of four library entries to a chunk, each with its
// deposit's place and time.
inline void copy_group(const uint16_t* __restrict from_offset, const float* __restrict from_kev, uint32_t p, uint64_t t, uint16_t* __restrict offset,
                       float* __restrict kev, uint32_t* __restrict place, uint64_t* __restrict when) {
#if defined(__x86_64__)
    _mm_storel_epi64((__m128i*)offset, _mm_loadl_epi64((const __m128i*)from_offset));
    _mm_storeu_si128((__m128i*)kev, _mm_loadu_si128((const __m128i*)from_kev));
    _mm_storeu_si128((__m128i*)place, _mm_set1_epi32((int)p));
    const __m128i tt = _mm_set1_epi64x((long long)t);
    _mm_storeu_si128((__m128i*)when, tt), _mm_storeu_si128((__m128i*)(when + 2), tt);
#else
    std::memcpy(offset, from_offset, 4 * sizeof(uint16_t));
    std::memcpy(kev, from_kev, 4 * sizeof(float));
    for (int j = 0; j < 4; ++j) place[j] = p, when[j] = t;
#endif
}

}  // namespace

Stream::Stream(std::shared_ptr<const Model> model, uint64_t seed, uint64_t keep)
    : model_(std::move(model)),
      k_(kernels()),
      rng_(seed),
      seed_(seed),
      light_rng_(seed ^ 0x6c696768745f7370ull),
      keep_(keep),
      busy_(new uint32_t[kPixels]()) {
    const Model& m = *model_;
    double noise = m.noise.rate / kTicksPerSecond, total = m.events_per_tick + noise;
    mean_gap_ = total > 0 ? std::min(65536.0 / total, 1e17) : 1e17;  // the clock never overflows
    noise_share_ = total > 0 ? (uint32_t)std::min(noise / total * 0x1p32, 4294967295.0) : 0;
    double entries = m.library.size() ? (double)m.library.kev.size() / (double)m.library.size() : 1;
    double hits_per_tick = m.events_per_tick * entries + noise;
    expected_gap_ = hits_per_tick > 0 ? std::max(1.0 / hits_per_tick, 1e-3) : 1e12;
}

void Stream::draw_ahead() {
    // The block's draws are hashes of a counter: they do not depend on one
    // another, only the times' running sum does.
    if ((uint32_t)draws_ == 0) key_ = mix(mix((uint32_t)(draws_ >> 32) ^ (uint32_t)seed_) + (uint32_t)(seed_ >> 32));
    alignas(64) uint64_t gap[kAhead];
    k_.deposits({mean_gap_, (uint32_t)model_->library.size(), noise_share_}, (uint32_t)draws_, key_, gap, ahead_k_, ahead_place_, ahead_aux_);
    uint64_t clock = clock_;
    for (uint32_t j = 0; j < kAhead; ++j) clock += gap[j], ahead_t_[j] = clock >> 16;  // far below 2^63
    clock_ = clock, draws_ += 4 * kAhead, ahead_at_ = 0;
    const Illumination& light = *model_->light;
    if (!light.alias.empty())  // an image: the spots from its alias table
        for (uint32_t j = 0; j < kAhead; ++j)
            if (!(ahead_place_[j] & kNoise)) {
                uint32_t a = light.address[alias_pick(light.alias, splitmix(light_rng_))];
                ahead_place_[j] = (ahead_place_[j] & ~kAddress) | a;
            }
}

size_t Stream::fill_chunk(uint64_t until, size_t room) {
    if (truth_) local_.clear();
    return truth_ ? fill<true>(until, room) : fill<false>(until, room);
}

template <bool kTruth>
size_t Stream::fill(uint64_t until, size_t room) {
    const Model& m = *model_;
    const Library& lib = m.library;
    // Locals, which the stores to the chunk cannot change.
    const uint32_t* first = lib.first.data();
    const uint16_t* count = lib.count.data();
    const uint16_t* off = lib.offset.data();
    const float* charge = lib.kev.data();
    uint16_t* offset = offset_;
    uint32_t* place = place_;
    float* kev = kev_;
    uint64_t* when = t_;
    uint32_t* dep = dep_;
    uint64_t deposits = deposits_;
    size_t n = 0;
    while (n < room) {
        if (ahead_at_ == kAhead) draw_ahead();
        uint32_t at = ahead_at_;
        for (; at < kAhead && n < room && ahead_t_[at] < until; ++at, ++deposits) {
            const uint64_t t = ahead_t_[at];
            const uint32_t k = ahead_k_[at], p = ahead_place_[at];
            const uint32_t local = kTruth ? (uint32_t)local_.size() : 0;
            if (p & kNoise) [[unlikely]] {  // a noise hit
                uint32_t slot = alias_pick(m.noise.alias, (uint64_t)k << 32 | ahead_aux_[at]);
                offset[n] = 0x8080, place[n] = m.noise.address[slot] | kNoise, kev[n] = (float)(1 + (p & 255) % m.noise.tot_span[slot]), when[n] = t;
                if (kTruth) dep[n] = local, local_.push_back({deposits, 0, KindNoise});
                ++n;
                continue;
            }
            // Whole groups of four, the padding past the deposit's own
            // entries overwritten by the next.
            const uint32_t e = first[k], c = count[k];
            for (uint32_t g = 0; g < c; g += 4) copy_group(off + e + g, charge + e + g, p, t, offset + n + g, kev + n + g, place + n + g, when + n + g);
            if (kTruth)
                for (uint32_t j = 0; j < c; ++j) dep[n + j] = local;
            n += c;
            if (kTruth) local_.push_back({deposits, lib.total[k], lib.kind[k]});
        }
        ahead_at_ = at;
        if (at < kAhead) break;  // the chunk is full, or the next deposit is at `until`
    }
    deposits_ = deposits;
    return n;
}

size_t Stream::before(uint64_t end, size_t fired) {
    std::erase_if(waiting_, [end](const Waiting& h) { return h.toa() >= end; });
    size_t n = 0;
    for (size_t j = 0; j < fired; ++j)
        if (when_[j] + (tot_walk_[j] >> kWalkShift) < end) address_[n] = address_[j], tot_walk_[n] = tot_walk_[j], when_[n] = when_[j], index_[n] = index_[j], ++n;
    return n;
}

size_t Stream::settle(size_t fired) {
    uint32_t* busy = busy_.get();
    uint64_t readout[4];
    std::copy(readout_, readout_ + 4, readout);
    uint64_t dead = 0, full = 0;
    // Whether hit j stays: its pixel is not busy, and its chip's readout has room.
    auto stays = [&](size_t j) {
        const uint32_t a = address_[j], tw = tot_walk_[j];
        const uint64_t toa = when_[j] + (tw >> kWalkShift);
        const uint32_t c = (uint32_t)(toa >> 4);
        uint32_t& until = busy[a];
        if ((uint32_t)(until - c) - 1 < (1u << 16)) [[unlikely]] {  // still busy (not past, nor wrapped)
            ++dead;
            return false;
        }
        until = c + (tw & kTotMask) + kDeadCoarse;
        uint64_t& free = readout[(a >> 16 & 2) | (a >> 8 & 1)];
        if (free > toa + kReadoutQueue) [[unlikely]] {  // the chip's readout is full
            ++full;
            return false;
        }
        free = std::max(free, toa) + kReadoutTicks;
        return true;
    };
    // The table is larger than the nearest caches: the pixels of the chunk
    // are on their way before they are asked.
    for (size_t i = 0; i < fired; ++i) __builtin_prefetch(busy + address_[i], 1);
    // Most chunks lose nothing: the hits move only after the first loss.
    size_t j = 0;
    while (j < fired && stays(j)) ++j;
    size_t n = j;
    for (j = j + 1; j < fired; ++j)
        if (stays(j)) address_[n] = address_[j], tot_walk_[n] = tot_walk_[j], when_[n] = when_[j], index_[n] = index_[j], ++n;
    std::copy(readout, readout + 4, readout_);
    losses_.dead += dead, losses_.readout += full;
    if (model_->noise.surplus > 0 && fired) {
        uint64_t now = when_[0];
        losses_.readout += (uint64_t)((double)(now - surplus_start_) * model_->noise.surplus);
        surplus_start_ = now;
    }
    return n;
}

}  // namespace phys
