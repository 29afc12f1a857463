// The AVX2 kernels: eight entries at a time, the same hits as the plain ones.
#include "kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>

namespace phys {
namespace {

// Compiles each helper for AVX2 and forces it inline, so it builds into evaluate_avx2 even when
// the file's baseline target lacks AVX2.
#define KELOSIM_AVX2 __attribute__((target("avx2"), always_inline)) inline
// Mixes each 32-bit lane on its own with shifts, xors and low-32-bit multiplies; lane value 0 maps
// to 0.
KELOSIM_AVX2 __m256i hash8(__m256i x) {
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32(0x7feb352d));
    x = _mm256_xor_si256(x, _mm256_srli_epi32(x, 15));
    x = _mm256_mullo_epi32(x, _mm256_set1_epi32((int)0x846ca68bu));
    return _mm256_xor_si256(x, _mm256_srli_epi32(x, 16));
}
// 1 / x to about 23 bits: the estimate and one Newton step.
KELOSIM_AVX2 __m256 reciprocal8(__m256 x) {
    // The hardware estimate gives about 12 bits; r * (2 - x * r) roughly doubles that.
    __m256 r = _mm256_rcp_ps(x);
    return _mm256_mul_ps(r, _mm256_sub_ps(_mm256_set1_ps(2), _mm256_mul_ps(x, r)));
}
// The sum of bytes k and k + 1 of h, less 255.
KELOSIM_AVX2 __m256 pair8(__m256i h, int k) {
    // Each byte is 0 to 255, so the result is centred: -255 to 255.
    const __m256i byte = _mm256_set1_epi32(255);
    __m256i lo = _mm256_and_si256(_mm256_srli_epi32(h, 8 * k), byte), hi = _mm256_and_si256(_mm256_srli_epi32(h, 8 * k + 8), byte);
    return _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_add_epi32(lo, hi), byte));
}
// The four bytes summed less 510: -510 to 510, centred on zero.
KELOSIM_AVX2 __m256 bytes8(__m256i h) { return _mm256_add_ps(pair8(h, 0), pair8(h, 2)); }
// For each mask of eight lanes, the indices of its set lanes in order, a byte each.
constexpr std::array<uint64_t, 256> kCompact8 = [] {
    // Mask 0b00100101 gives bytes 0, 2 and 5, i.e. 0x050200; the bytes left zero select lane 0,
    // and those tail lanes are overwritten by the next group.
    std::array<uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m)
        for (unsigned l = 0, k = 0; l < 8; ++l)
            if (m >> l & 1) t[m] |= (uint64_t)l << (8 * k++);
    return t;
}();

