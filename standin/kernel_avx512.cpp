// The AVX-512 kernels (F, BW and DQ): sixteen entries at a time, the same
// hits as the plain ones; records eight at a time.
#include "kernels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>

namespace phys {
namespace {

// GCC 12 takes the intrinsics' undefined pass-through lanes for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define KELOSIM_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq"), always_inline)) inline
// Same target as the inline helpers, but not inlined, for the kernel entry points stored in the
// table.
#define KELOSIM_AVX512_FN __attribute__((target("avx512f,avx512bw,avx512dq")))
// Same shifts and multiplier constants as hash8 of the AVX2 kernels, on sixteen lanes.
KELOSIM_AVX512 __m512i hash16(__m512i x) {
    x = _mm512_xor_epi32(x, _mm512_srli_epi32(x, 16));
    x = _mm512_mullo_epi32(x, _mm512_set1_epi32(0x7feb352d));
    x = _mm512_xor_epi32(x, _mm512_srli_epi32(x, 15));
    x = _mm512_mullo_epi32(x, _mm512_set1_epi32((int)0x846ca68bu));
    return _mm512_xor_epi32(x, _mm512_srli_epi32(x, 16));
}
// The estimate has about 14 bits; one Newton step computes r * (2 - x * r) with a fused negated
// multiply-add.
KELOSIM_AVX512 __m512 reciprocal16(__m512 x) {
    __m512 r = _mm512_rcp14_ps(x);
    return _mm512_mul_ps(r, _mm512_fnmadd_ps(x, r, _mm512_set1_ps(2)));
}
// The sums of byte pairs 0 + 1 and 2 + 3 of h, in the 16-bit halves of each lane.
KELOSIM_AVX512 __m512i pairs16(__m512i h) { return _mm512_maddubs_epi16(h, _mm512_set1_epi8(1)); }
// Integer lane sums less `by`, converted to float.
KELOSIM_AVX512 __m512 less16(__m512i sum, int by) { return _mm512_cvtepi32_ps(_mm512_sub_epi32(sum, _mm512_set1_epi32(by))); }
// The sum of the four bytes of h, less 510.
KELOSIM_AVX512 __m512 bytes16(__m512i h) { return less16(_mm512_madd_epi16(pairs16(h), _mm512_set1_epi16(1)), 510); }

// Sixteen entries per group, with the same address, dead, threshold, ToT and walk steps as the
// AVX2 kernel. The packed results are stored sixteen lanes wide, so outputs need room for sixteen
// elements past the last firing one. The tail goes to evaluate_rest.
KELOSIM_AVX512_FN size_t evaluate_avx512(const Pixels& px, const Entries& e, size_t count, uint32_t* address, uint32_t* tot_walk, uint32_t* index,
                                         uint64_t* when) {
    // With no dead pixel the bitmap gather is skipped and every on lane counts as alive.
    const int* dead = px.any_dead ? (const int*)px.dead.data() : nullptr;
    const __m512i one = _mm512_set1_epi32(1), m31 = _mm512_set1_epi32(31), zero = _mm512_setzero_si512();
    const __m512i m511 = _mm512_set1_epi32(511), m255 = _mm512_set1_epi32(255), m128 = _mm512_set1_epi32(128);
    const __m512i seed_offset = _mm512_set1_epi32((int)px.seed_offset), seed_gain = _mm512_set1_epi32((int)px.seed_gain);
    // Only the low eight floats are loaded; chip is 0 to 3, so the permutes never read the upper
    // lanes.
    const __m512 thl = _mm512_castps256_ps512(_mm256_load_ps(px.thl)), scale = _mm512_castps256_ps512(_mm256_load_ps(px.scale));
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    size_t i = 0, n = 0;
    for (; i + 16 <= count; i += 16) {
        __m512i w = _mm512_loadu_si512((const void*)(e.place + i));
        __m512i o = _mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)(e.offset + i)));
        __m512 kev = _mm512_loadu_ps(e.kev + i);
        // Noise is the sign bit of place, as a signed compare against zero.
        __mmask16 noise = _mm512_cmplt_epi32_mask(w, zero);
        __m512i px_ = _mm512_add_epi32(_mm512_and_epi32(w, m511), _mm512_sub_epi32(_mm512_and_epi32(o, m255), m128));
        __m512i py_ = _mm512_add_epi32(_mm512_and_epi32(_mm512_srli_epi32(w, 9), m511), _mm512_sub_epi32(_mm512_srli_epi32(o, 8), m128));
        // Set where x | y has no bit outside 0..511, i.e. both coordinates are on the matrix.
        __mmask16 on = _mm512_testn_epi32_mask(_mm512_or_epi32(px_, py_), _mm512_set1_epi32(~511));
        __m512i a = _mm512_and_epi32(_mm512_or_epi32(_mm512_slli_epi32(py_, 9), _mm512_and_epi32(px_, m511)), _mm512_set1_epi32((int)kAddress));
        __m512i chip = _mm512_or_epi32(_mm512_and_epi32(_mm512_srli_epi32(a, 16), _mm512_set1_epi32(2)), _mm512_and_epi32(_mm512_srli_epi32(a, 8), one));
        __mmask16 alive = on;
        if (dead)
            alive &= _mm512_testn_epi32_mask(_mm512_srlv_epi32(_mm512_i32gather_epi32(_mm512_srli_epi32(a, 5), dead, 4), _mm512_and_epi32(a, m31)), one);
        __m512i ho = hash16(_mm512_xor_epi32(a, seed_offset)), hg = hash16(_mm512_xor_epi32(a, seed_gain));
        __m512i hn = hash16(_mm512_add_epi32(_mm512_set1_epi32((int)(px.seed_noise + e.serial + (uint32_t)i)), lanes));
        __m512 e1 = _mm512_add_ps(kev, _mm512_mul_ps(bytes16(hn), _mm512_set1_ps(kNoiseStep)));
        __m512 phase = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(hash16(_mm512_xor_epi32(hn, _mm512_set1_epi32((int)0x9E3779B9u))), 8)), _mm512_set1_ps(0x1p-24f));
        __m512 offset = _mm512_mul_ps(bytes16(ho), _mm512_set1_ps(kOffsetStep));
        // Low 16 bits: bytes 0 + 1 of hg; high 16 bits: bytes 2 + 3. The bytes are taken as
        // unsigned, so each sum is 0 to 510 and never saturates.
        __m512i gp = pairs16(hg);
        __m512 over = _mm512_sub_ps(e1, _mm512_add_ps(_mm512_permutexvar_ps(chip, thl), offset));
        // Gain kGain + (sum - 255) * kGainStep from bytes 0 and 1, as one fused multiply-add.
        __m512 g = _mm512_fmadd_ps(less16(_mm512_and_epi32(gp, _mm512_set1_epi32(0xFFFF)), 255), _mm512_set1_ps(kGainStep), _mm512_set1_ps(kGain));
        __m512 ped = _mm512_fmadd_ps(less16(_mm512_srli_epi32(gp, 16), 255), _mm512_set1_ps(kPedestalStep), _mm512_set1_ps(kPedestal));
        __m512 c = _mm512_mul_ps(_mm512_set1_ps(kCalibC), reciprocal16(_mm512_max_ps(_mm512_sub_ps(e1, _mm512_set1_ps(kCalibT)), _mm512_set1_ps(0.3f))));
        // v = scale[chip] * (g * e1 + ped - c) + phase, with the products fused.
        __m512 v = _mm512_fmadd_ps(_mm512_permutexvar_ps(chip, scale), _mm512_sub_ps(_mm512_fmadd_ps(g, e1, ped), c), phase);
        v = _mm512_min_ps(_mm512_max_ps(v, _mm512_set1_ps(1.0f)), _mm512_set1_ps(1023.0f));
        __m512i tot = _mm512_cvttps_epi32(v);
        __m512 late = _mm512_mul_ps(_mm512_set1_ps(0.64f * 40), reciprocal16(_mm512_fmadd_ps(_mm512_max_ps(over, _mm512_setzero_ps()), _mm512_set1_ps(2), _mm512_set1_ps(1))));
        __m512i walk = _mm512_add_epi32(_mm512_cvtps_epi32(late), _mm512_and_epi32(_mm512_srli_epi32(w, kJitterShift), one));
        // Noise lanes fire regardless of the on and alive masks.
        __mmask16 fires = (__mmask16)((_mm512_cmp_ps_mask(over, _mm512_setzero_ps(), _CMP_GE_OQ) & alive) | noise);
        __m512i tw = _mm512_or_epi32(tot, _mm512_slli_epi32(walk, kWalkShift));
        tw = _mm512_mask_blend_epi32(noise, tw, _mm512_or_epi32(_mm512_cvttps_epi32(kev), _mm512_set1_epi32(kNoiseWalk << kWalkShift)));
        // Compressed in registers and stored whole: the lanes past the
        // firing ones are overwritten next.
        _mm512_storeu_si512((void*)(address + n), _mm512_maskz_compress_epi32(fires, a));
        _mm512_storeu_si512((void*)(tot_walk + n), _mm512_maskz_compress_epi32(fires, tw));
        _mm512_storeu_si512((void*)(index + n), _mm512_maskz_compress_epi32(fires, _mm512_add_epi32(lanes, _mm512_set1_epi32((int)i))));
        // The 64-bit times fill two eight-lane vectors: bits 0-7 of fires pack the first, bits
        // 8-15 the second, which starts right after the low ones that fired.
        __mmask8 low = (__mmask8)fires, high = (__mmask8)(fires >> 8);
        _mm512_storeu_si512((void*)(when + n), _mm512_maskz_compress_epi64(low, _mm512_loadu_si512((const void*)(e.t + i))));
        _mm512_storeu_si512((void*)(when + n + std::popcount((unsigned)low)), _mm512_maskz_compress_epi64(high, _mm512_loadu_si512((const void*)(e.t + i + 8))));
        n += (size_t)std::popcount((unsigned)fires);
    }
    return evaluate_rest(px, e, i, count, n, address, tot_walk, index, when);
}

