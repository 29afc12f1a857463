// The generator of deliveries: one writer per family of modes over a run's
// stream of hits.
#include "generator.hpp"

#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace acq {
namespace {

using phys::kChip;
using phys::kSide;
// Used when the plan's rate is not above 0: rate_ takes this value, paced_ is false, and the
// window of a frame and the first gap are derived from it.
constexpr double kUnpacedRate = 1e8;   // hits a second of the model at rate 0
// A TDC's stamps past this count are dropped from the delivery, but its next time still advances
// past them.
constexpr size_t kMaxTdcs = 1u << 20;  // stamps of one TDC in a delivery
// Bounds the kept hits of a whole scan line, not of one bin: each bin's room is what the earlier
// bins left.
constexpr size_t kMaxLine = 1u << 24;  // hits of a binned line
// Pixels of frames that are zeroed one by one after use; beyond, all are.
constexpr size_t kFrameDirty = 4 * kFrame / 32;

// Sorts 32-bit keys on bits 10 to 27 (the address above a ToT): insertion
// for a few, else two counting passes of 9 bits.
void sort_by_address(uint32_t* k, size_t n, uint32_t* tmp) {
    // Insertion sort is stable, so keys of one pixel keep their arrival order and per_pixel sees
    // them as one run.
    if (n < 48) {
        for (size_t i = 1; i < n; ++i) {
            uint32_t v = k[i];
            size_t j = i;
            for (; j > 0 && (k[j - 1] >> 10) > (v >> 10); --j) k[j] = k[j - 1];
            k[j] = v;
        }
        return;
    }
    // Two stable LSD passes: pass 0 moves k to tmp on bits 10 to 18, pass 1 moves tmp back to k on
    // bits 19 to 27. The result ends in k, and tmp must hold n keys.
    uint32_t count[512];
    for (int pass = 0; pass < 2; ++pass) {
        int shift = 10 + 9 * pass;
        uint32_t *from = pass ? tmp : k, *to = pass ? k : tmp;
        std::memset(count, 0, sizeof count);
        for (size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & 511];
        uint32_t sum = 0;
        // Turns counts into start offsets: each bucket takes the sum of the buckets before it. For
        // example, counts {2, 0, 3} become {0, 2, 2}.
        for (auto& c : count) sum += std::exchange(c, sum);
        for (size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 511]++] = from[i];
    }
}

// Calls f(address, hits, ToT sum) for each pixel of sorted keys.
template <class F>
void per_pixel(const uint32_t* k, size_t n, F f) {
    // Needs keys sorted by address so that each pixel is one run. For example, keys of address 5
    // with ToTs 3 and 4 give f(5, 2, 7).
    for (size_t i = 0; i < n;) {
        uint32_t a = k[i] >> 10;
        uint64_t sum = 0;
        size_t j = i;
        for (; j < n && k[j] >> 10 == a; ++j) sum += k[j] & 0x3FF;
        f(a, (uint64_t)(j - i), sum);
        i = j;
    }
}

// The image a binned scan shows: a shadow mask with a disc and a bar that
// let 15 % of the beam through.
double shade(uint64_t bx, uint64_t line, uint64_t w, uint64_t h) {
    // Bin and line centres map to [-0.5, 0.5). 0.0625 is a disc of radius 0.25, and the bar is |x|
    // < 0.04. With w = 256 and bx = 128, x ≈ 0.002, which is in the bar, so the result is 0.15.
    double x = (bx + 0.5) / (double)w - 0.5, y = (line + 0.5) / (double)h - 0.5;
    return x * x + y * y < 0.0625 || std::fabs(x) < 0.04 ? 0.15 : 1.0;
}

