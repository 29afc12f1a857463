// Acquisition channels and the acquisition engine. A begun acquisition has
// two native threads: a producer that makes deliveries of the selected mode
// from the detector model's stream of hits into a small ring of reused buffers,
// each released when its stretch of time has passed on the wall clock, and
// a delivering thread that hands them to the channel's handler. A ring that
// is still full when the next delivery is due loses it, as the hardware
// does: the loss is counted and reported through the library log.
#include "parts.hpp"

#include "acquisition_control.h"
#include "modes.hpp"
#include "physics.hpp"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>

namespace {

using Clock = std::chrono::steady_clock;
using phys::kChip;
using phys::kSide;
constexpr uint64_t kFrame = kChip * kChip;
constexpr double kTicksPerNs = 0.64;  // ToA ticks of 1.5625 ns
constexpr uint64_t kMaxDelivery = 1u << 22;

uint64_t now_ticks() { return (uint64_t)(std::chrono::duration<double, std::nano>(Clock::now().time_since_epoch()).count() * kTicksPerNs); }

// ------------------------------------------------------------- settings

struct Faults {
    double packet_loss = 0;       // share of hits lost on the data path
    uint64_t getter_every = 0;    // every n-th delivery's getters fail (0: none)
    int64_t disappear_after = -1;  // deliveries before the device goes (-1: never)
    int64_t stall_after = -1;      // deliveries before the stream stalls (-1: never)
};

struct Settings {
    std::vector<std::string> channels{"ch0", "ch1"};
    double rate = 2e6;  // hits a second; 0: as fast as the handler takes them
    uint64_t size = 4096;
    bool replay = false;
    bool truth = false;  // deliveries say what made each hit
    uint64_t seed = 1;
    Faults faults;
};

// Deliveries that may wait for the handler: 0.25 s worth, 8 to 256 of
// them, but no more than 256 MiB of hits (4 at least).
size_t ring_capacity(const Settings& s) {
    double want = s.rate > 0 ? std::ceil(0.25 * s.rate / (double)s.size) : 8;
    double bytes = (double)(256u << 20) / ((double)s.size * sizeof(toa_tot_struct));
    return (size_t)std::max(4.0, std::min(std::clamp(want, 8.0, 256.0), bytes));
}

std::mutex settings_mutex;
Settings& settings() { return sim::forever<Settings>(); }
Settings snapshot() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return settings();
}
std::atomic<uint64_t> delivered{0}, runs{0}, delivered_hits{0}, lost_hits{0}, lost_deliveries{0};

bool known_channel(const std::string& id) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    auto& c = settings().channels;
    return std::find(c.begin(), c.end(), id) != c.end();
}

// ----------------------------------------------------------------- data

using Kind = sim::Mode;

// One buffer of a delivery; `has` is false when the mode has no such data.
struct View {
    const void* p = nullptr;
    uint64_t n = 0;
    bool has = false;
};

// A buffer reused from delivery to delivery; grows, never shrinks, and is
// not cleared (every element handed out is written first).
template <class T>
class Buf {
    std::unique_ptr<T[]> p_;
    size_t cap_ = 0;

public:
    T* get(size_t n) {
        if (n > cap_) p_.reset(new T[cap_ = std::max<size_t>(n, 16)]);
        return p_.get();
    }
    T* data() const { return p_.get(); }
};

// (t * scale) >> 32: a time scaled by a 32.32 fixed-point factor (times
// within a delivery are far below 2^53, where doubles are exact).
inline uint64_t scaled(uint64_t t, uint64_t scale) { return (uint64_t)(int64_t)((double)(int64_t)t * ((double)scale * 0x1p-32)); }

// How a delivery's stream times become ToAs: offset + (t - origin) * scale
// (32.32 fixed point), or unscaled (0) t + offset, late by the hit's walk.
struct TimeBase {
    uint64_t origin = 0, scale = 0, offset = 0;
    uint64_t toa(uint64_t t, uint32_t walk) const { return (scale ? scaled(t - origin, scale) : t) + offset + walk; }
};

// One delivery in the forms of its mode; the getters answer from it.
struct Delivery {
    Kind kind = Kind::None;
    std::string mode;
    View packets, addresses, toas, tots, events, itots, bins, hitcounters, itot_sums, frames, tdcs[3];
    uint64_t shutter = 0, hits = 0;
    int broken = 0;  // status of every data getter, or 0
    // Where its hits came from on the stream, to make raw words from them
    // again on demand, and their time base.
    std::shared_ptr<const phys::Pool> pool;
    phys::Cursor from;
    size_t max_pass = 0, max_entries = 0;
    uint64_t until = 0;
    TimeBase time;
    // What the views show.
    Buf<toa_tot_struct> toa_tot;
    Buf<itot_event_struct> itot_event;
    Buf<binned_dd_toa_tot_struct> binned;
    Buf<binning_metadata_struct> descriptors;
    Buf<uint32_t> address_vec, toa32, bin_edges;
    Buf<uint64_t> toa64, hit_sums, itot_totals, raw;
    size_t raw_n = 0;  // words in `raw` (raw mode)
    Buf<uint16_t> tot16, event16, itot16;
    std::vector<uint16_t> frame_counts;  // zeroed again after each use
    std::vector<uint32_t> frame_dirty;
    uint64_t tdc[3][4];
    // What made each hit, in delivery order (event modes, with the truth
    // channel on): `truth_n` of them.
    Buf<phys::Truth> truth;
    uint64_t truth_n = 0;

    // Streams the delivery's hits again from where they began.
    template <class F>
    void replay_hits(F&& f) const {
        phys::Cursor c = from;
        phys::stream(*pool, c, max_pass, until, max_entries, nullptr, f);
    }
};

// What an acquisition reads from its context when it starts.
struct Source {
    sim::ModeSelection selection;
    phys::Inputs inputs;
};

Source source_of(kelo_ctx_t* ctx) { return {sim::selected_mode(ctx), phys::read_inputs(ctx)}; }

// Sorts 32-bit keys on bits 10 to 27 (the address above a ToT): insertion
// for a few, else two counting passes of 9 bits.
void sort_by_address(uint32_t* k, size_t n, uint32_t* tmp) {
    if (n < 48) {
        for (size_t i = 1; i < n; ++i) {
            uint32_t v = k[i];
            size_t j = i;
            for (; j > 0 && (k[j - 1] >> 10) > (v >> 10); --j) k[j] = k[j - 1];
            k[j] = v;
        }
        return;
    }
    uint32_t count[512];
    for (int pass = 0; pass < 2; ++pass) {
        int shift = 10 + 9 * pass;
        uint32_t *from = pass ? tmp : k, *to = pass ? k : tmp;
        std::memset(count, 0, sizeof count);
        for (size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & 511];
        uint32_t sum = 0;
        for (auto& c : count) sum += std::exchange(c, sum);
        for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 511]++] = from[i];
    }
}

// Calls f(address, hits, ToT sum) for each pixel of sorted keys.
template <class F>
void per_pixel(const uint32_t* k, size_t n, F f) {
    for (size_t i = 0; i < n;) {
        uint32_t a = k[i] >> 10;
        uint64_t sum = 0;
        size_t j = i;
        for (; j < n && k[j] >> 10 == a; ++j) sum += k[j] & 0x3FF;
        f(a, (uint64_t)(j - i), sum);
        i = j;
    }
}

// The image a binned scan shows: a shadow mask with a disc and a bar.
double shade(uint64_t bx, uint64_t line, uint64_t w, uint64_t h) {
    double x = (bx + 0.5) / (double)w - 0.5, y = (line + 0.5) / (double)h - 0.5;
    return x * x + y * y < 0.0625 || std::fabs(x) < 0.04 ? 0.15 : 1.0;
}