// Eight records at a time from 64-byte boundaries of `out` on; the same
// roundings as scaled().
KELOSIM_AVX512_FN void records_avx512(toa_tot_struct* out, const TimeBase& tb, bool past_caches, const uint32_t* a, const uint32_t* tw, const uint64_t* t,
                                      size_t n) {
    // Scalar records until out + j sits on a 64-byte boundary, as the aligned and streaming stores
    // below require.
    size_t j = 0;
    for (; j < n && ((uintptr_t)(out + j) & 63); ++j) write_record(out + j, tb, past_caches, a[j], tw[j], t[j]);
    const __m512i vt0 = _mm512_set1_epi64((long long)tb.origin), voff = _mm512_set1_epi64((long long)tb.offset);
    // scale is 32.32 fixed point: 0x80000000 gives 0.5, so when - origin = 1001 becomes 500.5,
    // truncated to 500.
    const __m512d factor = _mm512_set1_pd((double)tb.scale * 0x1p-32);
    // Interleaves head j with toa j: eight records fill two 64-byte stores, 16 bytes each, head
    // first.
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i tot_mask = _mm256_set1_epi32((int)kTotMask);
    for (; j + 8 <= n; j += 8) {
        __m256i words = _mm256_loadu_si256((const __m256i*)(tw + j));
        // The arrival time plus the walk held in the upper bits of tw.
        __m512i when = _mm512_add_epi64(_mm512_loadu_si512((const void*)(t + j)), _mm512_cvtepu32_epi64(_mm256_srli_epi32(words, kWalkShift)));
        // Scale 0 keeps the time as is, without subtracting origin; either way offset is added
        // next.
        __m512i toa = tb.scale ? _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_sub_epi64(when, vt0)), factor)) : when;
        toa = _mm512_add_epi64(toa, voff);
        // Head: the address in the low 32 bits and the masked ToT in the high 32.
        __m512i head = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm256_loadu_si256((const __m256i*)(a + j))),
                                       _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm256_and_si256(words, tot_mask)), 32));
        __m512i* dst = (__m512i*)(out + j);
        // past_caches selects non-temporal stores, which bypass the caches; both kinds of store
        // need the alignment reached above.
        if (past_caches)
            _mm512_stream_si512(dst, _mm512_permutex2var_epi64(head, first, toa)), _mm512_stream_si512(dst + 1, _mm512_permutex2var_epi64(head, second, toa));
        else
            _mm512_store_si512(dst, _mm512_permutex2var_epi64(head, first, toa)), _mm512_store_si512(dst + 1, _mm512_permutex2var_epi64(head, second, toa));
    }
    // Records past the last full group of eight are written one at a time.
    for (; j < n; ++j) write_record(out + j, tb, past_caches, a[j], tw[j], t[j]);
}
// A column (row) of the flat field from 16 random bits: 516 steps, three
// of them for each pixel at the chips' inner edges (deposits_of).
KELOSIM_AVX512 __m512i edge16(__m512i r16) {
    // u = r16 * 516 >> 16, 0 to 515. Subtracting two clamps merges steps: u = 255, 256 and 257
    // give 255; 258, 259 and 260 give 256; 515 gives 511.
    const __m512i u = _mm512_srli_epi32(_mm512_add_epi32(_mm512_slli_epi32(r16, 9), _mm512_slli_epi32(r16, 2)), 16), zero = _mm512_setzero_si512(), two = _mm512_set1_epi32(2);
    const __m512i a = _mm512_min_epi32(_mm512_max_epi32(_mm512_sub_epi32(u, _mm512_set1_epi32(255)), zero), two);
    const __m512i b = _mm512_min_epi32(_mm512_max_epi32(_mm512_sub_epi32(u, _mm512_set1_epi32(258)), zero), two);
    return _mm512_sub_epi32(_mm512_sub_epi32(u, a), b);
}