// A TDC stamp word: nibble 6 on top, then 0xF for TDC 0 or 0xE for the others, the stamp's index
// in 12 bits, and the low 44 bits of ticks.
inline uint64_t tdc_word(int tdc, uint64_t i, uint64_t ticks) {
    return 0x6ull << 60 | (uint64_t)(tdc ? 0xE : 0xF) << 56 | (i & 0xFFF) << 44 | (ticks & 0xFFFFFFFFFFFull);
}
// A raw hit word: the chip's 48-bit packet, its chip and the high bits of
// the coarse ToA.
inline uint64_t hit_word(uint32_t address, uint32_t tot, uint64_t ticks) {
    // The coarse count rounds ticks up to a multiple of 16, and fine is how far it overshoots (0
    // to 15). Ticks 33 give coarse 3 and fine 15, and ticks 32 give coarse 2 and fine 0.
    uint64_t coarse = (ticks + 15) >> 4, fine = (coarse << 4) - ticks;
    // The matrix is 2×2 chips of kChip pixels a side: chip = chip row × 2 + chip column, and cx
    // and cy are the position inside it.
    uint32_t x = address % kSide, y = address / kSide, chip = y / kChip * 2 + x / kChip, cx = x % kChip, cy = y % kChip;
    // Column pair, row quad and the pixel within that 2×4 group go above the low 14 bits of
    // coarse, the ToT and fine. The coarse bits above 14 travel in the low 12 bits of the word.
    uint64_t packet = 0xBull << 44 | (uint64_t)(cx / 2) << 37 | (uint64_t)(cy / 4) << 31 | (uint64_t)((cx % 2) * 4 + cy % 4) << 28 |
                      (coarse & 0x3FFF) << 14 | (uint64_t)tot << 4 | fine;
    return packet << 16 | (uint64_t)chip << 12 | ((coarse >> 14) & 0xFFF);
}
// Byte 0x44 above the low 48 bits of ticks. It opens each raw word list.
inline uint64_t heartbeat(uint64_t ticks) { return 0x44ull << 56 | (ticks & 0xFFFFFFFFFFFFull); }

// A sink of hits that calls f(k, address, ToT | walk, t) for each.
template <class F>
struct Each {
    F f;
    void batch(size_t m, const uint32_t* a, const uint32_t* tw, const uint64_t* t, size_t n) {
        // k is the stream's running output index m + j, so a sink writes each hit at its place in
        // the delivery.
        for (size_t j = 0; j < n; ++j) f(m + j, a[j], tw[j], t[j]);
    }
};
template <class F>
Each<F> each(F f) {
    return {f};
}

}  // namespace

// rng_ is drawn in a fixed order: model seed, stream seed, then each random TDC's first stamp.
// Reordering the draws changes every run from the same seeds.
Generator::Generator(const Source& src, const Plan& plan)
    : kind_(sim::mode_of(src.selection.mode)),
      mode_(src.selection.mode),
      bin_(src.selection.with_params ? src.selection.params : scan_params{256, 256, 1000}),
      size_(plan.size),
      rate_(plan.rate > 0 ? plan.rate : kUnpacedRate),
      paced_(plan.rate > 0),
      truth_(plan.truth),
      rng_(plan.run_seed) {
    // Clamps width to 1..65536, height to at least 1 and dwell to 1..1e12 ns. This keeps line %
    // height and the divisions in shade defined.
    bin_.width_ = std::clamp<uint32_t>(bin_.width_, 1, 1 << 16);
    bin_.height_ = std::max<uint32_t>(bin_.height_, 1);
    bin_.dwell_time_ = std::clamp<uint64_t>(bin_.dwell_time_, 1, (uint64_t)1e12);
    auto model = phys::draw(src.inputs, plan.pixel_seed, phys::splitmix(rng_), rate_);
    // The kept fraction as a 32-bit threshold: a loss of 0.25 gives 0.75 × 2^32 = 3221225472. No
    // loss gives 2^32, which keeps every hit.
    uint64_t keep = plan.packet_loss > 0 ? (uint64_t)((1 - plan.packet_loss) * 0x1p32) : 1ull << 32;
    stream_ = std::make_unique<phys::Stream>(std::move(model), phys::splitmix(rng_), keep);
    // Truth is recorded only for the modes whose hits come out one by one.
    stream_->set_truth(truth_ && events());
    // gap_ is ticks per hit. Each delivery re-estimates it from what it passed.
    gap_ = stream_->expected_gap();
    // The ticks size_ hits take at rate_, clamped to [1, 2^62]. Medipix frames use it as their
    // length.
    window_ = (uint64_t)std::clamp((double)size_ / rate_ * phys::kTicksPerSecond, 1.0, 0x1p62);
    for (int i = 0; i < 3; ++i) {
        // A rate of 0 Hz leaves the period at 0, which turns that TDC off. Random TDCs start after
        // an exponential draw of mean one period.
        tdc_period_[i] = plan.tdc_hz[i] > 0 ? phys::kTicksPerSecond / plan.tdc_hz[i] : 0;
        if (tdc_random_[i] && tdc_period_[i]) tdc_next_[i] = (uint64_t)(phys::exponential(phys::splitmix(rng_)) * tdc_period_[i]);
    }
}