// A raw hit word: the chip's 48-bit packet, its chip and the high bits of
// the coarse ToA.
inline uint64_t tdc_word(int tdc, uint64_t i, uint64_t ticks) {
    return 0x6ull << 60 | (uint64_t)(tdc ? 0xE : 0xF) << 56 | (i & 0xFFF) << 44 | (ticks & 0xFFFFFFFFFFFull);
}
inline uint64_t hit_word(uint32_t address, uint32_t tot, uint64_t ticks) {
    uint64_t coarse = (ticks + 15) >> 4, fine = (coarse << 4) - ticks;
    uint32_t x = address % kSide, y = address / kSide, chip = y / kChip * 2 + x / kChip, cx = x % kChip, cy = y % kChip;
    uint64_t packet = 0xBull << 44 | (uint64_t)(cx / 2) << 37 | (uint64_t)(cy / 4) << 31 | (uint64_t)((cx % 2) * 4 + cy % 4) << 28 |
                      (coarse & 0x3FFF) << 14 | (uint64_t)tot << 4 | fine;
    return packet << 16 | (uint64_t)chip << 12 | ((coarse >> 14) & 0xFFF);
}

// Writes the records of the dd modes: address, ToT and ToA; past the
// caches for deliveries far beyond them.
struct RecordSink {
    toa_tot_struct* out;
    TimeBase time;
    bool past_caches;

    uint64_t toa(uint32_t tw, uint64_t t) const { return time.toa(t, tw >> phys::kWalkShift); }
    void operator()(size_t k, uint32_t a, uint32_t tw, uint64_t t, uint32_t) const {
#if defined(__x86_64__)
        if (past_caches)
            return _mm_stream_si128((__m128i*)(out + k), _mm_set_epi64x((long long)toa(tw, t), (long long)(a | (uint64_t)(tw & phys::kTotMask) << 32)));
#endif
        out[k] = {a, tw & phys::kTotMask, toa(tw, t)};
    }
    void batch(size_t m, const uint32_t* a, const uint32_t* tw, const uint64_t* t, uint64_t lap, size_t n) const;
};

#if defined(__x86_64__)
// GCC 12 takes the intrinsics' undefined pass-through lanes for uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// Eight records at a time from 64-byte boundaries of `out` on; the same
// roundings as scaled(). Returns how many it wrote.
__attribute__((target("avx512f,avx512dq"))) size_t records_avx512(const RecordSink& s, size_t m, const uint32_t* a, const uint32_t* tw,
                                                                  const uint64_t* t, uint64_t lap, size_t n) {
    size_t j = 0;
    for (; j < n && ((uintptr_t)(s.out + m + j) & 63); ++j) s(m + j, a[j], tw[j], t[j] + lap, 1);
    const TimeBase& tb = s.time;
    const __m512i vlap = _mm512_set1_epi64((long long)lap), vt0 = _mm512_set1_epi64((long long)tb.origin), voff = _mm512_set1_epi64((long long)tb.offset);
    const __m512d factor = _mm512_set1_pd((double)tb.scale * 0x1p-32);
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i tot_mask = _mm256_set1_epi32((int)phys::kTotMask);
    for (; j + 8 <= n; j += 8) {
        __m256i words = _mm256_loadu_si256((const __m256i*)(tw + j));
        __m512i when = _mm512_add_epi64(_mm512_loadu_si512((const void*)(t + j)), vlap);
        __m512i toa = tb.scale ? _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_cvtepi64_pd(_mm512_sub_epi64(when, vt0)), factor)) : when;
        toa = _mm512_add_epi64(_mm512_add_epi64(toa, voff), _mm512_cvtepu32_epi64(_mm256_srli_epi32(words, phys::kWalkShift)));
        __m512i head = _mm512_or_si512(_mm512_cvtepu32_epi64(_mm256_loadu_si256((const __m256i*)(a + j))),
                                       _mm512_slli_epi64(_mm512_cvtepu32_epi64(_mm256_and_si256(words, tot_mask)), 32));
        __m512i* dst = (__m512i*)(s.out + m + j);
        if (s.past_caches)
            _mm512_stream_si512(dst, _mm512_permutex2var_epi64(head, first, toa)), _mm512_stream_si512(dst + 1, _mm512_permutex2var_epi64(head, second, toa));
        else
            _mm512_store_si512(dst, _mm512_permutex2var_epi64(head, first, toa)), _mm512_store_si512(dst + 1, _mm512_permutex2var_epi64(head, second, toa));
    }
    return j;
}
#pragma GCC diagnostic pop
#endif

void RecordSink::batch(size_t m, const uint32_t* a, const uint32_t* tw, const uint64_t* t, uint64_t lap, size_t n) const {
    size_t j = 0;
#if defined(__x86_64__)
    static const bool wide = phys::vector_level() == 2 && __builtin_cpu_supports("avx512dq");
    if (wide) j = records_avx512(*this, m, a, tw, t, lap, n);
#endif
    for (; j < n; ++j) (*this)(m + j, a[j], tw[j], t[j] + lap, 1);
}

// Cuts deliveries of one mode out of the stream of hits of a pool.
class Generator {
    Kind kind_;
    std::string mode_;
    scan_params bin_;
    uint64_t size_;
    double rate_;
    bool paced_;
    bool truth_;
    Faults faults_;
    uint64_t rng_;
    std::shared_ptr<const phys::Pool> pool_;
    phys::Cursor cur_;
    uint64_t t_ = 0;       // stream time where the next delivery begins
    double gap_ = 1;       // stream ticks per hit of the last delivery
    uint64_t window_ = 1;  // frames: stream ticks of one frame
    uint64_t lines_ = 0;
    // iToT per pixel of a stretch of 4096 while a delivery is summed up
    // (hits << 32 | ToT sum), and the pixels touched; both cleared as they
    // are read out.
    uint64_t acc_[4096] = {}, touched_[64] = {};
    Buf<uint32_t> keys_, sorted_;

public:
    Generator(const Source& src, const Settings& s, size_t pool_hits)
        : kind_(sim::mode_of(src.selection.mode)),
          mode_(src.selection.mode),
          bin_(src.selection.with_params ? src.selection.params : scan_params{256, 256, 1000}),
          size_(s.size),
          rate_(s.rate > 0 ? s.rate : 1e9),
          paced_(s.rate > 0),
          truth_(s.truth),
          faults_(s.faults),
          rng_(s.seed * 0x9E3779B97F4A7C15ull + runs.fetch_add(1)) {
        bin_.width_ = std::clamp<uint32_t>(bin_.width_, 1, 1 << 16);
        bin_.height_ = std::max<uint32_t>(bin_.height_, 1);
        pool_ = phys::draw(src.inputs, s.seed, phys::splitmix(rng_), std::clamp<size_t>(pool_hits, 1 << 15, 1 << 17), rate_);
        cur_.rng = phys::splitmix(rng_);
        if (faults_.packet_loss > 0) cur_.keep = (uint64_t)((1 - faults_.packet_loss) * 0x1p32);
        if (pool_->n) t_ = pool_->t[0], gap_ = std::max(1.0, (double)pool_->period / (double)pool_->n);
        window_ = (uint64_t)std::clamp((double)size_ / rate_ * phys::kTicksPerSecond, 1.0, 0x1p62);
    }

    bool paced() const { return paced_; }
    // Nothing can ever fire.
    bool empty() const { return !pool_->n; }
    uint64_t random() { return phys::splitmix(rng_); }
    double uniform() { return (double)(random() >> 11) * 0x1p-53; }
    // Stream ticks the next delivery is expected to cover.
    double expected_span() const { return kind_ == Kind::Medipix ? (double)window_ : gap_ * (double)size_; }

