// The plain kernels: what CPUs without AVX2 run, and what the vector ones
// match hit for hit.
#include "kernels.hpp"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace phys {
namespace {

// Hands the whole range [0, count) to evaluate_rest, with output and index counting both starting
// at 0, and returns how many hits it kept.
size_t evaluate_plain(const Pixels& px, const Entries& e, size_t count, uint32_t* address, uint32_t* tot_walk, uint32_t* index, uint64_t* when) {
    return evaluate_rest(px, e, 0, count, 0, address, tot_walk, index, when);
}

// Writes the n records one at a time through write_record, so both the cached and the streaming
// store come from the same single-record code.
void records_plain(toa_tot_struct* out, const TimeBase& time, bool past_caches, const uint32_t* a, const uint32_t* tw, const uint64_t* t, size_t n) {
    for (size_t j = 0; j < n; ++j) write_record(out + j, time, past_caches, a[j], tw[j], t[j]);
}

}  // namespace

// Each entry is written at slot n, but n only advances for a kept hit, so a rejected entry is
// overwritten by the next one. The arrays therefore need room for n + (count - from) entries.
// Noise entries are always kept, with their keV as ToT and kNoiseWalk as walk.
size_t evaluate_rest(const Pixels& px, const Entries& e, size_t from, size_t count, size_t n, uint32_t* address, uint32_t* tot_walk, uint32_t* index,
                     uint64_t* when) {
    for (size_t i = from; i < count; ++i) {
        const uint32_t p = e.place[i];
        bool on;
        const uint32_t a = landing(p, e.offset[i], &on);
        float kev = e.kev[i];
        if (p & kNoise) {
            address[n] = a, tot_walk[n] = (uint32_t)kev | kNoiseWalk << kWalkShift, index[n] = (uint32_t)i, when[n] = e.t[i], ++n;
            continue;
        }
        // The chip index (0 to 3) takes bit 1 from address bit 17 and bit 0 from address bit 8. h
        // depends only on the address, so gain and pedestal are fixed per pixel; hn also depends
        // on the entry, so the noise differs per hit.
        uint32_t chip = (a >> 16 & 2) | (a >> 8 & 1), h = mix(a ^ px.seed_gain), hn = mix(px.seed_noise + e.serial + (uint32_t)i);
        bool dead = px.any_dead && (px.dead[a >> 5] >> (a & 31) & 1);
        kev = kev + charge_noise(hn);
        float over = kev - (px.thl[chip] + pixel_offset(mix(a ^ px.seed_offset)));
        // Two bytes summed minus 255 give -255 to 255, so the spread is symmetric about kGain.
        // Both bytes 0 gives kGain - 255 kGainStep.
        float g = kGain + (float)((int)((h & 255) + (h >> 8 & 255)) - 255) * kGainStep;
        float ped = kPedestal + (float)((int)((h >> 16 & 255) + (h >> 24)) - 255) * kPedestalStep;
        float v = px.scale[chip] * (g * kev + ped - kCalibC / std::max(kev - kCalibT, 0.3f)) + clock_phase(hn);
        uint32_t tot = (uint32_t)std::min(std::max(v, 1.0f), 1023.0f);
        // 0.64 * 40 = 25.6 is divided by 1 + 2 * over. At threshold (over 0) that rounds to 26,
        // and over = 12 gives 1.024, which rounds to 1. The jitter bit from place adds 0 or 1.
        uint32_t walk = (uint32_t)std::lrint(0.64f * 40 / (1 + 2 * std::max(over, 0.0f))) + (p >> kJitterShift & 1);
        address[n] = a, tot_walk[n] = tot | walk << kWalkShift, index[n] = (uint32_t)i, when[n] = e.t[i];
        n += on && !dead && over >= 0;
    }
    return n;
}

void write_record(toa_tot_struct* out, const TimeBase& time, bool past_caches, uint32_t a, uint32_t tw, uint64_t t) {
    uint64_t toa = time.toa(t, tw >> kWalkShift);
#if defined(__x86_64__)
    // The streamed 16 bytes use the same layout as the plain store below: the address in the low
    // 32 bits, the ToT in the high 32 bits, then the ToA. _mm_stream_si128 needs out to be 16-byte
    // aligned.
    if (past_caches) return _mm_stream_si128((__m128i*)out, _mm_set_epi64x((long long)toa, (long long)(a | (uint64_t)(tw & kTotMask) << 32)));
#endif
    (void)past_caches;
    *out = {a, tw & kTotMask, toa};
}

void deposits_plain(const DrawPlan& p, uint32_t ctr, uint32_t key, uint64_t* gap, uint32_t* pick, uint32_t* place, uint32_t* aux) {
    deposits_of(p, ctr, key, gap, pick, place, aux);
}

const Kernels kPlainKernels{"plain", evaluate_plain, records_plain, deposits_plain};

}  // namespace phys