// The draws of counters at + 0 to 15.
KELOSIM_AVX512 __m512i draw16(uint32_t at, __m512i lanes, __m512i key) { return hash16(_mm512_xor_epi32(_mm512_add_epi32(_mm512_set1_epi32((int)at), lanes), key)); }

// deposits_of sixteen at a time, with the same roundings; the block's four
// vectors side by side, so that their long chains overlap.
KELOSIM_AVX512_FN void deposits_avx512(const DrawPlan& p, uint32_t ctr, uint32_t key, uint64_t* gap, uint32_t* pick, uint32_t* place, uint32_t* aux) {
    // The block is kV vectors of sixteen, processed side by side at each stage.
    constexpr int kV = kBlock / 16;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), vkey = _mm512_set1_epi32((int)key);
    const __m512i one = _mm512_set1_epi32(1), low16 = _mm512_set1_epi32(0xFFFF);
    const __m512d mean = _mm512_set1_pd(p.mean_gap), ln2 = _mm512_set1_pd(0.6931471805599453);
    // An empty library makes every entry noise.
    const __mmask16 all_noise = p.lib_size == 0 ? (__mmask16)0xFFFF : 0;
    __m512 f[kV], z[kV], y[kV];
    __m512i k[kV], d0[kV];
    // The gap is an exponential draw: u = (d | 1) / 2^32, split as m * 2^-k with m in [0.707,
    // 1.414], so -ln u = k ln2 - ln m. The | 1 keeps u above 0. Example: d = 2^31 gives m = 1 and
    // k = 1, so the gap is 0.693 * mean_gap.
    for (int v = 0; v < kV; ++v) {  // exponential32
        d0[v] = draw16(ctr + 16 * v, lanes, vkey);
        const __m512i b = _mm512_castps_si512(_mm512_cvtepu32_ps(_mm512_or_epi32(d0[v], one)));
        __m512i e = _mm512_sub_epi32(_mm512_srli_epi32(b, 23), _mm512_set1_epi32(127));
        __m512 m = _mm512_castsi512_ps(_mm512_or_epi32(_mm512_and_epi32(b, _mm512_set1_epi32(0x7FFFFF)), _mm512_set1_epi32(0x3F800000)));
        const __mmask16 big = _mm512_cmp_ps_mask(m, _mm512_set1_ps(1.41421356f), _CMP_GT_OQ);
        m = _mm512_mask_mul_ps(m, big, m, _mm512_set1_ps(0.5f));
        k[v] = _mm512_sub_epi32(_mm512_set1_epi32(32), _mm512_mask_add_epi32(e, big, e, one));
        f[v] = _mm512_sub_ps(m, _mm512_set1_ps(1.0f)), z[v] = _mm512_mul_ps(f[v], f[v]), y[v] = _mm512_set1_ps(7.0376836292E-2f);
    }
    // Horner steps of the polynomial in f = m - 1; each coefficient is applied to all kV vectors
    // before the next.
    for (float c : {-1.1514610310E-1f, 1.1676998740E-1f, -1.2420140846E-1f, 1.4249322787E-1f, -1.6668057665E-1f, 2.0000714765E-1f, -2.4999993993E-1f,
                    3.3333331174E-1f})
        for (int v = 0; v < kV; ++v) y[v] = _mm512_add_ps(_mm512_mul_ps(y[v], f[v]), _mm512_set1_ps(c));
    for (int v = 0; v < kV; ++v) {
        // ln m is approximated as f + y, with y = y * f * f^2 - f^2 / 2.
        y[v] = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(y[v], f[v]), z[v]), _mm512_mul_ps(_mm512_set1_ps(-0.5f), z[v]));
        const __m512 r = _mm512_add_ps(f[v], y[v]);
        // Each eight-lane half goes to double for k * ln2 - ln m and the multiply by mean_gap; the
        // truncated 64-bit gaps need 64-byte-aligned gap storage.
        for (int h = 0; h < 2; ++h) {
            const __m256 rh = h ? _mm512_extractf32x8_ps(r, 1) : _mm512_castps512_ps256(r);
            const __m256i kh = h ? _mm512_extracti32x8_epi32(k[v], 1) : _mm512_castsi512_si256(k[v]);
            const __m512d ex = _mm512_sub_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(kh), ln2), _mm512_cvtps_pd(rh));
            _mm512_store_si512((void*)(gap + 16 * v + 8 * h), _mm512_cvttpd_epi64(_mm512_mul_pd(ex, mean)));
        }
    }
    for (int v = 0; v < kV; ++v) {
        // Entry j uses counters ctr + j, + kBlock, + 2 * kBlock and + 3 * kBlock, for the four
        // draws.
        const __m512i d1 = draw16(ctr + kBlock + 16 * v, lanes, vkey), d2 = draw16(ctr + 2 * kBlock + 16 * v, lanes, vkey), d3 = draw16(ctr + 3 * kBlock + 16 * v, lanes, vkey);
        // Noise when d1, read as unsigned, is below noise_share, a share out of 2^32.
        const __mmask16 noise = _mm512_cmplt_epu32_mask(d1, _mm512_set1_epi32((int)p.noise_share)) | all_noise;
        const __m512i x16 = edge16(_mm512_and_epi32(d3, low16)), y16 = edge16(_mm512_srli_epi32(d3, 16));
        // A library pick from the top 16 bits of d2: with lib_size 1000 and top bits 0x8000,
        // (32768 * 1000) >> 16 = 500.
        const __m512i k16 = _mm512_srli_epi32(_mm512_mullo_epi32(_mm512_srli_epi32(d2, 16), _mm512_set1_epi32((int)p.lib_size)), 16);
        // The flat-field spot, y << 9 | x, with bit 0 of d2 as the jitter bit.
        const __m512i spot = _mm512_or_epi32(_mm512_or_epi32(_mm512_slli_epi32(y16, 9), x16), _mm512_slli_epi32(_mm512_and_epi32(d2, one), kJitterShift));
        // Noise places carry the kNoise flag and the low byte of d0, the draw that also made the
        // gap.
        const __m512i hit = _mm512_or_epi32(_mm512_set1_epi32((int)kNoise), _mm512_and_epi32(d0[v], _mm512_set1_epi32(255)));
        // Noise lanes keep d2 whole as their pick.
        _mm512_store_si512((void*)(pick + 16 * v), _mm512_mask_blend_epi32(noise, k16, d2));
        _mm512_store_si512((void*)(place + 16 * v), _mm512_mask_blend_epi32(noise, spot, hit));
        _mm512_store_si512((void*)(aux + 16 * v), d3);
    }
}

#pragma GCC diagnostic pop

// All three entries are present: evaluate, records and deposits.
const Kernels kAvx512{"avx512", evaluate_avx512, records_avx512, deposits_avx512};

}  // namespace

const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace phys
#else
namespace phys {
// Without x86-64 there are no AVX-512 kernels to offer.
const Kernels* avx512_kernels() { return nullptr; }
}  // namespace phys
#endif