    struct Filled {
        uint64_t covered;  // device ticks of the delivery
        bool last;         // it reached the end of the shutter
    };
    // Fills d with the next delivery: its hits' times are offset + (t - t0)
    // * scale (32.32 fixed point, 0: 1) from the stream time t0 where it
    // begins; it covers no more than `remaining` device ticks (-1: no end)
    // and is the last one when it reaches that or `last` is set. Frames
    // cover a frame time, other modes hold `size` hits.
    Filled fill(Delivery& d, uint64_t shutter, uint64_t offset, uint64_t scale, uint64_t remaining, bool last = false) {
        if (!d.frame_dirty.empty()) {
            for (uint32_t i : d.frame_dirty) d.frame_counts[i] = 0;
            d.frame_dirty.clear();
        }
        bool frames = kind_ == Kind::Medipix;
        uint64_t t0 = t_, limit = UINT64_MAX;
        if (remaining != UINT64_MAX) {
            unsigned __int128 ticks = scale ? ((unsigned __int128)remaining << 32) / scale : remaining;
            limit = ticks >= UINT64_MAX - t0 ? UINT64_MAX : t0 + (uint64_t)ticks;
        }
        d.kind = kind_;
        if (d.mode != mode_) d.mode = mode_;
        d.shutter = shutter;
        d.broken = 0;
        d.pool = pool_;
        d.from = cur_;
        d.until = frames ? std::min(limit, t0 + window_ > t0 ? t0 + window_ : UINT64_MAX) : limit;
        d.max_pass = frames ? SIZE_MAX : size_;
        d.max_entries = frames ? SIZE_MAX : 64 * size_ + 65536;
        d.time = {t0, scale, scale ? offset : offset - t0};
        d.packets = d.addresses = d.toas = d.tots = d.events = d.itots = d.bins = d.hitcounters = d.itot_sums = d.frames = View{};
        size_t passed = 0, m = 0, hits = SIZE_MAX;  // hits: when m counts something else
        // emit(k, address, ToT | walk << 16, t, arrives) makes output k: a
        // sink writes it whether it arrives or not, the next one overwrites
        // it if not (so buffers have one more place than hits).
        bool events = kind_ == Kind::SeqToaTot || kind_ == Kind::DdToaTot || kind_ == Kind::SortedDdToaTot || kind_ == Kind::SeqToaTotVec ||
                      kind_ == Kind::DdToaTotVec || kind_ == Kind::Raw;
        phys::Truth* truth = truth_ && events ? d.truth.get(size_ + 1) : nullptr;
        d.truth_n = 0;
        auto run = [&](auto&& emit) { return phys::stream(*pool_, cur_, d.max_pass, d.until, d.max_entries, &m, emit, truth); };
        const TimeBase tb = d.time;
        switch (kind_) {
            case Kind::SeqToaTot:
            case Kind::DdToaTot:
            case Kind::SortedDdToaTot: {
                toa_tot_struct* out = d.toa_tot.get(size_ + 1);
                RecordSink sink{out, tb, size_ >= (1u << 18)};  // far beyond the caches: past them on the way to memory
                passed = run(sink);
#if defined(__x86_64__)
                if (sink.past_caches) _mm_sfence();
#endif
                if (kind_ == Kind::SortedDdToaTot && truth) {  // the records and what made them in the same order
                    std::vector<uint32_t> order(m);
                    for (uint32_t i = 0; i < m; ++i) order[i] = i;
                    std::stable_sort(order.begin(), order.end(), [out](uint32_t x, uint32_t y) { return out[x].toa < out[y].toa; });
                    std::vector<toa_tot_struct> r(m);
                    std::vector<phys::Truth> w(m);
                    for (size_t i = 0; i < m; ++i) r[i] = out[order[i]], w[i] = truth[order[i]];
                    std::copy(r.begin(), r.end(), out), std::copy(w.begin(), w.end(), truth);
                } else if (kind_ == Kind::SortedDdToaTot) {  // in cluster order, each late by its walk: a short insertion each
                    size_t moves = 0, budget = 16 * (size_t)m + 4096;
                    for (size_t i = 1; i < m; ++i) {
                        toa_tot_struct v = out[i];
                        size_t j = i;
                        for (; j > 0 && out[j - 1].toa > v.toa; --j) out[j] = out[j - 1];
                        out[j] = v;
                        if ((moves += i - j) > budget) {  // squeezed into little time (a first delivery at rate 0): sort it
                            std::sort(out, out + m, [](const toa_tot_struct& x, const toa_tot_struct& y) { return x.toa < y.toa; });
                            break;
                        }
                    }
                }
                d.packets = {out, m, true};
                break;
            }
            case Kind::SeqToaTotVec:
            case Kind::DdToaTotVec: {
                uint32_t* a = d.address_vec.get(size_ + 1);
                uint16_t* t = d.tot16.get(size_ + 1);
                if (kind_ == Kind::DdToaTotVec) {
                    uint64_t* toa = d.toa64.get(size_ + 1);
                    passed = run([a, t, toa, tb](size_t k, uint32_t addr, uint32_t tw, uint64_t at, uint32_t) {
                        a[k] = addr, t[k] = (uint16_t)(tw & phys::kTotMask), toa[k] = tb.toa(at, tw >> phys::kWalkShift);
                    });
                    d.toas = {toa, m, true};
                } else {
                    uint32_t* toa = d.toa32.get(size_ + 1);
                    passed = run([a, t, toa, tb](size_t k, uint32_t addr, uint32_t tw, uint64_t at, uint32_t) {
                        a[k] = addr, t[k] = (uint16_t)(tw & phys::kTotMask), toa[k] = (uint32_t)tb.toa(at, tw >> phys::kWalkShift);
                    });
                    d.toas = {toa, m, true};
                }
                d.addresses = {a, m, true}, d.tots = {t, m, true};
                break;
            }
            case Kind::SeqItotEvent:
            case Kind::SeqItotEventVec: {
                // Keys of address and ToT, spread into 64 stretches of the
                // matrix by a counting pass, then summed per pixel in a table
                // of one stretch that stays in the nearest cache.
                uint32_t *keys = keys_.get(size_ + 1), *sorted = sorted_.get(size_ + 1);
                uint32_t start[65] = {};
                passed = run([keys, &start](size_t k, uint32_t a, uint32_t tw, uint64_t, uint32_t arrives) {
                    keys[k] = a << 10 | (tw & phys::kTotMask);
                    start[(a >> 12) + 1] += arrives;
                });
                size_t n = hits = m;
                for (int b = 0; b < 64; ++b) start[b + 1] += start[b];
                uint32_t at[64];
                std::copy(start, start + 64, at);
                for (size_t i = 0; i < n; ++i) {
                    uint32_t key = keys[i];
                    sorted[at[key >> 22]++] = key;
                }
                size_t most = std::min<size_t>(size_, phys::kPixels);
                itot_event_struct* rec = kind_ == Kind::SeqItotEvent ? d.itot_event.get(most) : nullptr;
                uint32_t* a = rec ? nullptr : d.address_vec.get(most);
                uint16_t *ev = rec ? nullptr : d.event16.get(most), *it = rec ? nullptr : d.itot16.get(most);
                m = 0;
                for (uint32_t b = 0; b < 64; ++b) {
                    for (size_t i = start[b]; i < start[b + 1]; ++i) {
                        uint32_t key = sorted[i], local = key >> 10 & 4095;
                        acc_[local] += 1ull << 32 | (key & phys::kTotMask);
                        touched_[local >> 6] |= 1ull << (local & 63);
                    }
                    for (uint32_t w = 0; w < 64; ++w)  // the touched pixels in address order
                        for (uint64_t bits = std::exchange(touched_[w], 0); bits; bits &= bits - 1) {
                            uint32_t local = w * 64 + (uint32_t)std::countr_zero(bits), addr = b << 12 | local;
                            uint64_t v = std::exchange(acc_[local], 0), count = v >> 32, sum = v & 0xFFFFFFFF;
                            if (rec)
                                rec[m] = {addr, (uint32_t)sum, count};
                            else
                                a[m] = addr, ev[m] = (uint16_t)std::min<uint64_t>(count, UINT16_MAX), it[m] = (uint16_t)std::min<uint64_t>(sum, UINT16_MAX);
                            ++m;
                        }
                }
                if (rec)
                    d.packets = {rec, m, true};
                else
                    d.addresses = {a, m, true}, d.events = {ev, m, true}, d.itots = {it, m, true};
                break;
            }
            case Kind::Medipix: {
                if (d.frame_counts.empty()) d.frame_counts.assign(4 * kFrame, 0);
                uint16_t* f = d.frame_counts.data();
                passed = run([f, &d](size_t, uint32_t a, uint32_t, uint64_t, uint32_t arrives) {
                    if (!arrives) return;
                    uint32_t x = a % kSide, y = a / kSide;
                    uint32_t at = (uint32_t)((y / kChip * 2 + x / kChip) * kFrame + (y % kChip) * kChip + x % kChip);
                    if (f[at] == 0) d.frame_dirty.push_back(at);
                    f[at] += f[at] < UINT16_MAX;
                });
                d.frames = {f, 4, true};
                break;
            }
            case Kind::BinnedPackets:
            case Kind::BinnedCountSums:
            case Kind::BinnedItotSums: {
                uint32_t* keys = keys_.get(size_ + 1);
                passed = run([keys](size_t k, uint32_t a, uint32_t tw, uint64_t, uint32_t) { keys[k] = a << 10 | (tw & phys::kTotMask); });
                bin(d, keys, m);
                break;
            }
            case Kind::Raw: {
                uint64_t* w = d.raw.get(size_ + 9);
                w[0] = 0x44ull << 56 | (d.time.toa(t0, 0) & 0xFFFFFFFFFFFFull);
                passed = run([w, &d](size_t k, uint32_t a, uint32_t tw, uint64_t t, uint32_t) {
                    w[k + 1] = hit_word(a, tw & phys::kTotMask, d.time.toa(t, tw >> phys::kWalkShift));
                });
                break;
            }
            case Kind::None:
                break;
        }
        d.hits = hits == SIZE_MAX ? m : hits;
        if (truth) d.truth_n = m;
        // Where the delivery ends on the stream: after its window, or at
        // the next entry; at most at the end of the shutter.
        uint64_t t1 = frames ? d.until : pool_->n ? phys::now(*pool_, cur_) : t0;
        if (t1 >= limit) t1 = limit, last = true;
        if (!frames && passed) gap_ = std::max(1.0, (double)(t1 - t0) / (double)passed);
        t_ = t1;
        uint64_t covered = scale ? (uint64_t)(((unsigned __int128)(t1 - t0) * scale) >> 32) : t1 - t0;
        if (last && remaining != UINT64_MAX) covered = remaining;
        // TDC 0 sees a periodic signal, TDC 1 a rare one, TDC 2 nothing.
        uint64_t tdc_n[3] = {0, 0, 0};
        bool dd = kind_ == Kind::DdToaTot || kind_ == Kind::DdToaTotVec || kind_ == Kind::SortedDdToaTot || kind_ == Kind::Raw;
        if (dd && m) {
            for (size_t k = 0; k < 4; ++k) d.tdc[0][tdc_n[0]++] = d.time.toa(t0 + (t1 - t0) * k / 4, 0) - 40;
            if (uniform() < 0.25) d.tdc[1][tdc_n[1]++] = d.time.toa(t0 + (uint64_t)(uniform() * (double)(t1 - t0)), 0);
        }
        for (int i = 0; i < 3; ++i) d.tdcs[i] = {d.tdc[i], tdc_n[i], true};
        if (kind_ == Kind::Raw) {
            uint64_t* w = d.raw.data();
            size_t words = m + 1;
            for (int t = 0; t < 2; ++t)
                for (uint64_t i = 0; i < d.tdcs[t].n; ++i) w[words++] = tdc_word(t, i, d.tdc[t][i]);
            d.raw_n = words;
        }
        return {covered, last};
    }

private:
    // One scan line: `width` bins of `dwell` ns each; the hits (keys of
    // address and ToT, in time order) spread over the bins as the scanned
    // image lets them through.
    void bin(Delivery& d, uint32_t* k, size_t n) {
        uint64_t w = bin_.width_, line = lines_++ % bin_.height_;
        uint32_t* edge = d.bin_edges.get(w + 1);
        double total = 0;
        for (uint64_t b = 0; b < w; ++b) total += shade(b, line, w, bin_.height_);
        double run = 0;
        edge[0] = 0;
        for (uint64_t b = 0; b < w; ++b) {
            run += shade(b, line, w, bin_.height_);
            edge[b + 1] = b + 1 == w ? (uint32_t)n : (uint32_t)std::min<double>((double)n, std::floor(n * run / total));
        }
        bool packets = kind_ == Kind::BinnedPackets, counts = kind_ != Kind::BinnedItotSums, itots = kind_ != Kind::BinnedCountSums;
        uint64_t* hs = counts ? d.hit_sums.get(w) : nullptr;
        uint64_t* is = itots ? d.itot_totals.get(w) : nullptr;
        binned_dd_toa_tot_struct* rec = packets ? d.binned.get(n) : nullptr;
        binning_metadata_struct* desc = packets ? d.descriptors.get(w) : nullptr;
        uint32_t* tmp = packets ? sorted_.get(n) : nullptr;
        size_t m = 0;
        for (uint64_t b = 0; b < w; ++b) {
            size_t lo = edge[b], hi = edge[b + 1];
            if (hs) hs[b] = hi - lo;
            if (is) {
                uint64_t sum = 0;
                for (size_t i = lo; i < hi; ++i) sum += k[i] & phys::kTotMask;
                is[b] = sum;
            }
            if (packets) {
                sort_by_address(k + lo, hi - lo, tmp);
                uint32_t offset = (uint32_t)m;
                per_pixel(k + lo, hi - lo, [&](uint32_t a, uint64_t c, uint64_t sum) { rec[m++] = {a, (uint32_t)c, (uint32_t)sum}; });
                desc[b] = {offset, (uint32_t)m - offset};
            }
        }
        if (packets) d.packets = {rec, m, true}, d.bins = {desc, w, true};
        if (counts) d.hitcounters = {hs, w, true};
        if (itots) d.itot_sums = {is, w, true};
    }
};