bool Generator::events() const {
    return kind_ == Kind::SeqToaTot || kind_ == Kind::DdToaTot || kind_ == Kind::SortedDdToaTot || kind_ == Kind::SeqToaTotVec || kind_ == Kind::DdToaTotVec ||
           kind_ == Kind::Raw;
}

// Medipix spans one frame window, and binned modes span one line of width × dwell ns in ticks. The
// others span the expected time of size_ hits.
double Generator::expected_span() const {
    if (kind_ == Kind::Medipix) return (double)window_;
    if (kind_ == Kind::BinnedPackets || kind_ == Kind::BinnedCountSums || kind_ == Kind::BinnedItotSums)
        return (double)bin_.width_ * (double)bin_.dwell_time_ * phys::kTicksPerSecond * 1e-9;
    return gap_ * (double)size_;
}

template <class Sink>
size_t Generator::stream(Sink& sink, size_t max_pass, uint64_t until, bool flush, phys::Truth* truth) {
    size_t emitted = 0;
    // The third bound is 64 × max_pass + 65536, or none when passing is unbounded. m_ gets the
    // emitted count, which is where the writers read how far the sink wrote.
    size_t passed = stream_->run(max_pass, until, max_pass == SIZE_MAX ? SIZE_MAX : 64 * max_pass + 65536, flush, truth, &emitted, sink);
    m_ = emitted;
    return passed;
}