// Evaluates entries in groups of eight and writes only the firing ones, packed from n on. Each
// store writes eight full lanes, so the output arrays need room for eight elements past the last
// firing one. The tail after i goes to evaluate_rest, which returns the total count.
__attribute__((target("avx2"))) size_t evaluate_avx2(const Pixels& px, const Entries& e, size_t count, uint32_t* address, uint32_t* tot_walk, uint32_t* index,
                                                     uint64_t* when) {
    const int* dead = (const int*)px.dead.data();
    const __m256i one = _mm256_set1_epi32(1), m31 = _mm256_set1_epi32(31);
    const __m256i m511 = _mm256_set1_epi32(511), m255 = _mm256_set1_epi32(255), m128 = _mm256_set1_epi32(128);
    const __m256i seed_offset = _mm256_set1_epi32((int)px.seed_offset), seed_gain = _mm256_set1_epi32((int)px.seed_gain);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 thl = _mm256_load_ps(px.thl), scale = _mm256_load_ps(px.scale);
    size_t i = 0, n = 0;
    for (; i + 8 <= count; i += 8) {
        __m256i w = _mm256_loadu_si256((const __m256i*)(e.place + i));
        __m256i o = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)(e.offset + i)));
        __m256 kev = _mm256_loadu_ps(e.kev + i);
        // x is bits 0-8 of place and y bits 9-17; each byte of offset is a displacement biased by
        // 128, e.g. low byte 130 moves x by +2.
        __m256i px_ = _mm256_add_epi32(_mm256_and_si256(w, m511), _mm256_sub_epi32(_mm256_and_si256(o, m255), m128));
        __m256i py_ = _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(w, 9), m511), _mm256_sub_epi32(_mm256_srli_epi32(o, 8), m128));
        // A lane is on when x and y both lie in 0 to 511; a negative or too-large coordinate sets
        // a bit above bit 8.
        __m256i on = _mm256_cmpeq_epi32(_mm256_andnot_si256(m511, _mm256_or_si256(px_, py_)), _mm256_setzero_si256());
        __m256i a = _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi32(py_, 9), _mm256_and_si256(px_, m511)), _mm256_set1_epi32((int)kAddress));
        // The sign bit of place marks noise; the arithmetic shift turns it into an all-ones lane
        // mask.
        __m256i noise = _mm256_srai_epi32(w, 31);
        // Chip index 0 to 3, from bit 17 and bit 8 of the address; it selects the threshold and
        // scale from the eight-float tables.
        __m256i chip = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(a, 16), _mm256_set1_epi32(2)), _mm256_and_si256(_mm256_srli_epi32(a, 8), one));
        // Dead bitmap: word a >> 5, bit a & 31.
        __m256i dead_bit = _mm256_and_si256(_mm256_srlv_epi32(_mm256_i32gather_epi32(dead, _mm256_srli_epi32(a, 5), 4), _mm256_and_si256(a, m31)), one);
        __m256i ho = hash8(_mm256_xor_si256(a, seed_offset)), hg = hash8(_mm256_xor_si256(a, seed_gain));
        // The noise seed adds the entry's position i + lane, so each entry's draw depends on its
        // index in the batch, not on which group it falls in.
        __m256i hn = hash8(_mm256_add_epi32(_mm256_set1_epi32((int)(px.seed_noise + e.serial + (uint32_t)i)), lanes));
        __m256 e1 = _mm256_add_ps(kev, _mm256_mul_ps(bytes8(hn), _mm256_set1_ps(kNoiseStep)));
        // The top 24 bits of a second hash times 2^-24 give a phase in [0, 1), added before
        // truncation.
        __m256 phase = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(hash8(_mm256_xor_si256(hn, _mm256_set1_epi32((int)0x9E3779B9u))), 8)), _mm256_set1_ps(0x1p-24f));
        __m256 offset = _mm256_mul_ps(bytes8(ho), _mm256_set1_ps(kOffsetStep));
        __m256 thr = _mm256_add_ps(_mm256_permutevar8x32_ps(thl, chip), offset);
        __m256 over = _mm256_sub_ps(e1, thr);
        __m256 g = _mm256_add_ps(_mm256_set1_ps(kGain), _mm256_mul_ps(pair8(hg, 0), _mm256_set1_ps(kGainStep)));
        __m256 ped = _mm256_add_ps(_mm256_set1_ps(kPedestal), _mm256_mul_ps(pair8(hg, 2), _mm256_set1_ps(kPedestalStep)));
        // The denominator is clamped to at least 0.3, so c stays finite when e1 is at or below
        // kCalibT.
        __m256 c = _mm256_mul_ps(_mm256_set1_ps(kCalibC), reciprocal8(_mm256_max_ps(_mm256_sub_ps(e1, _mm256_set1_ps(kCalibT)), _mm256_set1_ps(0.3f))));
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_permutevar8x32_ps(scale, chip), _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(g, e1), ped), c)), phase);
        // Clamping to 1..1023 keeps the truncated ToT within 10 bits and never 0.
        v = _mm256_min_ps(_mm256_max_ps(v, _mm256_set1_ps(1.0f)), _mm256_set1_ps(1023.0f));
        __m256i tot = _mm256_cvttps_epi32(v);
        // late = 25.6 / (1 + 2 * max(over, 0)): over 0 gives 25.6, rounded to 26; over 12 gives
        // about 1.02, rounded to 1.
        __m256 late = _mm256_mul_ps(_mm256_set1_ps(0.64f * 40), reciprocal8(_mm256_add_ps(_mm256_set1_ps(1), _mm256_mul_ps(_mm256_max_ps(over, _mm256_setzero_ps()), _mm256_set1_ps(2)))));
        __m256i walk = _mm256_add_epi32(_mm256_cvtps_epi32(late), _mm256_and_si256(_mm256_srli_epi32(w, kJitterShift), one));
        // A lane fires when it is on, not dead and over >= 0; the ordered compare rejects NaN.
        __m256i fires = _mm256_and_si256(on, _mm256_andnot_si256(_mm256_cmpeq_epi32(dead_bit, one), _mm256_castps_si256(_mm256_cmp_ps(over, _mm256_setzero_ps(), _CMP_GE_OQ))));
        __m256i tw = _mm256_or_si256(tot, _mm256_slli_epi32(walk, kWalkShift));
        __m256i noise_tw = _mm256_or_si256(_mm256_cvttps_epi32(kev), _mm256_set1_epi32(kNoiseWalk << kWalkShift));
        // Noise lanes carry kev truncated as ToT and a fixed walk, and they are emitted by the
        // mask below even when off-chip or dead.
        tw = _mm256_blendv_epi8(tw, noise_tw, noise);
        unsigned mask = (unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(fires, noise)));
        __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long)kCompact8[mask]));
        _mm256_storeu_si256((__m256i*)(address + n), _mm256_permutevar8x32_epi32(a, order));
        _mm256_storeu_si256((__m256i*)(tot_walk + n), _mm256_permutevar8x32_epi32(tw, order));
        _mm256_storeu_si256((__m256i*)(index + n), _mm256_add_epi32(order, _mm256_set1_epi32((int)i)));
        // The 64-bit times are copied one at a time, in the order of the set mask bits.
        for (unsigned k = 0, bits = mask; bits; bits &= bits - 1) when[n + k++] = e.t[i + (unsigned)std::countr_zero(bits)];
        n += (size_t)std::popcount(mask);
    }
    return evaluate_rest(px, e, i, count, n, address, tot_walk, index, when);
}

__attribute__((target("avx2"))) void deposits_avx2(const DrawPlan& p, uint32_t ctr, uint32_t key, uint64_t* gap, uint32_t* pick, uint32_t* place,
                                                   uint32_t* aux) {
    // Delegates to the scalar deposits_of, so its output is deposits_of's.
    deposits_of(p, ctr, key, gap, pick, place, aux);
}

// No AVX2 record writer: that entry of the table is null.
const Kernels kAvx2{"avx2", evaluate_avx2, nullptr, deposits_avx2};

}  // namespace

const Kernels* avx2_kernels() { return &kAvx2; }

}  // namespace phys
#else
namespace phys {
// Without x86-64 there are no AVX2 kernels to offer.
const Kernels* avx2_kernels() { return nullptr; }
}  // namespace phys
#endif