// Raw words of a delivery: made with it in raw mode, else made again from
// its hits when a handler asks for them, valid on the asking thread until
// its next request.
//   hit:       0xB | dcol (7) | spix (6) | pix (3) | ToA (14) | ToT (10) | FToA (4) | chip (4) | ToA bits 14..25 (12)
//   TDC:       0x6 | 0xF (TDC 0) or 0xE (TDC 1) | count (12) | ticks (44)
//   heartbeat: 0x4 | 0x4 | 0 (8) | ticks (48)
View raw_words(const Delivery& d) {
    if (d.kind == Kind::Medipix) return {d.frame_counts.data(), d.frames.has ? 4 * kFrame * sizeof(uint16_t) : 0, true};
    if (d.kind == Kind::Raw) return {d.raw.data(), d.raw_n * sizeof(uint64_t), true};
    thread_local std::vector<uint64_t> words;
    words.clear();
    words.reserve(d.hits + 8);
    words.push_back(0x44ull << 56 | (d.time.toa(d.time.origin, 0) & 0xFFFFFFFFFFFFull));
    if (d.pool)
        d.replay_hits([&](size_t, uint32_t a, uint32_t tw, uint64_t t, uint32_t arrives) {
            if (arrives) words.push_back(hit_word(a, tw & phys::kTotMask, d.time.toa(t, tw >> phys::kWalkShift)));
        });
    for (int t = 0; t < 2; ++t)
        for (uint64_t i = 0; i < d.tdcs[t].n; ++i) words.push_back(tdc_word(t, i, d.tdc[t][i]));
    return {words.data(), words.size() * sizeof(uint64_t), true};
}

}  // namespace