Generator::Filled Generator::fill(Delivery& d, uint64_t shutter, uint64_t offset, uint64_t scale, uint64_t remaining, bool last) {
    // Zeroes what the previous delivery counted into the frames. A dirty list that reached its cap
    // may be incomplete, so the whole buffer is cleared.
    if (d.frame_dirty.size() >= kFrameDirty) {  // a busy frame: cleared whole, which is faster
        std::fill(d.frame_counts.begin(), d.frame_counts.end(), 0);
        d.frame_dirty.clear();
    } else if (!d.frame_dirty.empty()) {
        for (uint32_t i : d.frame_dirty) d.frame_counts[i] = 0;
        d.frame_dirty.clear();
    }
    uint64_t t0 = t_, limit = UINT64_MAX;
    // remaining is in output units, and scale maps ticks to them as a 32.32 ratio. With scale 2^32
    // and remaining 1000, the limit is t0 + 1000. A scale of 0 means the units are ticks. Overflow
    // saturates to "no limit".
    if (remaining != UINT64_MAX) {
        unsigned __int128 ticks = scale ? ((unsigned __int128)remaining << 32) / scale : remaining;
        limit = ticks >= UINT64_MAX - t0 ? UINT64_MAX : t0 + (uint64_t)ticks;
    }
    d.kind = kind_;
    if (d.mode != mode_) d.mode = mode_;
    d.shutter = shutter;
    d.broken = 0;
    d.time = {t0, scale, scale ? offset : offset - t0};
    // Every view is reset, so a delivery shows only the channels its writer sets.
    d.packets = d.addresses = d.toas = d.tots = d.events = d.itots = d.bins = d.hitcounters = d.itot_sums = d.frames = View{};
    d.truth_n = 0;
    m_ = 0;
    bool flush = limit != UINT64_MAX;  // the hits still waiting at the end of the shutter go too
    uint64_t t1 = 0;
    size_t passed = 0;
    switch (kind_) {
        case Kind::SeqToaTot:
        case Kind::DdToaTot:
        case Kind::SortedDdToaTot: write_records(d, limit, flush); break;
        case Kind::SeqToaTotVec:
        case Kind::DdToaTotVec: write_vectors(d, limit, flush); break;
        case Kind::Raw: write_raw(d, limit, flush, t0); break;
        case Kind::SeqItotEvent:
        case Kind::SeqItotEventVec: write_events(d, limit, flush); break;
        // t0 + window_ saturates instead of wrapping when it would pass 2^64.
        case Kind::Medipix: t1 = std::min(limit, t0 + window_ > t0 ? t0 + window_ : UINT64_MAX), write_frames(d, t1); break;
        case Kind::BinnedPackets:
        case Kind::BinnedCountSums:
        case Kind::BinnedItotSums: t1 = std::min(limit, t0 + (uint64_t)(expected_span())), write_line(d, t0, t1); break;
        case Kind::None: break;
    }
    // m_ is set by the writer. The summing modes report hits, not pixels.
    d.hits = passed = m_;
    if (d.truth.data() && events() && truth_) d.truth_n = m_;
    // Where the delivery ends on the stream: after its window, or at the
    // next deposit; at most at the end of the shutter.
    if (!t1) t1 = std::max(stream_->resume_time(), t0);
    // Reaching the shutter's limit ends the shutter: this delivery becomes the last.
    if (t1 >= limit) t1 = limit, last = true;
    // For example, 1000 ticks over 250 hits make the next gap 4. It is never under 1 tick.
    if (kind_ != Kind::Medipix && passed) gap_ = std::max(1.0, (double)(t1 - t0) / (double)passed);
    t_ = t1;
    // Ticks go back to output units. The last delivery of a bounded shutter reports all that
    // remained, so no rounding remainder is left.
    uint64_t covered = scale ? (uint64_t)(((unsigned __int128)(t1 - t0) * scale) >> 32) : t1 - t0;
    if (last && remaining != UINT64_MAX) covered = remaining;
    // Runs after t1 is final, so stamps cover exactly this delivery's stretch of the stream.
    write_tdcs(d, t0, t1);
    return {covered, last};
}