// One delivery, as its handler sees it.
struct kelo_acq : sim::Handle {
    const Delivery* d = nullptr;
};

namespace {

// ------------------------------------------------------------- channels

// One acquisition, shared by its threads and whoever waits for it.
struct Run {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false, waits_trigger = false, produced = false;
    std::atomic<bool> done{false};
    std::thread::id worker;
    // The ring: deliveries ready for the handler, and free buffers.
    std::deque<Delivery*> ready;
    std::vector<Delivery*> free;
    std::vector<std::unique_ptr<Delivery>> slots;
    uint64_t unreported_hits = 0, unreported_deliveries = 0;  // lost
    std::string vanished;  // why the device went, or empty

    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
    }
    void wait_done() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done.load(); });
    }
    // Waits until `until` or a stop; true when stopped.
    bool sleep_until(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(m);
        if (Clock::now() < until) cv.wait_until(lock, until, [&] { return stop; });
        return stop;
    }
};

// A channel of one context. Deliveries hold it, so it outlives the context.
struct Channel {
    std::mutex m;
    std::condition_variable idle;
    kelo_acq_data_func func = nullptr;
    void* userdata = nullptr;
    Source fired;         // the data of fired deliveries: as at registration
    int busy = 0;         // handler calls in progress
    bool closed = false;  // the context is going
    std::shared_ptr<Run> run;  // begun and not yet ended
    std::thread worker;
};

// Channels by context. A registry rather than context parts, so that
// fire() and the triggers reach them while a context is being deleted.
std::mutex registry_mutex;
std::map<kelo_ctx_t*, std::map<std::string, std::shared_ptr<Channel>>>& registry() {
    static auto* r = new std::map<kelo_ctx_t*, std::map<std::string, std::shared_ptr<Channel>>>();
    return *r;
}

thread_local std::vector<const Channel*> t_inside;  // channels this thread is delivering on
thread_local const Delivery* t_delivery = nullptr;    // the delivery this thread's handler has

// The state of a channel of the device; fails the call for another id.
int find(kelo_ctx_t* ctx, const char* id, std::shared_ptr<Channel>* out) {
    if (!id) return sim::fail(ctx, -5, "channel is null");
    if (!known_channel(id)) return sim::fail(ctx, -3, std::string("no acquisition channel '") + id + "'");
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& ch = registry()[ctx][id];
    if (!ch) ch = std::make_shared<Channel>();
    *out = ch;
    return 0;
}

// The acquisition begun on a channel, or the call fails; `locked()` runs
// under the channel's lock and may fail it too.
struct Begun {
    std::shared_ptr<Channel> ch;
    std::shared_ptr<Run> run;
};
template <class F>
int begun(kelo_ctx_t* ctx, const char* channel, Begun* b, F locked) {
    SIM_NEED(ctx);
    if (int status = find(ctx, channel, &b->ch)) return status;
    std::lock_guard<std::mutex> lock(b->ch->m);
    if (!(b->run = b->ch->run)) return sim::fail(ctx, -2, std::string("no acquisition was begun on channel '") + channel + "'");
    return locked();
}

// Calls the channel's handler, outside every lock of the simulation.
bool deliver(Channel& ch, const Delivery& d) {
    kelo_acq_data_func fn;
    void* userdata;
    {
        std::lock_guard<std::mutex> lock(ch.m);
        if (ch.closed || !(fn = ch.func)) return false;
        userdata = ch.userdata;
        ++ch.busy;
    }
    t_inside.push_back(&ch);
    kelo_acq acq;
    acq.d = &d;
    const Delivery* outer = std::exchange(t_delivery, &d);
    fn(&acq, userdata);
    t_delivery = outer;
    t_inside.pop_back();
    delivered.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(ch.m);
        --ch.busy;
    }
    ch.idle.notify_all();
    return true;
}


// What a run is given when it begins.
struct Plan {
    kelo_ctx_t* ctx;
    std::string channel;
    Settings settings;
    double shutter;  // seconds; 0: until stopped
    size_t ring;     // deliveries that may wait for the handler
};

// Lost data goes to the log of the run's context, as one warning line for
// everything lost since the last line.
void report_loss(Channel& ch, Run& run, const Plan& plan) {
    uint64_t hits, count;
    {
        std::lock_guard<std::mutex> lock(run.m);
        hits = std::exchange(run.unreported_hits, 0), count = std::exchange(run.unreported_deliveries, 0);
    }
    if (!count) return;
    {
        std::lock_guard<std::mutex> lock(ch.m);
        if (ch.closed) return;
    }
    plan.ctx->log_line(Warning, "acquisition on channel '" + plan.channel + "': the data handler fell behind; " + std::to_string(hits) + " hits in " +
                                    std::to_string(count) + " deliveries were lost");
}

// The producer: opens the shutter (after a trigger, if the trigger mode
// wants one), then cuts one delivery after the other. Paced, a delivery
// leaves when the time its hits cover has passed, and is lost when the
// ring is full then; unpaced, its hits spread over the wall time since the
// last one and it waits for room in the ring.
void produce(Run& run, Generator& gen, const Plan& plan) {
    {
        std::unique_lock<std::mutex> lock(run.m);
        run.cv.wait(lock, [&] { return run.stop || !run.waits_trigger; });
    }
    const Settings& s = plan.settings;
    uint64_t shutter = now_ticks(), length = (uint64_t)(plan.shutter * phys::kTicksPerSecond);
    auto open = Clock::now();
    auto at = [&](uint64_t ticks) { return open + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::nano>(ticks / kTicksPerNs)); };
    Delivery* slot;
    {
        std::lock_guard<std::mutex> lock(run.m);
        slot = run.free.back();
        run.free.pop_back();
    }
    uint64_t elapsed = 0;  // ticks of the shutter that deliveries covered
    unsigned overtime = 0;  // deliveries made after the wall clock passed the end
    for (uint64_t k = 0;; ++k) {
        const Faults& f = s.faults;
        if (f.stall_after >= 0 && k >= (uint64_t)f.stall_after) {
            std::unique_lock<std::mutex> lock(run.m);  // stalled: nothing more until stopped
            run.cv.wait(lock, [&] { return run.stop; });
            break;
        }
        if (f.disappear_after >= 0 && k >= (uint64_t)f.disappear_after) {
            std::lock_guard<std::mutex> lock(run.m);
            run.vanished = "the device disappeared during the acquisition on channel '" + plan.channel + "'";
            run.ready.clear();
            break;
        }
        if (gen.empty()) {  // nothing gets through: the shutter just closes
            if (length) {
                run.sleep_until(at(length));
            } else {
                std::unique_lock<std::mutex> lock(run.m);
                run.cv.wait(lock, [&] { return run.stop; });
            }
            break;
        }
        uint64_t remaining = length ? length - elapsed : UINT64_MAX, scale = 0;
        bool last = false;
        if (!gen.paced()) {  // the hits spread over the wall time since the last delivery
            uint64_t now = (uint64_t)(std::chrono::duration<double, std::nano>(Clock::now() - open).count() * kTicksPerNs);
            uint64_t wall = now > elapsed ? now - elapsed : 1;
            // Past the end of the shutter, a delivery full before the end
            // leaves the rest to the next ones (a handful at most): the
            // hits of the run span the whole shutter.
            if (length && elapsed + wall >= length) wall = length - elapsed, last = ++overtime > 8;
            scale = (uint64_t)std::min(0x1p63, (double)wall / std::max(gen.expected_span(), 1.0) * 0x1p32);
            if (!scale) scale = 1;
        }
        Generator::Filled got = gen.fill(*slot, shutter, shutter + elapsed, scale, remaining, last);
        last = got.last;
        elapsed += got.covered;
        if (gen.paced() && run.sleep_until(at(elapsed))) break;
        if (!slot->hits && slot->kind != Kind::Medipix) {  // nothing got through in its time
            if (last) break;
            continue;
        }
        bool wake = true;
        {
            std::unique_lock<std::mutex> lock(run.m);
            if (!gen.paced()) run.cv.wait(lock, [&] { return run.stop || run.ready.size() < plan.ring; });
            if (run.stop) break;
            if (run.ready.size() >= plan.ring) {  // the handler fell behind: this one is lost
                run.unreported_hits += slot->hits, ++run.unreported_deliveries;
                lost_hits += slot->hits, ++lost_deliveries;
            } else {
                run.ready.push_back(slot);
                slot = run.free.back();
                run.free.pop_back();
                // Unpaced, a fast handler gets its deliveries a few at a
                // time: waking its thread costs more than making one.
                wake = gen.paced() || run.ready.size() >= std::min<size_t>(4, plan.ring);
            }
        }
        if (wake) run.cv.notify_all();
        if (last) break;
    }
    {
        std::lock_guard<std::mutex> lock(run.m);
        run.produced = true;
        run.free.push_back(slot);
    }
    run.cv.notify_all();
}

// Replay: one delivery, made at begin, handed over again and again.
void replay(Channel& ch, Run& run, Generator& gen, const Plan& plan) {
    {
        std::unique_lock<std::mutex> lock(run.m);
        run.cv.wait(lock, [&] { return run.stop || !run.waits_trigger; });
    }
    const Settings& s = plan.settings;
    Delivery& d = *run.slots[0];
    uint64_t shutter = now_ticks();
    gen.fill(d, shutter, shutter, 0, UINT64_MAX);
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(plan.shutter));
    std::chrono::duration<double> interval(s.rate > 0 ? (double)s.size / s.rate : 0);
    for (uint64_t k = 1;; ++k) {
        auto due = start + std::chrono::duration_cast<Clock::duration>(interval * (double)k);
        if (plan.shutter > 0 && due > end) break;
        if (run.sleep_until(due)) break;
        if (deliver(ch, d)) delivered_hits += d.hits;
        if (plan.shutter > 0 && Clock::now() >= end) break;
    }
}

// The delivering thread: hands the producer's deliveries to the handler
// until the producer is done and the ring empty, or the run is stopped.
void work(std::shared_ptr<Channel> ch, std::shared_ptr<Run> run, Source src, Plan plan) {
    // The pool is drawn here rather than in begin, which returns at once.
    size_t pool_hits = plan.settings.replay ? plan.settings.size : std::max<size_t>(2 * plan.settings.size, 1 << 15);
    auto gen = std::make_unique<Generator>(src, plan.settings, pool_hits);
    if (plan.settings.replay) {
        replay(*ch, *run, *gen, plan);
    } else {
        std::thread producer([&] { produce(*run, *gen, plan); });
        auto reported = Clock::now();
        uint64_t count = 0;
        const Faults& f = plan.settings.faults;
        for (;;) {
            Delivery* d;
            {
                std::unique_lock<std::mutex> lock(run->m);
                run->cv.wait(lock, [&] { return run->stop || !run->ready.empty() || run->produced; });
                if (run->stop || run->ready.empty()) break;
                d = run->ready.front();
                run->ready.pop_front();
            }
            run->cv.notify_all();
            if (f.getter_every && ++count % f.getter_every == 0) d->broken = -1;
            if (deliver(*ch, *d)) delivered_hits += d->hits;
            {
                std::lock_guard<std::mutex> lock(run->m);
                run->free.push_back(d);
            }
            run->cv.notify_all();
            if (Clock::now() - reported > std::chrono::milliseconds(100)) {
                report_loss(*ch, *run, plan);
                reported = Clock::now();
            }
        }
        run->request_stop();
        producer.join();
        report_loss(*ch, *run, plan);
        std::string vanished;
        {
            std::lock_guard<std::mutex> lock(run->m);
            vanished = run->vanished;
        }
        bool closed;
        {
            std::lock_guard<std::mutex> lock(ch->m);
            closed = ch->closed;
        }
        if (!vanished.empty() && !closed) plan.ctx->log_line(Error, vanished);
    }
    {
        std::lock_guard<std::mutex> lock(run->m);
        run->done = true;
    }
    run->cv.notify_all();
}

void reset() {
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        settings() = Settings();
    }
    delivered = 0, runs = 0, delivered_hits = 0, lost_hits = 0, lost_deliveries = 0;
}

// Stops the context's acquisitions and waits for every delivery on it.
void context_gone(kelo_ctx_t* ctx) {
    std::map<std::string, std::shared_ptr<Channel>> channels;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto it = registry().find(ctx);
        if (it == registry().end()) return;
        channels = std::move(it->second);
        registry().erase(it);
    }
    for (auto& [id, ch] : channels) {
        std::shared_ptr<Run> run;
        std::thread worker;
        {
            std::lock_guard<std::mutex> lock(ch->m);
            ch->closed = true;
            run = ch->run;
            worker = std::move(ch->worker);
        }
        if (run) run->request_stop();
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id())
                worker.detach();  // deleted from its own delivery: it ends on return
            else
                worker.join();
        }
        long mine = std::count(t_inside.begin(), t_inside.end(), ch.get());
        std::unique_lock<std::mutex> lock(ch->m);
        ch->idle.wait(lock, [&] { return ch->busy <= mine; });
    }
}

[[maybe_unused]] const int acquisition_part = sim::add_part({"acquisition", reset, context_gone});

// Getters: the count or the pointer of one buffer of the delivery.
int broken(kelo_acq_t* acq) { return sim::fail(acq, acq->d->broken, "the delivery's data is corrupted: the readout lost its sync"); }
int count_of(kelo_acq_t* acq, uint64_t* out, const View& v, const char* what) {
    if (!out) return sim::fail(acq, -5, std::string(what) + ": the out-parameter is null");
    if (acq->d->broken) return broken(acq);
    if (!v.has) return sim::fail(acq, -2, "a delivery of mode '" + acq->d->mode + "' has no " + what);
    *out = v.n;
    return 0;
}
template <class T>
int pointer_of(kelo_acq_t* acq, T** out, const View& v, const char* what) {
    if (!out) return sim::fail(acq, -5, std::string(what) + ": the out-parameter is null");
    if (acq->d->broken) return broken(acq);
    if (!v.has) return sim::fail(acq, -2, "a delivery of mode '" + acq->d->mode + "' has no " + what);
    *out = static_cast<T*>(v.p);
    return 0;
}
int pointer_of(kelo_acq_t* acq, void* out, const View& v, const char* what) { return pointer_of(acq, static_cast<const void**>(out), v, what); }

}  // namespace