void Generator::write_records(Delivery& d, uint64_t until, bool flush) {
    toa_tot_struct* out = d.toa_tot.get(size_ + 1);
    phys::Truth* truth = truth_ ? d.truth.get(size_ + 1) : nullptr;
    // Sorted records without the truth channel: each batch is inserted
    // while it is in the nearest caches. They come in deposit order, each
    // late by its walk: a short insertion each, unless the hits were
    // squeezed into little time (a first delivery at rate 0), where the
    // whole delivery is sorted at the end.
    const bool sorted = kind_ == Kind::SortedDdToaTot;
    struct Sink {
        toa_tot_struct* out;
        phys::TimeBase time;
        bool past_caches, insert;
        phys::RecordWriter write;
        size_t moves = 0;
        void batch(size_t m, const uint32_t* a, const uint32_t* tw, const uint64_t* t, size_t n) {
            write(out + m, time, past_caches, a, tw, t, n);
            // Each new record is inserted into the sorted prefix. Once the moves pass 16 × (m + n)
            // + 4096 (20096 at 1000 records), insertion stops and the final sort takes over.
            for (size_t i = std::max<size_t>(m, 1); insert && i < m + n; ++i) {
                toa_tot_struct v = out[i];
                size_t j = i;
                for (; j > 0 && out[j - 1].toa > v.toa; --j) out[j] = out[j - 1];
                out[j] = v;
                insert = (moves += i - j) <= 16 * (m + n) + 4096;
            }
        }
    } sink{out, d.time, !sorted && size_ >= (1u << 18), sorted && !truth, phys::kernels().records};  // far beyond the caches: past them on the way to memory
    stream(sink, size_, until, flush, truth);
#if defined(__x86_64__)
    // Records written past the caches are fenced, so those stores are ordered before anything
    // stored afterwards.
    if (sink.past_caches) _mm_sfence();
#endif
    size_t m = m_;
    // A stable sort of indices on ToA, applied to both arrays, keeps record i paired with truth i.
    // Equal ToAs keep deposit order.
    if (sorted && truth) {  // the records and what made them in the same order
        std::vector<uint32_t> order(m);
        for (uint32_t i = 0; i < m; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [out](uint32_t x, uint32_t y) { return out[x].toa < out[y].toa; });
        std::vector<toa_tot_struct> r(m);
        std::vector<phys::Truth> w(m);
        for (size_t i = 0; i < m; ++i) r[i] = out[order[i]], w[i] = truth[order[i]];
        std::copy(r.begin(), r.end(), out), std::copy(w.begin(), w.end(), truth);
    } else if (sorted && !sink.insert) {
        std::sort(out, out + m, [](const toa_tot_struct& x, const toa_tot_struct& y) { return x.toa < y.toa; });
    }
    d.packets = {out, m, true};
}

void Generator::write_vectors(Delivery& d, uint64_t until, bool flush) {
    uint32_t* a = d.address_vec.get(size_ + 1);
    uint16_t* t = d.tot16.get(size_ + 1);
    uint64_t* toa = d.toa64.get(size_ + 1);
    // Only SeqToaTotVec exposes the low 32 bits of each ToA. The other vector mode exposes the
    // 64-bit values.
    uint32_t* low = kind_ == Kind::SeqToaTotVec ? d.toa32.get(size_ + 1) : nullptr;
    const phys::TimeBase tb = d.time;
    auto sink = each([a, t, toa, low, tb](size_t k, uint32_t addr, uint32_t tw, uint64_t at) {
        // tw carries the ToT under kTotMask and the walk above kWalkShift. The walk is added to
        // the ToA through the time base.
        a[k] = addr, t[k] = (uint16_t)(tw & phys::kTotMask), toa[k] = tb.toa(at, tw >> phys::kWalkShift);
        if (low) low[k] = (uint32_t)toa[k];
    });
    stream(sink, size_, until, flush, truth_ ? d.truth.get(size_ + 1) : nullptr);
    d.addresses = {a, m_, true}, d.tots = {t, m_, true};
    d.toas = low ? View{low, m_, true} : View{toa, m_, true};
}

void Generator::write_raw(Delivery& d, uint64_t until, bool flush, uint64_t t0) {
    uint64_t* w = d.raw.get(size_ + 1);
    // Word 0 is the heartbeat at the delivery's start, so hit k goes to word k + 1.
    w[0] = heartbeat(d.time.toa(t0, 0));
    const phys::TimeBase tb = d.time;
    auto sink = each([w, tb](size_t k, uint32_t a, uint32_t tw, uint64_t t) { w[k + 1] = hit_word(a, tw & phys::kTotMask, tb.toa(t, tw >> phys::kWalkShift)); });
    stream(sink, size_, until, flush, truth_ ? d.truth.get(size_ + 1) : nullptr);
    // The TDC words are appended by write_tdcs after the hits.
    d.raw_n = m_ + 1;  // the TDC words follow (write_tdcs)
}