bool sim::software_trigger(kelo_ctx_t* ctx) {
    std::vector<std::shared_ptr<Run>> waiting;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        auto it = registry().find(ctx);
        if (it == registry().end()) return false;
        for (auto& [id, ch] : it->second) {
            std::lock_guard<std::mutex> chl(ch->m);
            if (ch->run) waiting.push_back(ch->run);
        }
    }
    bool any = false;
    for (auto& run : waiting) {
        std::lock_guard<std::mutex> lock(run->m);
        any = any || (run->waits_trigger && !run->stop);
        run->waits_trigger = false;
        run->cv.notify_all();
    }
    return any;
}

extern "C" {

KELO_API int kelo_acq_ch_count(kelo_ctx_t* ctx, int* count) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED(count);
    SIM_NEED(ctx);
    if (!count) return sim::fail(ctx, -5, "count is null");
    std::lock_guard<std::mutex> lock(settings_mutex);
    *count = (int)settings().channels.size();
    return 0;
}

KELO_API int kelo_acq_ch_id(kelo_ctx_t* ctx, int index, const char** id) {
    SIM_ENTER(ctx, index);
    SIM_SCRIPTED(id);
    SIM_NEED(ctx);
    if (!id) return sim::fail(ctx, -5, "id is null");
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(settings_mutex);
    auto& c = settings().channels;
    if (index < 0 || (size_t)index >= c.size()) return sim::fail(ctx, -3, "no acquisition channel has index " + std::to_string(index));
    copy = c[index];
    *id = copy.c_str();
    return 0;
}

KELO_API int kelo_acq_set_data_callback(kelo_ctx_t* ctx, const char* channel, kelo_acq_data_func func, void* userdata) {
    SIM_ENTER(ctx, channel, (const void*)func, userdata);
    SIM_SCRIPTED();
    SIM_NEED(ctx);
    std::shared_ptr<Channel> ch;
    if (int status = find(ctx, channel, &ch)) return status;
    Source src = source_of(ctx);
    std::lock_guard<std::mutex> lock(ch->m);
    ch->func = func;
    ch->userdata = userdata;
    ch->fired = std::move(src);
    return 0;
}

KELO_API int kelo_acq_begin(kelo_ctx_t* ctx, const char* channel) {
    SIM_ENTER(ctx, channel);
    SIM_SCRIPTED();
    SIM_NEED(ctx);
    std::shared_ptr<Channel> ch;
    if (int status = find(ctx, channel, &ch)) return status;
    Source src = source_of(ctx);
    std::string mode = src.selection.mode;
    if (mode.empty()) return sim::fail(ctx, -2, "no acquisition mode is selected");
    if (sim::mode_of(mode) == Kind::None) return sim::fail(ctx, -2, "mode '" + mode + "' cannot acquire");
    if (std::string why = phys::refusal(ctx); !why.empty()) return sim::fail(ctx, -2, why);
    Settings settings = snapshot();
    size_t ring = ring_capacity(settings);
    Plan plan{ctx, channel, std::move(settings), sim::shutter_seconds(ctx), ring};
    auto run = std::make_shared<Run>();
    run->waits_trigger = sim::trigger_mode(ctx) != "internal";
    for (size_t i = 0; i < (plan.settings.replay ? 1 : ring + 2); ++i) {
        run->slots.push_back(std::make_unique<Delivery>());
        run->free.push_back(run->slots.back().get());
    }
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(ch->m);
        if (ch->run && !ch->run->done) return sim::fail(ctx, -2, std::string("an acquisition is running on channel '") + channel + "'");
        finished = std::move(ch->worker);
        ch->run = run;
        ch->worker = std::thread(work, ch, run, std::move(src), std::move(plan));
        run->worker = ch->worker.get_id();
    }
    if (finished.joinable()) finished.join();
    return 0;
}

KELO_API int kelo_acq_end(kelo_ctx_t* ctx, const char* channel) {
    SIM_ENTER(ctx, channel);
    SIM_SCRIPTED();
    Begun b;
    std::thread worker;
    int status = begun(ctx, channel, &b, [&] {
        if (b.run->worker == std::this_thread::get_id())
            return sim::fail(ctx, -2, std::string("end() in a delivery of channel '") + channel + "' would wait for itself");
        worker = std::move(b.ch->worker);
        return 0;
    });
    if (status) return status;
    if (worker.joinable())
        worker.join();
    else
        b.run->wait_done();  // another end() joins it
    {
        std::lock_guard<std::mutex> lock(b.ch->m);
        if (b.ch->run == b.run) b.ch->run.reset();
    }
    std::lock_guard<std::mutex> lock(b.run->m);
    return b.run->vanished.empty() ? 0 : sim::fail(ctx, -1, b.run->vanished);
}

KELO_API int kelo_acq_abort(kelo_ctx_t* ctx, const char* channel) {
    SIM_ENTER(ctx, channel);
    SIM_SCRIPTED();
    Begun b;
    if (int status = begun(ctx, channel, &b, [] { return 0; })) return status;
    b.run->request_stop();
    if (b.run->worker != std::this_thread::get_id()) b.run->wait_done();
    return 0;
}

KELO_API int kelo_acq_get_last_error(kelo_acq_t* acq, const char** message) {
    SIM_ENTER(acq);
    SIM_SCRIPTED(message);
    SIM_NEED(acq);
    acq->get_error(message);
    return 0;
}

#define SIM_ACQ_GETTER(fn, Out, answer, field, what)  \
    KELO_API int fn(kelo_acq_t* acq, Out out) {       \
        SIM_ENTER(acq);                               \
        SIM_SCRIPTED(out);                            \
        SIM_NEED(acq);                                \
        return answer(acq, out, acq->d->field, what); \
    }
SIM_ACQ_GETTER(kelo_acq_tpx3_get_packet_count, uint64_t*, count_of, packets, "packets")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_packets, void*, pointer_of, packets, "packets")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_vec_length, uint64_t*, count_of, addresses, "vectors")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_pixel_address_vec, const uint32_t**, pointer_of, addresses, "address vector")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_toa_vec, const void**, pointer_of, toas, "ToA vector")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_tot_vec, const uint16_t**, pointer_of, tots, "ToT vector")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_event_vec, const uint16_t**, pointer_of, events, "event vector")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_itot_vec, const uint16_t**, pointer_of, itots, "iToT vector")
SIM_ACQ_GETTER(kelo_acq_meta_get_bin_descriptor_count, uint64_t*, count_of, bins, "bin descriptors")
SIM_ACQ_GETTER(kelo_acq_meta_get_bin_descriptors, void*, pointer_of, bins, "bin descriptors")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_binned_hitcounters_count, uint64_t*, count_of, hitcounters, "hit counters")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_binned_hitcounters, const uint64_t**, pointer_of, hitcounters, "hit counters")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_binned_itots_count, uint64_t*, count_of, itot_sums, "iToT sums")
SIM_ACQ_GETTER(kelo_acq_tpx3_get_binned_itots, const uint64_t**, pointer_of, itot_sums, "iToT sums")
SIM_ACQ_GETTER(kelo_acq_tpx_get_frame_count, uint64_t*, count_of, frames, "frames")
SIM_ACQ_GETTER(kelo_acq_tpx_get_frames, void*, pointer_of, frames, "frames")

#define SIM_ACQ_TDC_GETTER(fn, Out, answer)                                                         \
    KELO_API int fn(kelo_acq_t* acq, int tdc, Out out) {                                            \
        SIM_ENTER(acq, tdc);                                                                        \
        SIM_SCRIPTED(out);                                                                          \
        SIM_NEED(acq);                                                                              \
        if (tdc < 0 || tdc > 2) return sim::fail(acq, -3, "there is no TDC " + std::to_string(tdc)); \
        return answer(acq, out, acq->d->tdcs[tdc], "TDC ToAs");                                     \
    }