void Generator::write_events(Delivery& d, uint64_t until, bool flush) {
    // Keys of address and ToT, spread into 64 stretches of the matrix by a
    // counting pass, then summed per pixel in a table of one stretch that
    // stays in the nearest cache.
    uint32_t *keys = d.keys.get(size_ + 1), *sorted = sorted_.get(size_ + 1);
    uint64_t* toa = d.toa64.get(size_ + 1);
    uint32_t start[65] = {};
    const phys::TimeBase tb = d.time;
    auto sink = each([keys, toa, tb, &start](size_t k, uint32_t a, uint32_t tw, uint64_t t) {
        keys[k] = a << 10 | (tw & phys::kTotMask), toa[k] = tb.toa(t, tw >> phys::kWalkShift);
        // Counts hits per stretch of 4096 addresses at index stretch + 1, so the prefix sum below
        // yields start offsets.
        ++start[(a >> 12) + 1];
    });
    stream(sink, size_, until, flush, nullptr);
    size_t n = m_;
    // After this pass, start[b] is stretch b's first slot and start[64] is n.
    for (int b = 0; b < 64; ++b) start[b + 1] += start[b];
    uint32_t at[64];
    std::copy(start, start + 64, at);
    for (size_t i = 0; i < n; ++i) {
        uint32_t key = keys[i];
        // key >> 22 equals address >> 12, the stretch. The scatter keeps the arrival order within
        // a stretch.
        sorted[at[key >> 22]++] = key;
    }
    // Each pixel yields at most one record, so min(size_, kPixels) bounds the output.
    size_t most = std::min<size_t>(size_, phys::kPixels);
    itot_event_struct* rec = kind_ == Kind::SeqItotEvent ? d.itot_event.get(most) : nullptr;
    uint32_t* a = rec ? nullptr : d.address_vec.get(most);
    uint16_t *ev = rec ? nullptr : d.event16.get(most), *it = rec ? nullptr : d.itot16.get(most);
    size_t m = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        for (size_t i = start[b]; i < start[b + 1]; ++i) {
            uint32_t key = sorted[i], local = key >> 10 & 4095;
            // The hit count sits in the high 32 bits and the ToT sum in the low 32, so one add
            // updates both. ToTs 3 and 5 give count 2 and sum 8.
            acc_[local] += 1ull << 32 | (key & phys::kTotMask);
            // A 64 × 64-bit map of the stretch's touched pixels, so the scan below visits only
            // those.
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
    // m_ is the hit count. keys and toa64 stay in the delivery for raw_words.
    m_ = n;
}

void Generator::write_frames(Delivery& d, uint64_t until) {
    // Four chip frames of kFrame counts each, allocated once per delivery object.
    if (d.frame_counts.empty()) d.frame_counts.assign(4 * kFrame, 0);
    uint16_t* f = d.frame_counts.data();
    auto sink = each([f, &d](size_t, uint32_t a, uint32_t, uint64_t) {
        uint32_t x = a % kSide, y = a / kSide;
        // The same chip numbering as hit_word, then row-major inside the chip.
        uint32_t at = (uint32_t)((y / kChip * 2 + x / kChip) * kFrame + (y % kChip) * kChip + x % kChip);
        // Only first touches are listed, up to kFrameDirty. Past that, fill clears the whole
        // buffer.
        if (f[at] == 0 && d.frame_dirty.size() < kFrameDirty) d.frame_dirty.push_back(at);
        // Saturating increment at 65535.
        f[at] += f[at] < UINT16_MAX;
    });
    stream(sink, SIZE_MAX, until, true, nullptr);
    d.frames = {f, 4, true};
}

// One scan line: `width` bins of `dwell` ns each; each bin holds the hits
// that arrive in its dwell and pass the scanned image there.
void Generator::write_line(Delivery& d, uint64_t t0, uint64_t until) {
    // Lines advance across deliveries and wrap at the image height.
    uint64_t w = bin_.width_, line = lines_++ % bin_.height_;
    uint32_t* edge = d.bin_edges.get(w + 1);
    double dwell = (double)bin_.dwell_time_ * phys::kTicksPerSecond * 1e-9;
    size_t n = 0;
    edge[0] = 0;
    for (uint64_t b = 0; b < w; ++b) {
        // Each bin's end is measured from t0, so rounding does not add up across bins. It is
        // capped at the line's end.
        uint64_t end = std::min(until, t0 + (uint64_t)(dwell * (double)(b + 1)));
        double pass = shade(b, line, w, bin_.height_);
        // A pass of 1.0 gives 2^32, which keeps every hit without a draw. A pass of 0.15 keeps
        // about 15 % of hits.
        uint64_t keep = (uint64_t)(pass * 0x1p32);
        size_t room = kMaxLine - n;
        const phys::TimeBase tb = d.time;
        struct Sink {
            Delivery& d;
            size_t& n;
            const phys::TimeBase& tb;
            uint64_t keep;
            uint64_t& rng;
            void batch(size_t, const uint32_t* a, const uint32_t* tw, const uint64_t* t, size_t count) {
                // Grows both buffers for the batch while keeping the first n entries.
                uint32_t* k = d.keys.grow(n + count, n);
                uint64_t* at = d.toa64.grow(n + count, n);
                for (size_t j = 0; j < count; ++j) {
                    k[n] = a[j] << 10 | (tw[j] & phys::kTotMask), at[n] = tb.toa(t[j], tw[j] >> phys::kWalkShift);
                    // Each hit is written at n, and n moves on only when the hit is kept. A
                    // dropped hit is overwritten by the next one.
                    n += keep > 0xFFFFFFFFull || (phys::splitmix(rng) >> 32) < keep;  // the image lets it through
                }
            }
        } sink{d, n, tb, keep, rng_};
        stream(sink, room, end, true, nullptr);
        edge[b + 1] = (uint32_t)n;
        // A line cut short by the shutter leaves its remaining bins empty.
        if (end >= until) {
            for (uint64_t c = b + 1; c < w; ++c) edge[c + 1] = (uint32_t)n;
            break;
        }
    }
    // Packets give records, counts and ToT sums. Count sums give counts only, and ToT sums give
    // only ToT sums.
    bool packets = kind_ == Kind::BinnedPackets, counts = kind_ != Kind::BinnedItotSums, itots = kind_ != Kind::BinnedCountSums;
    uint64_t* hs = counts ? d.hit_sums.get(w) : nullptr;
    uint64_t* is = itots ? d.itot_totals.get(w) : nullptr;
    binned_dd_toa_tot_struct* rec = packets ? d.binned.get(n + 1) : nullptr;
    binning_metadata_struct* desc = packets ? d.descriptors.get(w) : nullptr;
    uint32_t* tmp = packets ? sorted_.get(n + 1) : nullptr;
    // Packets sort each bin's keys, on a copy: the raw words keep the hits' order.
    uint32_t* keys = d.keys.data();
    // keys points at the copy's start from here on.
    if (packets) keys = std::copy(keys, keys + n, line_keys_.get(n + 1)) - n;
    size_t m = 0;
    for (uint64_t b = 0; b < w; ++b) {
        size_t lo = edge[b], hi = edge[b + 1];
        if (hs) hs[b] = hi - lo;
        if (is) {
            uint64_t sum = 0;
            for (size_t i = lo; i < hi; ++i) sum += keys[i] & phys::kTotMask;
            is[b] = sum;
        }
        if (packets) {
            // tmp holds n + 1 keys, enough for any bin.
            sort_by_address(keys + lo, hi - lo, tmp);
            uint32_t offset = (uint32_t)m;
            per_pixel(keys + lo, hi - lo, [&](uint32_t a, uint64_t c, uint64_t sum) { rec[m++] = {a, (uint32_t)c, (uint32_t)sum}; });
            // Each bin's descriptor gives its first record and its number of records.
            desc[b] = {offset, (uint32_t)m - offset};
        }
    }
    if (packets) d.packets = {rec, m, true}, d.bins = {desc, w, true};
    if (counts) d.hitcounters = {hs, w, true};
    if (itots) d.itot_sums = {is, w, true};
    m_ = n;
}

// TDC stamps in [t0, t1) of the stream: the data-driven modes carry them.
void Generator::write_tdcs(Delivery& d, uint64_t t0, uint64_t t1) {
    bool carries = kind_ == Kind::DdToaTot || kind_ == Kind::DdToaTotVec || kind_ == Kind::SortedDdToaTot || kind_ == Kind::Raw;
    for (int i = 0; i < 3; ++i) {
        size_t n = 0;
        if (tdc_period_[i] > 0 && carries) {
            uint64_t* out = d.tdc[i].get(16);
            size_t cap = 16;
            // Stamps before t0 and stamps past kMaxTdcs are skipped but still stepped over. The
            // first stamp at or after t1 waits for the next delivery.
            while (tdc_next_[i] < t1) {
                if (tdc_next_[i] >= t0 && n < kMaxTdcs) {
                    if (n == cap) out = d.tdc[i].grow(cap *= 2, n);
                    out[n++] = d.time.toa(tdc_next_[i], 0);
                }
                double step = tdc_random_[i] ? phys::exponential(phys::splitmix(rng_)) * tdc_period_[i] : tdc_period_[i];
                // At least one tick per step, so the loop always ends.
                tdc_next_[i] += std::max<uint64_t>((uint64_t)step, 1);
            }
        }
        // Modes that do not carry TDCs report 0 stamps.
        d.tdcs[i] = {d.tdc[i].get(16), carries ? n : 0, true};
    }
    if (kind_ == Kind::Raw) {
        // The raw list gains words for TDCs 0 and 1 after its hits. The third TDC is not written
        // into it.
        uint64_t* w = d.raw.grow(d.raw_n + d.tdcs[0].n + d.tdcs[1].n, d.raw_n);
        size_t words = d.raw_n;
        for (int t = 0; t < 2; ++t)
            for (uint64_t i = 0; i < d.tdcs[t].n; ++i) w[words++] = tdc_word(t, i, d.tdc[t].data()[i]);
        d.raw_n = words;
    }
}

View raw_words(const Delivery& d) {
    // Medipix returns the four frames as bytes, or no bytes when no frames were written.
    if (d.kind == Kind::Medipix) return {d.frame_counts.data(), d.frames.has ? 4 * kFrame * sizeof(uint16_t) : 0, true};
    if (d.kind == Kind::Raw) return {d.raw.data(), d.raw_n * sizeof(uint64_t), true};
    // The returned view points into this thread's buffer and holds until the next call on the same
    // thread.
    thread_local std::vector<uint64_t> words;
    words.clear();
    words.reserve(d.hits + 8);
    words.push_back(heartbeat(d.time.toa(d.time.origin, 0)));
    switch (d.kind) {
        case Kind::SeqToaTot:
        case Kind::DdToaTot:
        case Kind::SortedDdToaTot: {
            const toa_tot_struct* r = d.toa_tot.data();
            for (uint64_t i = 0; i < d.packets.n; ++i) words.push_back(hit_word(r[i].address, r[i].tot, r[i].toa));
            break;
        }
        case Kind::SeqToaTotVec:
        case Kind::DdToaTotVec:
            for (uint64_t i = 0; i < d.addresses.n; ++i) words.push_back(hit_word(d.address_vec.data()[i], d.tot16.data()[i], d.toa64.data()[i]));
            break;
        default:  // the modes that sum hits keep them for this
            // The summing and binned modes kept each hit's key and ToA, so those rebuild the
            // words.
            for (uint64_t i = 0; i < d.hits; ++i) words.push_back(hit_word(d.keys.data()[i] >> 10, d.keys.data()[i] & phys::kTotMask, d.toa64.data()[i]));
            break;
    }
    for (int t = 0; t < 2; ++t)
        for (uint64_t i = 0; i < d.tdcs[t].n; ++i) words.push_back(tdc_word(t, i, d.tdc[t].data()[i]));
    return {words.data(), words.size() * sizeof(uint64_t), true};
}

}  // namespace acq