SIM_ACQ_TDC_GETTER(kelo_acq_meta_get_tdc_toas_count, uint64_t*, count_of)
SIM_ACQ_TDC_GETTER(kelo_acq_meta_get_tdc_toas, const uint64_t**, pointer_of)

KELO_API int kelo_acq_meta_get_shutter_rising_time_ticks(kelo_acq_t* acq, uint64_t* ticks) {
    SIM_ENTER(acq);
    SIM_SCRIPTED(ticks);
    SIM_NEED(acq);
    if (!ticks) return sim::fail(acq, -5, "ticks is null");
    *ticks = acq->d->shutter;
    return 0;
}

KELO_API int kelo_acq_raw_get_data(kelo_acq_t* acq, void* data, uint64_t* byteCount) {
    SIM_ENTER(acq);
    SIM_SCRIPTED(data, byteCount);
    SIM_NEED(acq);
    if (!byteCount) return sim::fail(acq, -5, "raw data: the out-parameter is null");
    View raw = acq->d->broken ? View{} : raw_words(*acq->d);
    if (int status = pointer_of(acq, data, raw, "raw data")) return status;
    return count_of(acq, byteCount, raw, "raw data");
}

// ------------------------------------------------------------ control API

KELOSIM_API void kelosim_acq_channels_clear(void) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().channels.clear();
}

KELOSIM_API void kelosim_acq_channel_add(const char* id, size_t len) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().channels.emplace_back(id ? std::string(id, len) : std::string());
}

KELOSIM_API int kelosim_acq_set_rate(double hits_per_second) {
    if (!(hits_per_second >= 0 && hits_per_second <= 1e10))
        return phys::control_error("a rate must be 0 (as fast as the handler takes them) to 1e10 hits a second"), -1;
    if (hits_per_second > 0 && hits_per_second < 1) return phys::control_error("a rate below 1 hit a second is too slow to simulate"), -1;
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().rate = hits_per_second;
    return 0;
}

KELOSIM_API int kelosim_acq_set_delivery_size(uint64_t hits) {
    if (hits < 1 || hits > kMaxDelivery) return phys::control_error("a delivery holds 1 to " + std::to_string(kMaxDelivery) + " hits, not " + std::to_string(hits)), -1;
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().size = hits;
    return 0;
}

KELOSIM_API void kelosim_acq_set_replay(int on) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().replay = on != 0;
}

KELOSIM_API void kelosim_acq_set_truth(int on) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().truth = on != 0;
}

KELOSIM_API int kelosim_acq_truth(const kelosim_truth** records, uint64_t* count) {
    if (!records || !count) return phys::control_error("the out-parameters are null"), -1;
    const Delivery* d = t_delivery;
    if (!d) return phys::control_error("the truth of a delivery is read inside its data handler"), -1;
    static_assert(sizeof(kelosim_truth) == sizeof(phys::Truth));
    *records = reinterpret_cast<const kelosim_truth*>(d->truth.data());
    *count = d->truth_n;
    return 0;
}

KELOSIM_API void kelosim_acq_set_seed(uint64_t seed) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().seed = seed;
}

KELOSIM_API int kelosim_acq_set_fault(const char* kind, double value) {
    std::string k = kind ? kind : "";
    bool count = value == std::floor(value) && value <= 1e15;
    Faults f;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        f = settings().faults;
    }
    if (k == "packet_loss") {
        if (!(value >= 0 && value <= 1)) return phys::control_error("a packet-loss ratio is 0 to 1"), -1;
        f.packet_loss = value;
    } else if (k == "getter") {
        if (!(count && value >= 0)) return phys::control_error("'getter' takes a whole number of deliveries >= 0 (0: off)"), -1;
        f.getter_every = (uint64_t)value;
    } else if (k == "disappear" || k == "stall") {
        if (!(count && value >= -1)) return phys::control_error("'" + k + "' takes a whole number of deliveries >= 0 (-1: off)"), -1;
        (k == "stall" ? f.stall_after : f.disappear_after) = (int64_t)value;
    } else {
        return phys::control_error("unknown fault '" + k + "' (known: packet_loss, getter, disappear, stall)"), -1;
    }
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().faults = f;
    return 0;
}

KELOSIM_API void kelosim_acq_clear_faults(void) {
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().faults = Faults();
}

KELOSIM_API uint64_t kelosim_acq_deliveries(void) { return delivered.load(); }

KELOSIM_API void kelosim_acq_counts(uint64_t out[3]) {
    if (!out) return;
    out[0] = delivered_hits.load(), out[1] = lost_hits.load(), out[2] = lost_deliveries.load();
}

// A handler that fetches what its delivery's mode offers and drops it.
void null_handler(kelo_acq_t* acq, void*) {
    const Delivery& d = *acq->d;
    uint64_t n = 0, ticks = 0;
    const void* p = nullptr;
    auto both = [&](auto count, auto pointer) {
        count(acq, &n);
        pointer(acq, &p);
    };
    switch (d.kind) {
        case Kind::Medipix: both(kelo_acq_tpx_get_frame_count, kelo_acq_tpx_get_frames); break;
        case Kind::SeqToaTotVec:
        case Kind::DdToaTotVec:
        case Kind::SeqItotEventVec:
            kelo_acq_tpx3_get_vec_length(acq, &n);
            kelo_acq_tpx3_get_pixel_address_vec(acq, (const uint32_t**)&p);
            break;
        case Kind::BinnedCountSums: kelo_acq_tpx3_get_binned_hitcounters_count(acq, &n); break;
        case Kind::BinnedItotSums: kelo_acq_tpx3_get_binned_itots_count(acq, &n); break;
        case Kind::Raw: kelo_acq_raw_get_data(acq, &p, &n); break;
        default: both(kelo_acq_tpx3_get_packet_count, kelo_acq_tpx3_get_packets); break;
    }
    kelo_acq_meta_get_shutter_rising_time_ticks(acq, &ticks);
}

KELOSIM_API kelo_acq_data_func kelosim_acq_null_handler(void) { return null_handler; }

KELOSIM_API uint64_t kelosim_acq_fire(const char* channel, uint64_t count, int threads, double* ns) {
    std::vector<std::shared_ptr<Channel>> targets;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (auto& [ctx, channels] : registry()) {
            auto it = channels.find(channel ? channel : "");
            if (it != channels.end()) targets.push_back(it->second);
        }
    }
    Settings s = snapshot();
    std::atomic<uint64_t> calls{0};
    for (auto& ch : targets) {
        Source src;
        {
            std::lock_guard<std::mutex> lock(ch->m);
            if (!ch->func) continue;
            src = ch->fired;
        }
        auto d = std::make_unique<Delivery>();
        {
            Generator gen(src, s, s.size);
            uint64_t now = now_ticks();
            gen.fill(*d, now, now, 0, UINT64_MAX);
        }
        if (s.faults.getter_every) d->broken = -1;
        double* times = std::exchange(ns, nullptr);
        auto shoot = [&](int t) {
            for (uint64_t k = 0; k < count; ++k) {
                auto t0 = Clock::now();
                bool called = deliver(*ch, *d);
                calls += called;
                if (called) delivered_hits += d->hits;
                if (times) times[(uint64_t)t * count + k] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            }
        };
        if (threads <= 0) {
            shoot(0);
            continue;
        }
        std::latch start(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                start.arrive_and_wait();
                shoot(t);
            });
        for (auto& p : pool) p.join();
    }
    return calls;
}

}  // extern "C"
