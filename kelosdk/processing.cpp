// kelosdk._processing: accumulators and a clusterer that run on the library's
// delivery thread, through the acquisition module's native taps, without the
// interpreter lock and on the library's buffers.
#include "layouts.hpp"
#include "taps.hpp"

#include <numpy/arrayobject.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <unordered_map>

namespace {
using namespace kelo;

constexpr double kTickNs = 1.5625;  // one ToA tick
constexpr int kTotBins = 1024;      // ToT is 10 bits
constexpr uint32_t kChipSize = 256;
constexpr uint64_t kMaxRateBins = 1 << 22;

const TapApi* taps;
PyTypeObject* acq_type;

bool is_acquisition(PyObject* o) {
    if (PyObject_TypeCheck(o, acq_type)) return true;
    PyErr_Format(PyExc_TypeError, "expected the acquisition object of a Device (device.acq), not %.100s", Py_TYPE(o)->tp_name);
    return false;
}

struct ToaTot {
    uint32_t address, tot;
    uint64_t toa;
};
static_assert(sizeof(ToaTot) == 16);
struct AddrValue {  // iToT/event and binned records: address, then two counts
    uint32_t address, a, b;
};

// Pixel address to (x, y): shifts for a matrix a power of two wide (as
// every device's is), a division otherwise.
struct Columns {
    uint32_t width, shift = 0, mask = 0;
    bool pow2;
    explicit Columns(uint32_t w) : width(w), pow2(w && !(w & (w - 1))) {
        while (pow2 && (1u << shift) < w) ++shift;
        mask = w - 1;
    }
    // the division stays out of line: inlined, it may be computed beside the shift and chosen after
    uint32_t x(uint32_t a) const { return __builtin_expect(pow2, 1) ? a & mask : rem(a); }
    uint32_t y(uint32_t a) const { return __builtin_expect(pow2, 1) ? a >> shift : div(a); }
    [[gnu::noinline, gnu::cold]] uint32_t rem(uint32_t a) const { return a % width; }
    [[gnu::noinline, gnu::cold]] uint32_t div(uint32_t a) const { return a / width; }
};

// A 1-D NumPy array that owns a copy of `n` values.
template <class T>
PyObject* array_of(const T* p, npy_intp n, int type) {
    PyObject* a = PyArray_SimpleNew(1, &n, type);
    if (a && n) std::memcpy(PyArray_DATA((PyArrayObject*)a), p, n * sizeof(T));
    return a;
}

// Calls f(address, tot, toa), accessors of hit i, for the hits of a delivery
// of the ToA/ToT modes, in records or vectors.
template <class F>
void with_hits(const TapDelivery& d, F f) {
    if (d.kind == TapRecords) {
        auto* r = (const ToaTot*)d.records;
        // reading a hit's address fetches the records 48 further on: a delivery read once
        // is seldom cached, and the random reads of the clusterer keep the hardware from
        // fetching ahead far enough (a hint: past the end it reads nothing)
        auto address = [r](uint64_t i) {
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(r + i) + 48 * sizeof(ToaTot)));
            return r[i].address;
        };
        f(address, [r](uint64_t i) { return r[i].tot; }, [r](uint64_t i) { return r[i].toa; });
        return;
    }
    const uint32_t* a = d.addresses;
    const uint16_t* t = d.tots;
    auto address = [a](uint64_t i) { return a[i]; };
    auto tot = [t](uint64_t i) { return (uint32_t)t[i]; };
    if (d.toa_bits == 64) {
        auto* q = (const uint64_t*)d.toas;
        f(address, tot, [q](uint64_t i) { return q[i]; });
    } else {
        auto* q = (const uint32_t*)d.toas;
        f(address, tot, [q](uint64_t i) { return (uint64_t)q[i]; });
    }
}

// ============================================================ accumulators

struct Sums {
    std::vector<uint64_t> hitmap, totmap, spectrum, chips, rate;
    uint64_t hits = 0, deliveries = 0;
    // Event hits count in 32 bits first, widened into the maps before they
    // could overflow and when folded: without ToTs a count a pixel (half the
    // cache of the wide map); with them a count and a ToT sum side by side,
    // so that a hit touches one cache line, not two. A ToT sum that wraps
    // carries into `totmap`.
    std::vector<uint32_t> narrow;
    bool paired = false;
    uint64_t added32 = 0;
    bool wide = false;  // the wide maps hold counts: widened, or not events
    void widen() {
        if (!added32) return;
        const size_t n = hitmap.size();
        if (paired)
            for (size_t i = 0; i < n; ++i) hitmap[i] += narrow[2 * i], totmap[i] += narrow[2 * i + 1];
        else
            for (size_t i = 0; i < n; ++i) hitmap[i] += narrow[i];
        std::fill(narrow.begin(), narrow.end(), 0);
        added32 = 0;
        wide = true;
    }
    // `narrow_cells`: 0 (the totals), 1 (counts) or 2 (counts and ToT sums) a pixel
    void init(size_t pixels, size_t nchips, int narrow_cells) {
        paired = narrow_cells == 2;
        narrow.assign(pixels * narrow_cells, 0);
        added32 = 0;
        wide = false;
        hitmap.assign(pixels, 0);
        totmap.assign(pixels, 0);
        spectrum.assign(kTotBins, 0);
        chips.assign(nchips, 0);
        rate.clear();
        hits = deliveries = 0;
    }
    void zero() {
        if (added32) std::fill(narrow.begin(), narrow.end(), 0);
        added32 = 0;
        if (wide) {  // seldom for events: a full pass over each map spared at every snapshot
            std::fill(hitmap.begin(), hitmap.end(), 0);
            std::fill(totmap.begin(), totmap.end(), 0);
            wide = false;
        }
        std::fill(spectrum.begin(), spectrum.end(), 0);
        std::fill(chips.begin(), chips.end(), 0);
        rate.clear();
        hits = deliveries = 0;
    }
    // Adds `o`'s counts but for the per-pixel maps (the fold does those).
    void add_counts(const Sums& o) {
        for (size_t i = 0; i < spectrum.size(); ++i) spectrum[i] += o.spectrum[i];
        for (size_t i = 0; i < chips.size(); ++i) chips[i] += o.chips[i];
        if (rate.size() < o.rate.size()) rate.resize(o.rate.size(), 0);
        for (size_t i = 0; i < o.rate.size(); ++i) rate[i] += o.rate[i];
        hits += o.hits;
        deliveries += o.deliveries;
    }
};

// Hit map, ToT map and spectrum, per-chip counts and rate. Deliveries add to
// the active half under a lock held for one delivery; a snapshot swaps the
// halves (waiting for at most the delivery in progress) and folds the other
// one into the totals, so the library's thread never waits for a copy.
struct Accumulator {
    uint32_t width, height, chips_x, chips_y;
    bool hitmap_on, spectrum_on, rate_on;
    double bin_s;
    std::mutex m;  // the active half
    Sums halves[2];
    int active = 0;
    std::mutex snap;  // snapshots and resets, one at a time
    Sums total;
    // time origin of the rate: the first shutter (or ToA, or host time) seen
    bool have_origin = false;
    uint64_t origin_ticks = 0;
    std::chrono::steady_clock::time_point origin_host;
    std::atomic<int> family{-1};  // TapKind of the last delivery

    Accumulator(uint32_t w, uint32_t h, bool hm, bool sp, bool rt, double bin)
        : width(w), height(h), chips_x(std::max<uint32_t>(1, w / kChipSize)), chips_y(std::max<uint32_t>(1, h / kChipSize)), hitmap_on(hm), spectrum_on(sp), rate_on(rt), bin_s(bin) {
        size_t chips = (size_t)chips_x * chips_y;
        for (auto& s : halves) s.init((size_t)w * h, chips, sp ? 2 : 1);
        total.init((size_t)w * h, chips, 0);
    }

    Columns cols{width};

    uint32_t chip_of(uint32_t a) const {
        // a matrix not made of whole chips counts its edge in the last chip
        uint32_t x = cols.x(a), y = cols.y(a);
        return std::min(y / kChipSize, chips_y - 1) * chips_x + std::min(x / kChipSize, chips_x - 1);
    }

    void rate_add(Sums& s, uint64_t bin, uint64_t count) {
        if (bin >= kMaxRateBins) bin = kMaxRateBins - 1;
        if (bin >= s.rate.size()) s.rate.resize(std::max<size_t>(bin + 1, s.rate.size() * 2), 0);
        s.rate[bin] += count;
    }

    // One hit stream: addresses, ToTs, ToAs through accessors. Without a
    // rate, a loop per setting and no branch a hit: an address off the
    // matrix adds zero to the last pixel.
    template <class Addr, class Tot, class Toa>
    void hits(Sums& s, uint64_t n, Addr addr, Tot tot, Toa toa, bool has_toa, uint64_t origin) {
        if (s.added32 + n > UINT32_MAX) s.widen();
        s.added32 += n;
        if (!(rate_on && has_toa)) {
            if (hitmap_on)
                s.hits += spectrum_on ? counts<true, true>(s, n, addr, tot) : counts<true, false>(s, n, addr, tot);
            else
                s.hits += spectrum_on ? counts<false, true>(s, n, addr, tot) : counts<false, false>(s, n, addr, tot);
            return;
        }
        const uint32_t pixels = width * height;
        uint32_t* nm = s.narrow.data();
        uint64_t* sp = s.spectrum.data();
        uint64_t* ch = s.chips.data();
        uint64_t counted = 0;
        const bool tots = spectrum_on, all = hitmap_on;
        const size_t stride = tots ? 2 : 1;
        const double per_tick = kTickNs * 1e-9 / bin_s;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t a = addr(i);
            if (a >= pixels) continue;  // not a pixel of the matrix
            ++counted;
            uint32_t* cell = nm + a * stride;
            if (all)
                ++cell[0];  // per-chip counts come from the hit map
            else
                ++ch[chip_of(a)];
            if (tots) {
                uint32_t t = tot(i);
                add_tot(s, cell, a, t);
                ++sp[std::min<uint32_t>(t, kTotBins - 1)];
            }
            uint64_t ta = toa(i);
            rate_add(s, ta > origin ? (uint64_t)((double)(ta - origin) * per_tick) : 0, 1);
        }
        s.hits += counted;
    }

    template <bool All, bool Tots, class Addr, class Tot>
    uint64_t counts(Sums& s, uint64_t n, Addr addr, Tot tot) {
        const uint32_t pixels = width * height, last = pixels - 1;
        constexpr size_t stride = Tots ? 2 : 1;
        uint32_t* nm = s.narrow.data();
        uint64_t* sp = s.spectrum.data();
        uint64_t* ch = s.chips.data();
        uint64_t counted = 0;
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t a = addr(i), in = a < pixels, at = in ? a : last;
            uint32_t* cell = nm + at * stride;
            counted += in;
            if constexpr (All)
                cell[0] += in;  // per-chip counts come from the hit map
            else
                ch[chip_of(at)] += in;
            if constexpr (Tots) {
                uint32_t t = tot(i);
                add_tot(s, cell, at, in ? t : 0);
                sp[std::min<uint32_t>(t, kTotBins - 1)] += in;
            }
        }
        return counted;
    }

    // A ToT sum in 32 bits beside the pixel's count; its carry, seldom, in the wide map.
    static void add_tot(Sums& s, uint32_t* cell, uint32_t a, uint32_t t) {
        const uint32_t before = cell[1];
        cell[1] = before + t;
        if (__builtin_expect(cell[1] < before, 0)) carry(s, a);
    }
    [[gnu::noinline, gnu::cold]] static void carry(Sums& s, uint32_t a) {
        s.totmap[a] += uint64_t{1} << 32;
        s.wide = true;
    }

    void host_rate(Sums& s, uint64_t count) {
        if (!rate_on) return;
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_host).count();
        rate_add(s, (uint64_t)(secs / bin_s), count);
    }

    void feed(const TapDelivery& d) {
        std::lock_guard lock(m);
        Sums& s = halves[active];
        family.store(d.kind, std::memory_order_relaxed);
        if (!have_origin) {
            have_origin = true;
            origin_host = std::chrono::steady_clock::now();
            origin_ticks = d.has_shutter ? d.shutter : first_toa(d);
        }
        ++s.deliveries;
        switch (d.kind) {
        case TapRecords:
        case TapVectors:
            with_hits(d, [&](auto addr, auto tot, auto toa) { hits(s, d.n, addr, tot, toa, true, origin_ticks); });
            break;
        case TapItot:
        case TapItotVectors:
        case TapBinned: {
            // per-pixel counts (events / binned counts) and ToT sums
            uint64_t before = s.hits;
            const uint32_t pixels = width * height;
            for (uint64_t i = 0; i < d.n; ++i) {
                uint32_t a, count, tot;
                if (d.kind == TapItotVectors) {
                    a = d.addresses[i], count = ((const uint16_t*)d.toas)[i], tot = d.tots[i];
                } else if (d.kind == TapItot) {  // address, itot, event (16 bytes)
                    auto& r = ((const ToaTot*)d.records)[i];
                    a = r.address, count = (uint32_t)r.toa, tot = r.tot;
                } else {  // address, count, itot (12 bytes)
                    auto& r = ((const AddrValue*)d.records)[i];
                    a = r.address, count = r.a, tot = r.b;
                }
                if (a >= pixels) continue;
                s.wide = true;
                if (hitmap_on) s.hitmap[a] += count;
                if (spectrum_on) s.totmap[a] += tot;
                s.chips[chip_of(a)] += count;
                s.hits += count;
            }
            if (d.kind == TapBinned && !d.n)  // no per-pixel packets: the bins' counters
                for (uint64_t i = 0; i < d.n_sums; ++i) s.hits += d.sums[i];
            host_rate(s, s.hits - before);
            break;
        }
        case TapFrames: {
            auto* f = (const uint16_t*)d.records;
            const uint64_t frame = (uint64_t)kChipSize * kChipSize, nchips = s.chips.size();
            uint64_t before = s.hits;
            s.wide = true;
            for (uint64_t k = 0; k < d.n / frame; ++k) {
                uint32_t c = (uint32_t)(k % nchips), x0 = (c % chips_x) * kChipSize, y0 = (c / chips_x) * kChipSize;
                const uint16_t* p = f + k * frame;
                uint64_t sum = 0;
                for (uint32_t y = 0; y < kChipSize; ++y) {
                    uint64_t* row = s.hitmap.data() + (size_t)(y0 + y) * width + x0;
                    for (uint32_t x = 0; x < kChipSize; ++x) {
                        row[x] += p[y * kChipSize + x];
                        sum += p[y * kChipSize + x];
                    }
                }
                s.chips[c] += sum;
                s.hits += sum;
            }
            host_rate(s, s.hits - before);
            break;
        }
        case TapSums:
            for (uint64_t i = 0; i < d.n_sums; ++i) s.hits += d.sums[i];
            break;
        case TapItotSums:
        case TapRaw:
            break;
        }
    }

    static uint64_t first_toa(const TapDelivery& d) {
        if (!d.n) return 0;
        if (d.kind == TapRecords) return ((const ToaTot*)d.records)[0].toa;
        if (d.kind == TapVectors) return d.toa_bits == 64 ? ((const uint64_t*)d.toas)[0] : ((const uint32_t*)d.toas)[0];
        return 0;
    }

    // Folds what the deliveries added since the last call into the totals.
    void fold() {
        Sums* done;
        {
            std::lock_guard lock(m);
            done = &halves[active];
            active ^= 1;
        }
        if (hitmap_on) std::fill(done->chips.begin(), done->chips.end(), 0);  // the hits of each chip, from the map
        // only the maps the half wrote are read (events seldom write the wide ones)
        if (done->wide)
            done->paired ? fold_pixels<true, true>(*done) : fold_pixels<true, false>(*done);
        else if (done->added32)
            done->paired ? fold_pixels<false, true>(*done) : fold_pixels<false, false>(*done);
        total.add_counts(*done);
        total.wide = true;  // its maps hold counts now: a reset clears them
        done->zero();
    }

    // One pass over the pixels: a snapshot a frame of the live page must
    // cost little beside a full-rate acquisition.
    template <bool Wide, bool Paired>
    void fold_pixels(Sums& done) {
        uint64_t *th = total.hitmap.data(), *tt = total.totmap.data();
        const uint64_t *dh = done.hitmap.data(), *dt = done.totmap.data();
        const uint32_t* nm = done.narrow.data();
        for (uint32_t y = 0; y < height; ++y) {
            uint64_t* chip_row = done.chips.data() + (size_t)std::min(y / kChipSize, chips_y - 1) * chips_x;
            for (uint32_t x0 = 0; x0 < width; x0 += kChipSize) {
                const size_t from = (size_t)y * width + x0, to = from + std::min(kChipSize, width - x0);
                uint64_t sum = 0;
                for (size_t i = from; i < to; ++i) {
                    uint64_t v = Paired ? nm[2 * i] : nm[i], t = Paired ? nm[2 * i + 1] : 0;
                    if constexpr (Wide) v += dh[i], t += dt[i];
                    sum += v;
                    th[i] += v;
                    if constexpr (Wide || Paired) tt[i] += t;
                }
                if (hitmap_on) chip_row[std::min(x0 / kChipSize, chips_x - 1)] += sum;
            }
        }
    }

    void reset() {
        std::lock_guard lock(m);
        for (auto& s : halves) s.zero();
        total.zero();
        have_origin = false;
    }
};

// ================================================================ clusters

// One cluster as handed out (packed, 32 bytes).
struct Cluster {
    double toa;     // earliest ToA, ns since the shutter's rising edge (time-walk corrected when asked)
    float x, y;     // ToT-weighted centroid, pixels
    float energy;   // keV, NaN without a calibration
    uint32_t size;  // hits
    uint32_t tot;   // ToT sum, ns
    uint32_t pad;
};
static_assert(sizeof(Cluster) == 32);

struct Batch {
    Cluster* p;
    size_t n;
};

// Batch memory is recycled: large blocks that go back to the system at
// every free cost a page fault a page at every batch. Each block starts
// with its capacity; a few freed ones are kept for the next batches.
class Blocks {
    static constexpr size_t kKeep = 8, kHead = 32;  // the head keeps the clusters 32-byte aligned
    std::mutex m_;
    std::vector<char*> spare_;

    static size_t& cap(char* b) { return *reinterpret_cast<size_t*>(b); }

public:
    // The clusters a block taken holds.
    static size_t capacity(Cluster* p) { return cap(reinterpret_cast<char*>(p) - kHead) / sizeof(Cluster); }

    // A block for at least n clusters; `snug`: at most four times that. The
    // smallest kept one that fits, so that the large ones wait for large batches.
    Cluster* take(size_t n, bool snug = false) {
        size_t want = std::max<size_t>(n, 1) * sizeof(Cluster);
        {
            std::lock_guard lock(m_);
            size_t best = spare_.size();
            for (size_t i = 0; i < spare_.size(); ++i)
                if (cap(spare_[i]) >= want && !(snug && cap(spare_[i]) / 4 > want) && (best == spare_.size() || cap(spare_[i]) < cap(spare_[best])))
                    best = i;
            if (best < spare_.size()) {
                char* b = spare_[best];
                spare_.erase(spare_.begin() + (ptrdiff_t)best);
                return reinterpret_cast<Cluster*>(b + kHead);
            }
        }
        char* b = (char*)std::malloc(kHead + want);
        if (!b) return nullptr;
        cap(b) = want;
        return reinterpret_cast<Cluster*>(b + kHead);
    }
    // Keeps the block, or frees the smallest of those kept and it.
    void give(Cluster* p) {
        if (!p) return;
        char* b = reinterpret_cast<char*>(p) - kHead;
        {
            std::lock_guard lock(m_);
            if (spare_.size() < kKeep) {
                spare_.push_back(b);
                return;
            }
            auto small = std::min_element(spare_.begin(), spare_.end(), [](char* x, char* y) { return cap(x) < cap(y); });
            if (cap(*small) < cap(b)) std::swap(*small, b);
        }
        std::free(b);
    }
};
Blocks& blocks = *new Blocks();  // never destroyed: batches may be freed at exit

// Clusters handed out, in batch memory: written in place (nothing cleared
// first) and handed over whole as a batch, without a copy.
// An array grown without clearing (its elements are written whole when
// taken in), at least `First` at a time.
template <class T, size_t First>
class Unfilled {
    static_assert(std::is_trivially_copyable_v<T>);
    std::unique_ptr<T[]> p_;
    size_t n_ = 0, cap_ = 0;

    [[gnu::noinline]] void grow(size_t k) {
        size_t cap = std::max({n_ + k, 2 * cap_, First});
        std::unique_ptr<T[]> q(new T[cap]);
        if (n_) std::memcpy(q.get(), p_.get(), n_ * sizeof(T));
        p_ = std::move(q), cap_ = cap;
    }

public:
    T& operator[](size_t i) { return p_[i]; }
    T* data() { return p_.get(); }
    const T* data() const { return p_.get(); }
    size_t size() const { return n_; }
    void clear() { n_ = 0; }
    T* room(size_t k) {  // room for k more at the end; grown(j) takes j <= k of them in
        if (n_ + k > cap_) grow(k);
        return p_.get() + n_;
    }
    void push_back(const T& v) { *room(1) = v, ++n_; }
    void drop_front(size_t k) {  // the first k go
        if (!k) return;
        std::memmove(p_.get(), p_.get() + k, (n_ - k) * sizeof(T));
        n_ -= k;
    }
    void grown(size_t j) { n_ += j; }
    uint32_t add() {  // the index of one more
        room(1);
        return (uint32_t)n_++;
    }
    bool empty() const { return !n_; }
    T pop() { return p_[--n_]; }
};

class ClusterBuffer {
    static constexpr size_t kFirst = 1024;  // clusters
    Cluster* p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
    size_t last_ = 0;  // the clusters of the last batch: the next one is taken about as large

public:
    ClusterBuffer() = default;
    ClusterBuffer(const ClusterBuffer&) = delete;
    ClusterBuffer& operator=(const ClusterBuffer&) = delete;
    ~ClusterBuffer() { blocks.give(p_); }
    size_t size() const { return n_; }
    bool empty() const { return !n_; }
    Cluster* data() { return p_; }
    const Cluster* begin() const { return p_; }
    const Cluster* end() const { return p_ + n_; }
    const Cluster& operator[](size_t i) const { return p_[i]; }
    void clear() { n_ = 0; }
    // room for k more at the end, then grown(j) takes j <= k of them in
    Cluster* room(size_t k) {
        if (n_ + k > cap_) {
            Cluster* p = blocks.take(std::max({n_ + k, 2 * cap_, kFirst, cap_ ? 0 : last_ + last_ / 4}));
            if (!p) throw std::bad_alloc();
            if (n_) std::memcpy(p, p_, n_ * sizeof(Cluster));
            blocks.give(p_);
            p_ = p, cap_ = Blocks::capacity(p);
        }
        return p_ + n_;
    }
    void grown(size_t j) { n_ += j; }
    // Each keeps its own size hint: a buffer is taken for what its role holds.
    void swap(ClusterBuffer& o) {
        if (n_) last_ = n_;
        if (o.n_) o.last_ = o.n_;
        std::swap(p_, o.p_), std::swap(n_, o.n_), std::swap(cap_, o.cap_);
    }
    void push_back(const Cluster& c) {
        *room(1) = c;
        ++n_;
    }
    void append(const Cluster* c, size_t k) {
        if (!k) return;
        std::memcpy(room(k), c, k * sizeof(Cluster));
        n_ += k;
    }
    // The clusters' memory, for a batch (never null); the buffer starts anew.
    // A few clusters in a large block are copied out instead: a batch kept
    // holds memory for what it has.
    Batch release() {
        last_ = n_;
        if (n_ && n_ * 4 < cap_) {
            Cluster* p = blocks.take(n_, true);
            if (!p) throw std::bad_alloc();
            std::memcpy(p, p_, n_ * sizeof(Cluster));
            Batch b{p, n_};
            n_ = 0;
            return b;
        }
        room(1);
        Batch b{p_, n_};
        p_ = nullptr, n_ = cap_ = 0;
        return b;
    }
};

// The one choice of instruction set: the clusterer's loop is built for
// x86-64-v3 too (a few percent faster), taken where the processor has it unless
// KELOSDK_SIMD=plain. Floating point is never contracted, so both give the
// same clusters to the bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KELOSDK_X86_64_V3 1
#else
#define KELOSDK_X86_64_V3 0
#endif
enum class Isa { plain, v3 };
Isa choose_isa() {
#if KELOSDK_X86_64_V3
    const char* want = std::getenv("KELOSDK_SIMD");
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v3") && !(want && !std::strcmp(want, "plain"))) return Isa::v3;
#endif
    return Isa::plain;
}
const Isa kIsa = choose_isa();

constexpr uint32_t kNone = UINT32_MAX;
constexpr int64_t kNever = INT64_MIN / 4;  // no hit yet: far enough from the end of the range to subtract from

struct ClusterConfig {
    uint32_t width = 512, height = 512;
    int64_t window = 128;     // ticks
    int64_t disorder = 640;   // ticks a hit may arrive after later ones
    int neighbours = 8;
    // per-pixel surrogate calibration a*E + b - c/(E - t); one set or one per pixel
    std::vector<float> ca, cb, cc, ct;
    bool calibrated = false;
    bool time_walk = false;
    double tw_amp = 0, tw_scale = 0, tw_thr = 0;  // ns, 1/keV, keV
};

// A cluster handed out by one band of the matrix while it may continue in
// the band beside: its sums, to be added to the other parts'.
struct Part {
    uint64_t id;
    double w, wx, wy, energy, first_ns;
    int64_t first;
    uint64_t tot;
    uint32_t size;
    void add(const Part& o) {
        w += o.w, wx += o.wx, wy += o.wy, energy += o.energy;
        first_ns = std::min(first_ns, o.first_ns), first = std::min(first, o.first);
        tot += o.tot, size += o.size;
    }
};

// What a band tells of its edge rows (the first and last, beside another
// band's), hits named by their number in the stream: clusters with edge
// hits handed out, as parts, each followed in `resolved` by its edge hits;
// and the links of edge hits to the hits beside them in the other band.
// Late hits make no links: the cluster beside may have gone out whole.
struct Edges {
    std::vector<Part> parts;
    std::vector<std::pair<uint64_t, uint64_t>> resolved;  // an edge hit, and its part
    std::vector<std::pair<uint64_t, uint64_t>> links;     // an edge hit, and the hit it links to
    void clear() { parts.clear(), resolved.clear(), links.clear(); }
};

// The cluster of the sums: the earliest ToA in ns, and as `energy` NaN without a calibration.
inline Cluster made(double toa_ns, double w, double wx, double wy, double energy, uint32_t size, uint64_t tot) {
    return Cluster{toa_ns, (float)(wx / w), (float)(wy / w), (float)energy, size, (uint32_t)std::min<uint64_t>(tot * 25, UINT32_MAX), 0};
}

// Hits link when they touch and lie within the window; clusters are the
// linked sets. Each pixel keeps its latest hit, so a hit looks at its
// neighbours' cells only; their clusters are joined by union-find over the
// open clusters' slots. A cluster is handed out once no hit within the
// disorder allowance can join it: its latest ToA is more than the window
// and the allowance behind the newest ToA seen.
class alignas(64) Clusterer {  // apart from the next: threads write it as they cluster
    // Each pixel of the matrix (with a border of empty ones) keeps its
    // latest hit: the low 32 bits of its ToA (hits that may link are near in
    // time), which every hit reads around it, and apart, read only when the
    // time is near, its cluster's slot counted from base_ (a chunk forgets
    // the cells of the chunks before by moving base_ on).
    std::vector<uint32_t> toas_, ids_;
    uint32_t base_ = 0;
    ptrdiff_t around_[9];  // the 3 x 3 cells, row by row, from the middle one
    // The low 32 bits of a ToA repeat every 2^32 ticks (6.7 ms): a cell that
    // old would look near, and its slot may hold another cluster by then.
    // Cells count for two epochs of 2^30 ticks only: those of the epoch
    // before are numbered from prev_base_ (slots below prev_size_), older
    // ones from neither.
    static constexpr int64_t kEpoch = int64_t(1) << 30;
    uint32_t prev_base_ = 0, prev_size_ = 0;
    int64_t epoch_end_ = kNever;  // the first hit starts an epoch
    // A cluster in one cache line: what a hit asks of its neighbours'
    // clusters and the sums it adds to. A slot is open while it is a root
    // with hits (size > 0); merged into another or handed out, its size is 0.
    struct alignas(64) Slot {
        uint32_t parent;
        uint32_t next;    // the members merged into this root
        uint32_t serial;  // the serial number of the cluster made in the slot
        uint32_t size;
        int64_t last;  // latest ToA, ticks
        uint64_t tot;
        int64_t first;  // earliest ToA, ticks
        double w, wx, wy;
    };
    static_assert(sizeof(Slot) == 64);
    // A slot is written whole when a cluster starts in it.
    using Slots = Unfilled<Slot, 64>;
    struct Born {  // an open cluster's slot and serial number, in order of creation
        uint32_t slot, serial;
        int64_t newest;  // the newest ToA when it was made
    };
    ClusterConfig cfg_;
    Columns cols_;
    Slots slots_;
    std::vector<double> energy_;     // a slot's energy sum, with a calibration
    std::vector<double> first_ns_;  // its earliest corrected ToA (ns), with a time-walk correction
    Unfilled<uint32_t, 64> free_;  // slots handed out, taken again last first
    // The clusters in order of creation, which is the order they go out in,
    // from born_[head_]: a scan takes those due and keeps the others in
    // place; those merged into others or handed out drop out. One made while
    // the newest ToA was within the window of the newest now cannot be due
    // (its ToAs are at most the disorder allowance behind), nor can any made
    // after it: a scan stops there.
    Unfilled<Born, 256> born_;
    std::vector<Born> kept_;
    size_t head_ = 0;
    size_t open_ = 0;
    int64_t newest_ = kNever;
    uint64_t since_scan_ = 0, scan_every_ = kScan;
    static constexpr uint64_t kScan = 256;  // hits between scans, at least

    // Offline, on request: the cluster of every hit, as the number of the
    // cluster in the order handed out (memory per hit).
    bool labelling_ = false;
    std::vector<uint64_t> keys_;  // each hit's slot and the serial number of the cluster made there
    std::unordered_map<uint64_t, uint64_t> out_number_;
    uint64_t handed_out_ = 0;

    static uint64_t key(uint32_t slot, uint32_t serial) { return (uint64_t)slot << 32 | serial; }

public:
    uint64_t late = 0;  // hits past the disorder allowance (may split a cluster)

    void label(bool on) { labelling_ = on; }

    // The cluster number of each hit so far (-1: not a pixel, or still open).
    std::vector<int64_t> labels() const {
        std::vector<int64_t> out(keys_.size(), -1);
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] != UINT64_MAX) {
                auto it = out_number_.find(keys_[i]);
                if (it != out_number_.end()) out[i] = (int64_t)it->second;
            }
        return out;
    }

    explicit Clusterer(ClusterConfig c)
        : toas_((size_t)(c.width + 2) * (c.height + 2) + 4, 0), ids_(toas_.size(), UINT32_MAX), cfg_(std::move(c)), cols_(cfg_.width) {
        for (int k = 0; k < 9; ++k) around_[k] = (k / 3 - 1) * (ptrdiff_t)(cfg_.width + 2) + k % 3 - 1;
    }

    // The grid cell of address a in row y: (y + 1) * row + x + 1, with a = y * width + x.
    static size_t cell(uint32_t a, uint32_t y, ptrdiff_t row) { return a + 2 * (size_t)y + row + 1; }

    static constexpr uint32_t kFourNeighbours = 0b010111010;  // of the 3x3 cells, the pixel and its edge neighbours
    static constexpr int kAlone = 0, kLabels = 1, kBand = 2;
    static constexpr uint32_t kEdge = 1u << 31;  // in a band's hit's address: on an edge row, its own or the band beside's

    const ClusterConfig& config() const { return cfg_; }
    size_t open_count() const { return open_; }

    // Only the settings and the output are used (the pipeline's bands
    // cluster): the grid goes. Nothing may be added after.
    void output_only() {
        std::vector<uint32_t>().swap(toas_);
        std::vector<uint32_t>().swap(ids_);
    }

    uint32_t find(uint32_t s) {
        while (slots_[s].parent != s) {
            slots_[s].parent = slots_[slots_[s].parent].parent;
            s = slots_[s].parent;
        }
        return s;
    }

    uint32_t unite(uint32_t a, uint32_t b) {
        if (slots_[a].size < slots_[b].size) std::swap(a, b);
        Slot &r = slots_[a], &o = slots_[b];
        o.parent = a;
        --open_;
        r.size += o.size;
        o.size = 0;
        r.tot += o.tot;
        r.last = std::max(r.last, o.last);
        r.first = std::min(r.first, o.first);
        if (cfg_.time_walk) first_ns_[a] = std::min(first_ns_[a], first_ns_[b]);
        r.w += o.w, r.wx += o.wx, r.wy += o.wy;
        if (cfg_.calibrated) energy_[a] += energy_[b];
        // chain b's members behind a's
        uint32_t tail = b;
        while (slots_[tail].next != kNone) tail = slots_[tail].next;
        slots_[tail].next = r.next;
        r.next = b;
        return a;
    }

    double energy(uint32_t a, uint32_t tot) const {
        size_t i = cfg_.ca.size() > 1 ? a : 0;
        double A = cfg_.ca[i], B = cfg_.cb[i], C = cfg_.cc[i], T = cfg_.ct[i], v = tot;
        // a E^2 + (b - a t - ToT) E + (ToT t - b t - c) = 0, the root above t
        double q = B - A * T - v, r = v * T - B * T - C, disc = q * q - 4 * A * r;
        if (disc < 0 || A == 0) return T;
        return (-q + std::sqrt(disc)) / (2 * A);
    }

    // Adds hits i in [0, n), in a loop made for the neighbourhood and the
    // calibration, with the settings and the newest ToA kept in registers.
    template <class Addr, class Tot, class Toa>
    void add(uint64_t n, Addr addr, Tot tot, Toa toa) {
        auto go = [&]<int Mode>() {
            if (cfg_.neighbours == 4)
                cfg_.calibrated ? run<true, true, Mode>(n, addr, tot, toa) : run<true, false, Mode>(n, addr, tot, toa);
            else
                cfg_.calibrated ? run<false, true, Mode>(n, addr, tot, toa) : run<false, false, Mode>(n, addr, tot, toa);
        };
        labelling_ ? go.template operator()<kLabels>() : band_ ? go.template operator()<kBand>() : go.template operator()<kAlone>();
    }

    void add(uint32_t a, uint32_t tot, int64_t toa) {
        add(1, [a](uint64_t) { return a; }, [tot](uint64_t) { return tot; }, [toa](uint64_t) { return toa; });
    }

    // The 3 x 3 cells around g whose ToA lies within the window of `lo`, as
    // bits (row by row). A row is read as four cells, the fourth ignored
    // (the grid has room after its last).
    static uint32_t near(const uint32_t* g, uint32_t lo, ptrdiff_t row, int64_t win, uint64_t span) {
#if defined(__SSE2__)
        if (__builtin_expect(win < (1 << 30), 1)) {  // in 32 bits: cell - lo + window, unsigned, at most 2 window
            // cell - (lo - window) in [0, span], compared signed after flipping the top bit
            const __m128i base = _mm_set1_epi32((int)(lo - (uint32_t)win - 0x80000000u));
            const __m128i top = _mm_set1_epi32((int)((uint32_t)span ^ 0x80000000u));
            const __m128i a = _mm_sub_epi32(_mm_loadu_si128((const __m128i*)(g - row - 1)), base);
            const __m128i b = _mm_sub_epi32(_mm_loadu_si128((const __m128i*)(g - 1)), base);
            const __m128i c = _mm_sub_epi32(_mm_loadu_si128((const __m128i*)(g + row - 1)), base);
            const uint32_t far = ((uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(a, top))) & 7) |
                                 ((uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(b, top))) & 7) << 3 |
                                 ((uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(c, top))) & 7) << 6;
            return ~far & 0x1ff;
        }
#endif
        uint32_t may = 0;
        for (int dy = 0; dy < 3; ++dy)
            for (int dx = 0; dx < 3; ++dx) {
                int64_t dt = (int64_t)(int32_t)(g[(dy - 1) * row + dx - 1] - lo) + win;  // in [0, 2 window] when near in time
                may |= (uint32_t)((uint64_t)dt <= span) << (dy * 3 + dx);
            }
        return may;
    }

    // The cells of the hits a few ahead are fetched early: a new cluster's
    // are seldom cached.
    // Mode: kLabels keeps each hit's cluster; kBand clusters a band, whose
    // edge and ghost hits have kEdge set in their address.
    template <bool Four, bool Calibrated, int Mode, class Addr, class Tot, class Toa>
    void run(uint64_t n, Addr addr, Tot tot, Toa toa) {
#if KELOSDK_X86_64_V3
        if (kIsa == Isa::v3) return run_v3<Four, Calibrated, Mode>(n, addr, tot, toa);
#endif
        loop<Four, Calibrated, Mode>(n, addr, tot, toa);
    }

#if KELOSDK_X86_64_V3
    template <bool Four, bool Calibrated, int Mode, class Addr, class Tot, class Toa>
    [[gnu::target("arch=x86-64-v3")]] void run_v3(uint64_t n, Addr addr, Tot tot, Toa toa) {
        loop<Four, Calibrated, Mode>(n, addr, tot, toa);
    }
#endif

    template <bool Four, bool Calibrated, int Mode, class Addr, class Tot, class Toa>
    [[gnu::always_inline]] inline void loop(uint64_t n, Addr addr, Tot tot, Toa toa) {
        constexpr uint64_t ahead = 16;
        const uint32_t w = cfg_.width, pixels = w * cfg_.height;
        const ptrdiff_t row = w + 2;
        const int64_t win = cfg_.window, disorder = cfg_.disorder;
        const uint64_t span = 2 * (uint64_t)win;
        uint32_t base = base_;
        int64_t epoch_end = epoch_end_;
        uint32_t* const toas = toas_.data();
        uint32_t* const ids = ids_.data();
        int64_t newest = newest_;
        uint64_t lates = 0;
        uint64_t until_scan = scan_every_ - std::min(since_scan_, scan_every_ - 1);
        const Columns cols = cols_;  // kept in registers: the stores below may alias members
        for (uint64_t i = 0; i < n; ++i) {
            if (i + ahead < n) {
                uint32_t b = addr(i + ahead);
                if (b < pixels) {  // three cells a row may straddle two cache lines
                    const size_t c = cell(b, cols.y(b), row);
                    __builtin_prefetch(toas + c - row - 1);
                    __builtin_prefetch(toas + c - row + 1);
                    __builtin_prefetch(toas + c - 1, 1);
                    __builtin_prefetch(toas + c + 1, 1);
                    __builtin_prefetch(toas + c + row - 1);
                    __builtin_prefetch(toas + c + row + 1);
                    __builtin_prefetch(ids + c, 1);
                }
            }
            uint32_t a = addr(i);
            [[maybe_unused]] bool edge = false;
            if (__builtin_expect(a >= pixels, 0)) {
                if constexpr (Mode == kBand) {  // a band is given pixels only
                    a &= ~kEdge, edge = true;
                } else {
                    if constexpr (Mode == kLabels) off_matrix();
                    continue;
                }
            }
            const int64_t t = toa(i);
            const uint32_t q = tot(i);
            lates += t + disorder < newest;
            newest = std::max(newest, t);
            if (__builtin_expect(newest >= epoch_end, 0)) {
                next_epoch(newest);
                base = base_, epoch_end = epoch_end_;
            }
            const int32_t x = (int32_t)cols.x(a), y = (int32_t)cols.y(a);
            const size_t at = cell(a, y, row);
            if constexpr (Mode == kBand) {
                if (edge && (uint32_t)y - band_lo_ >= band_hi_ - band_lo_) {  // a row beside the band
                    ghost(x, y, t, at);
                    continue;
                }
            }
            const uint32_t* const g = toas + at;
            const uint32_t lo = (uint32_t)t;
            // which of the neighbours may link, as bits (seldom any): no branch a neighbour
            const uint32_t may = near(g, lo, row, win, span) & (Four ? kFourNeighbours : 0x1ffu);
            const double wgt = q ? (double)q : 1e-9;
            double t_ns = 0, e = 0;  // the time-walk corrected ToA
            if constexpr (Calibrated) {
                e = energy(a, q);
                if (cfg_.time_walk) t_ns = (double)t * kTickNs - cfg_.tw_amp / (1 + cfg_.tw_scale * std::max(0.0, e - cfg_.tw_thr));
            }
            uint32_t root = may ? join(may, at, t) : kNone;
            const bool fresh = root == kNone;
            if (fresh) {  // a new cluster: its sums are this hit's
                root = free_.empty() ? new_slot() : free_.pop();
                Slot& s = slots_[root];
                s.serial = serial_++;
                serial_ += serial_ == kNone;  // kNone stands for no cluster
                born_.push_back(Born{root, s.serial, newest});
                ++open_;
                s.parent = root;
                s.next = kNone;
                s.size = 1;
                s.last = t;
                s.tot = q;
                s.first = t;
                s.w = wgt, s.wx = wgt * x, s.wy = wgt * y;
                if constexpr (Calibrated) {
                    energy_[root] = e;
                    if (cfg_.time_walk) first_ns_[root] = t_ns;
                }
            } else {
                Slot& s = slots_[root];
                ++s.size;
                s.tot += q;
                s.w += wgt, s.wx += wgt * x, s.wy += wgt * y;
                s.first = std::min(s.first, t);
                s.last = std::max(s.last, t);
                if constexpr (Calibrated) {
                    energy_[root] += e;
                    if (cfg_.time_walk) first_ns_[root] = std::min(first_ns_[root], t_ns);
                }
            }
            toas[at] = lo;
            ids[at] = base + root;
            if constexpr (Mode == kLabels) keys_.push_back(key(root, slots_[root].serial));
            if constexpr (Mode == kBand) {
                if (edge) edge_hit(root, may, x, y, t);
            }
            if (!--until_scan) {
                newest_ = newest;
                close(false, out_);
                until_scan = scan_every_;
            }
        }
        newest_ = newest;
        since_scan_ = scan_every_ - until_scan;
        late += lates;
    }

    // A slot never used since the last clearing (none is free).
    [[gnu::noinline]] uint32_t new_slot() {
        uint32_t s = slots_.add();
        const size_t n = slots_.size();
        if (cfg_.calibrated && energy_.size() < n) energy_.resize(std::max(n, 2 * energy_.size()));
        if (cfg_.time_walk && first_ns_.size() < n) first_ns_.resize(std::max(n, 2 * first_ns_.size()));
        if (band_ && edge_head_.size() < n) edge_head_.resize(std::max(n, 2 * edge_head_.size()), kNone);
        return s;
    }

    // The cells of the epoch before now count as those of the one before.
    [[gnu::noinline, gnu::cold]] void next_epoch(int64_t newest) {
        const uint32_t n = (uint32_t)slots_.size();
        const bool adjoins = newest < epoch_end_ + kEpoch;  // else every cell is older than an epoch
        uint32_t next = base_ + n + 1;
        if (next < base_ || next > UINT32_MAX / 2) {  // the numbers would wrap: renumber this epoch's cells from 0
            for (uint32_t& id : ids_) id = adjoins && id - base_ < n ? id - base_ : UINT32_MAX;
            base_ = 0, next = n + 1;
        }
        prev_base_ = base_, prev_size_ = adjoins ? n : 0;
        base_ = next;
        epoch_end_ = adjoins ? epoch_end_ + kEpoch : newest + kEpoch;
    }

    [[gnu::noinline, gnu::cold]] void off_matrix() {
        if (labelling_) keys_.push_back(UINT64_MAX);
    }

    // The open cluster the neighbours in `may` join into (kNone: none open).
    [[gnu::noinline]] uint32_t join(uint32_t may, size_t at, int64_t toa) {
        const int64_t reach = cfg_.window + cfg_.disorder;
        const uint32_t base = base_, n = (uint32_t)slots_.size();
        const uint32_t *const ids = ids_.data() + at, *const toas = toas_.data() + at;
        uint32_t root = kNone;
        while (may) {
            const ptrdiff_t k = around_[__builtin_ctz(may)];
            may &= may - 1;
            const uint32_t id = ids[k];
            uint32_t slot = id - base;
            if (slot >= n && (slot = id - prev_base_) >= prev_size_) continue;  // no hit yet, one of a chunk before, or too old
            const uint32_t r = find(slot);
            const Slot& c = slots_[r];
            // Handed out, or its slot now holds a cluster made since, which
            // began after the neighbour's hit: only a late hit gets here.
            const int64_t then = toa + (int32_t)(toas[k] - (uint32_t)toa);  // the neighbour's hit, near this one
            if (!c.size || c.last + reach < toa || c.first > then) continue;
            if (root == kNone)
                root = r;
            else if (r != root)
                root = unite(root, r);
        }
        return root;
    }

    ClusterBuffer out_;

    // The clusters due from head_ on, out to o (their slots freed to f),
    // those not due yet to kept_: where the scan stopped, and the ends of o and f.
    // Plain: no labels and no calibration; Band: in a band (band_), else not.
    template <bool Plain, bool Band>
    std::tuple<size_t, Cluster*, uint32_t*> scan(bool all, Cluster* o, uint32_t* f) {
        const int64_t horizon = all ? INT64_MAX : newest_ - cfg_.window - cfg_.disorder, fresh = all ? INT64_MAX : newest_ - cfg_.window;
        Slot* const slots = slots_.data();
        const Born* const born = born_.data();
        const size_t size = born_.size();
        size_t closed = 0, end = head_;
        for (; end < size && born[end].newest < fresh; ++end) {
            // the slots of clusters made a while ago have left the core's first cache
            if (end + 8 < size) __builtin_prefetch(&slots[born[end + 8].slot]);
            const Born b = born[end];
            const uint32_t s = b.slot;
            Slot& r = slots[s];
            if (!r.size || r.serial != b.serial) continue;  // merged into another, or handed out
            if (r.last >= horizon) {
                kept_.push_back(b);
                continue;
            }
            ++closed;
            if (!Band || !(edge_head_[s] != kNone || (r.next != kNone && edged(s)))) {
                *o++ = cluster<Plain>(r, s);
            } else if constexpr (Band) {
                parted(r, s);
            }
            r.size = 0;
            if constexpr (!Plain) {
                if (labelling_) ++handed_out_;
            }
            for (uint32_t m = s; m != kNone;) {
                if constexpr (!Plain) {
                    if (labelling_) out_number_[key(m, slots[m].serial)] = handed_out_ - 1;
                }
                *f++ = m;
                m = slots[m].next;
            }
        }
        open_ -= closed;
        return {end, o, f};
    }

    // Hands out the clusters no later hit can join (all of them when `all`),
    // in order of creation.
    void close(bool all, ClusterBuffer& out) {
        since_scan_ = 0;
        Cluster* const o0 = out.room(open_);  // at most every open one
        uint32_t* const f0 = free_.room(slots_.size());  // at most every slot
        kept_.clear();
        // without labels or a calibration, in a band or not: loops of their own
        const bool plain = !labelling_ && !cfg_.calibrated && !cfg_.time_walk;
        auto [end, o, f] = !plain ? (band_ ? scan<false, true>(all, o0, f0) : scan<false, false>(all, o0, f0))
                                  : (band_ ? scan<true, true>(all, o0, f0) : scan<true, false>(all, o0, f0));
        free_.grown((size_t)(f - f0));
        out.grown((size_t)(o - o0));
        // the kept ones go back in order just before those not scanned
        head_ = end - kept_.size();
        std::copy(kept_.begin(), kept_.end(), born_.data() + head_);
        if (head_ >= born_.size() / 2) {  // room at the front: move down
            born_.drop_front(head_);
            head_ = 0;
        }
        // a scan costs what it keeps too: with many kept, at most two visits a hit
        scan_every_ = std::max<uint64_t>(kScan, kept_.size() / 2);
        if (all) {  // a new time origin may follow: the cells' hits must not link to the clusters made next
            newest_ = kNever;
            forget_cells();
        }
    }

    // The cells' slots no longer count: numbers from base_ move past every slot.
    void forget_cells() {
        uint32_t next = base_ + (uint32_t)slots_.size() + 1;
        if (next < base_ || next > UINT32_MAX / 2) {  // the numbers would wrap: forget every cell
            std::fill(ids_.begin(), ids_.end(), UINT32_MAX);
            next = 0;
        }
        base_ = next;
        prev_size_ = 0;
        epoch_end_ = kNever;
        std::fill(ghosts_.begin(), ghosts_.end(), Ghost{kNoHit, 0});
    }

    // Plain: known to be without a calibration (and so without a time-walk correction).
    template <bool Plain = false>
    Cluster cluster(const Slot& r, uint32_t s) const {
        const bool walk = !Plain && cfg_.time_walk, calibrated = !Plain && cfg_.calibrated;
        // t * 1.5625 is exact for any ToA: the earliest ToA in ns as the earliest of the hits' would be
        return made(walk ? first_ns_[s] : (double)r.first * kTickNs, r.w, r.wx, r.wy, calibrated ? energy_[s] : NAN, r.size, r.tot);
    }

    ClusterBuffer& output() { return out_; }
    int64_t newest() const { return newest_; }
    // No hit still to come is older than `t` minus the disorder allowance.
    void advance(int64_t t) { newest_ = std::max(newest_, t); }

    // On a thread of the pipeline, the clusterer of rows [lo, hi) only. The
    // rows beside it are another band's: their hits are only remembered
    // (ghosts), for the links of this band's edge rows to them. A cluster
    // with a hit on an edge row goes out as a part, for the pipeline to add
    // to the parts it links to; every other cluster is whole.
    void band(uint32_t lo, uint32_t hi, uint32_t number) {
        band_ = true, band_lo_ = lo, band_hi_ = hi, band_number_ = number;
        edge_lo_ = lo > 0 ? lo : kNone, edge_hi_ = hi < cfg_.height ? hi - 1 : kNone;
        ghosts_.assign(2 * ((size_t)cfg_.width + 2), Ghost{kNoHit, 0});
    }

    // The numbers in the stream of the band's edge and ghost hits of the
    // next add(), in their order, with kLate set for those late in the
    // stream (a band's newest ToA may lag: the bands beside see other hits).
    static constexpr uint64_t kLate = uint64_t(1) << 63;
    void edge_numbers(const uint64_t* numbers) { numbers_ = numbers; }

    // What the edges did since the last call, to `e` (cleared).
    void edges(Edges& e) {
        std::swap(e, edges_);
        edges_.clear();
    }

private:
    uint32_t serial_ = 0;  // of the next cluster
    // in a band: its rows, the hits of the rows beside (by column, the row
    // above then the one below), edge hits whose clusters are open, and
    // parts handed out since the last edges()
    static constexpr uint64_t kNoHit = UINT64_MAX;
    struct Ghost {
        uint64_t hit;
        int64_t toa;
    };
    struct EdgeHit {
        uint64_t hit;
        uint32_t next;  // the cluster's next edge hit, or the next free entry
    };
    bool band_ = false;
    uint32_t band_lo_ = 0, band_hi_ = 0, band_number_ = 0;
    uint32_t edge_lo_ = kNone, edge_hi_ = kNone;  // the rows beside another band's
    std::vector<Ghost> ghosts_;
    const uint64_t* numbers_ = nullptr;
    std::vector<uint32_t> edge_head_;  // by slot: the first of its edge hits in pool_ (kNone: none)
    std::vector<EdgeHit> pool_;
    uint32_t pool_free_ = kNone;
    uint64_t parts_ = 0;
    Edges edges_;

    [[gnu::noinline]] void ghost(int32_t x, int32_t y, int64_t t, size_t at) {
        toas_[at] = (uint32_t)t;
        ghosts_[((uint32_t)y >= band_hi_) * ((size_t)cfg_.width + 2) + (size_t)x + 1] = Ghost{*numbers_++ & ~kLate, t};
    }

    // A hit on an edge row: it waits for its cluster to go out, and links
    // to the ghosts near it.
    [[gnu::noinline]] void edge_hit(uint32_t root, uint32_t may, int32_t x, int32_t y, int64_t t) {
        const uint64_t hit = *numbers_ & ~kLate;
        const bool late = *numbers_++ & kLate;
        uint32_t e = pool_free_;
        if (e != kNone)
            pool_free_ = pool_[e].next;
        else
            e = (uint32_t)pool_.size(), pool_.emplace_back();
        pool_[e] = EdgeHit{hit, edge_head_[root]};
        edge_head_[root] = e;
        if (late) return;
        auto beside = [&](uint32_t bits, size_t side) {  // the three ghosts above (side 0) or below
            for (int dx = 0; dx < 3; ++dx) {
                const Ghost& g = ghosts_[side * ((size_t)cfg_.width + 2) + (size_t)x + (size_t)dx];
                if (bits >> dx & 1 && g.hit != kNoHit && std::abs(t - g.toa) <= cfg_.window) edges_.links.emplace_back(hit, g.hit);
            }
        };
        if ((uint32_t)y == edge_lo_) beside(may & 7, 0);
        if ((uint32_t)y == edge_hi_) beside(may >> 6 & 7, 1);
    }

    // Whether the members of a cluster have edge hits.
    [[gnu::noinline]] bool edged(uint32_t s) {
        for (uint32_t m = s; m != kNone; m = slots_[m].next)
            if (edge_head_[m] != kNone) return true;
        return false;
    }

    // A cluster with edge hits goes out as a part, its edge hits after it.
    [[gnu::noinline]] void parted(const Slot& r, uint32_t s) {
        const uint64_t id = parts_++ << 8 | band_number_;
        edges_.parts.push_back(Part{id, r.w, r.wx, r.wy, cfg_.calibrated ? energy_[s] : 0, cfg_.time_walk ? first_ns_[s] : 0, r.first, r.tot, r.size});
        for (uint32_t m = s; m != kNone; m = slots_[m].next)
            for (uint32_t e = std::exchange(edge_head_[m], kNone); e != kNone;) {
                edges_.resolved.emplace_back(pool_[e].hit, id);
                const uint32_t next = pool_[e].next;
                pool_[e].next = pool_free_, pool_free_ = e;
                e = next;
            }
    }
};
// ============================================================ the dispatcher

// Batches of clusters for a Python callable, on a thread of their own, so
// the library's thread never waits for the interpreter lock. At most
// `limit` bytes wait; a batch that finds no room is dropped and counted.
PyArray_Descr* cluster_type;


void free_batch(PyObject* capsule) { blocks.give((Cluster*)PyCapsule_GetPointer(capsule, "kelosdk._processing.batch")); }

// A structured array over the batch's memory, which the array then owns.
PyObject* batch_array(Batch b) {
    npy_intp n = (npy_intp)b.n;
    Ref owner(PyCapsule_New(b.p, "kelosdk._processing.batch", free_batch));
    if (!owner) {
        blocks.give(b.p);
        return nullptr;
    }
    Py_INCREF(cluster_type);
    PyObject* a = PyArray_NewFromDescr(&PyArray_Type, cluster_type, 1, &n, nullptr, b.p, NPY_ARRAY_CARRAY, nullptr);
    if (a && PyArray_SetBaseObject((PyArrayObject*)a, owner.release()) < 0) {
        Py_DECREF(a);
        return nullptr;
    }
    return a;
}

class Dispatcher {
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<Batch> q_;
    size_t bytes_ = 0, limit_;
    bool stop_ = false, busy_ = false;
    PyObject* fn_;
    std::thread t_;

    void run() {
        for (;;) {
            Batch b;
            {
                std::unique_lock lock(m_);
                busy_ = false;
                idle_.notify_all();
                cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
                if (q_.empty()) return;
                b = q_.front();
                q_.pop_front();
                bytes_ -= b.n * sizeof(Cluster);
                busy_ = true;
            }
            CallbackLock gil;
            if (!gil.ok()) {
                blocks.give(b.p);
                continue;
            }
            Ref a(batch_array(b));
            if (!a || !Ref(PyObject_CallOneArg(fn_, a.get()))) unraisable("kelosdk.processing: the clusters callable");
        }
    }

public:
    std::atomic<uint64_t> dropped{0}, dropped_hits{0};  // clusters that found the queue full, and their hits

    Dispatcher(PyObject* fn, size_t limit) : limit_(limit), fn_(Ref::borrow(fn).release()) { t_ = std::thread([this] { run(); }); }

    // With the interpreter lock: waits for the queue to empty, then ends the thread.
    ~Dispatcher() {
        Py_BEGIN_ALLOW_THREADS
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        t_.join();
        Py_END_ALLOW_THREADS
        Py_DECREF(fn_);
    }

    PyObject* callable() const { return fn_; }

    // Takes the batch's memory (and frees it when there is no room).
    void push(Batch b) {
        size_t bytes = b.n * sizeof(Cluster);
        {
            std::lock_guard lock(m_);
            if (!(bytes_ + bytes > limit_ && !q_.empty())) {
                q_.push_back(b);
                bytes_ += bytes;
                b.p = nullptr;
            }
        }
        if (!b.p) {
            cv_.notify_one();
            return;
        }
        drop(b.p, b.n);
        blocks.give(b.p);
    }

    void drop(const Cluster* c, size_t n) {
        uint64_t hits = 0;
        for (size_t i = 0; i < n; ++i) hits += c[i].size;
        dropped.fetch_add(n, std::memory_order_relaxed);
        dropped_hits.fetch_add(hits, std::memory_order_relaxed);
    }

    // With the interpreter lock released: until every batch queued has been handed over.
    void drain() {
        std::unique_lock lock(m_);
        idle_.wait(lock, [&] { return q_.empty() && !busy_; });
    }
};

// ============================================================ the pipeline

// threads > 1: the matrix is split into bands of rows, one a thread. The
// library's thread copies each delivery's hits into a chunk, each to its
// band (and a hit on a band's edge row to the band beside too), and queues
// the chunk; it never waits for the threads: a delivery that finds no room
// in the queue is dropped and counted. Each thread clusters its band of
// every chunk in turn, with its state kept from chunk to chunk, so a hit
// meets the same neighbours as with one thread. Clusters with a hit on an
// edge row go out as parts; in chunk order, one thread at a time adds up
// the parts that edge hits link into whole clusters.
struct Hit {
    uint32_t address, tot;
    int64_t toa;  // ticks since the time origin
};

using Hits = Unfilled<Hit, 4096>;

// The parts of clusters across bands' edges, joined: a union-find over the
// edge hits linked across an edge. Such a hit is pending until its part has
// come; a set with none pending is whole. A link names hits whose parts
// have not gone out (it is no late hit's), and no hit still to come links to
// a part that went out (it was due): a part none of whose hits is linked is
// whole.
class Seams {
    struct Node {
        uint64_t parent;
        uint32_t pending;               // at a root: its set's hits whose parts have not come
        bool part;                      // at a root: sums holds its set's parts
        Part sums;
        std::vector<uint64_t> members;  // at a root: the others of its set
    };
    std::unordered_map<uint64_t, Node> nodes_;
    std::vector<uint64_t> sets_;  // roots whose parts came

    Node& node(uint64_t h) { return nodes_.try_emplace(h, Node{h, 1, false, {}, {}}).first->second; }

    uint64_t root(uint64_t k) {
        uint64_t r = k;
        while (nodes_[r].parent != r) r = nodes_[r].parent;
        while (k != r) k = std::exchange(nodes_[k].parent, r);
        return r;
    }

    uint64_t unite(uint64_t a, uint64_t b) {
        a = root(a), b = root(b);
        if (a == b) return a;
        Node *x = &nodes_[a], *y = &nodes_[b];
        if (x->members.size() < y->members.size()) std::swap(x, y), std::swap(a, b);
        y->parent = a;
        x->pending += y->pending;
        if (y->part) add(*x, y->sums);
        x->members.push_back(b);
        x->members.insert(x->members.end(), y->members.begin(), y->members.end());
        std::vector<uint64_t>().swap(y->members);
        return a;
    }

    static void add(Node& n, const Part& p) {
        if (n.part)
            n.sums.add(p);
        else
            n.sums = p, n.part = true;
    }

public:
    // One chunk's edges of every band; the whole clusters to out(sums).
    template <class Out>
    void take(const std::vector<Edges*>& bands, Out out) {
        for (const Edges* e : bands)
            for (auto [h, g] : e->links) {
                node(h), node(g);
                unite(h, g);
            }
        for (const Edges* e : bands) {
            size_t i = 0;
            for (const Part& p : e->parts) {
                uint64_t set = UINT64_MAX;
                for (; i < e->resolved.size() && e->resolved[i].second == p.id; ++i) {
                    const uint64_t h = e->resolved[i].first;
                    if (nodes_.empty() || !nodes_.count(h)) continue;  // not linked
                    --nodes_[root(h)].pending;
                    set = set == UINT64_MAX ? root(h) : unite(set, h);
                }
                if (set == UINT64_MAX) {
                    out(p);
                } else {
                    add(nodes_[root(set)], p);
                    sets_.push_back(set);
                }
            }
        }
        for (uint64_t h : sets_) {
            if (!nodes_.count(h)) continue;  // out with another of its set
            const uint64_t r = root(h);
            Node& n = nodes_[r];
            if (n.pending) continue;
            out(n.sums);
            for (uint64_t m : n.members) nodes_.erase(m);
            nodes_.erase(r);
        }
        sets_.clear();
    }

    // Every band closed all its clusters: every part has come. (A set
    // still pending would be one a hit linked to after its part went out,
    // which cannot be: it goes out as it is.)
    template <class Out>
    void close(Out out) {
        for (auto& [k, n] : nodes_)
            if (n.parent == k && n.part) out(n.sums);
        nodes_.clear();
    }
};

struct Chunk {
    struct Band {
        Hits hits;
        Unfilled<uint64_t, 256> numbers;  // of its edge and ghost hits, in order
        ClusterBuffer out;                // its whole clusters
        Edges edges;
    };
    std::deque<Band> bands;  // in place: a band's buffers do not move
    size_t hits = 0;  // of the stream (not counting copies)
    uint64_t seq = 0;
    int64_t latest = kNever;
    size_t left = 0;  // bands not clustered yet
    bool closes = false;  // every open cluster closes after it (a new time origin, or a flush)
};

class Pipeline {
    // hits a chunk holds before it is queued while no thread is idle: small
    // enough that each band's hits stay in the cache of the thread that
    // clusters them
    static constexpr size_t kChunk = 1 << 15;
    static constexpr size_t kMaxBands = 16;  // threads at most
    std::mutex m_;
    std::condition_variable work_, room_, joined_;
    std::deque<Chunk*> order_;  // queued or being clustered, in chunk order, then the one being filled
    std::vector<std::unique_ptr<Chunk>> all_;
    std::vector<Chunk*> spare_;
    uint64_t seq_ = 0, queued_ = 0;  // the next chunk's number; those below queued_ are queued
    std::vector<uint64_t> next_;     // by band: the number of the next chunk to cluster
    std::vector<char> busy_;         // by band: a thread clusters it
    std::vector<std::atomic<size_t>> open_counts_;  // by band: its open clusters after its last chunk
    size_t bytes_ = 0, limit_;
    int idle_ = 0;
    bool stop_ = false, joining_ = false;
    std::vector<std::unique_ptr<Clusterer>> bands_;
    std::vector<std::thread> threads_;
    // by row: its band, with bit 8 (9) set when the band above (below) sees
    // it too, and then Clusterer::kEdge
    std::vector<uint32_t> rows_;
    Columns cols_;
    Seams seams_;
    std::vector<Edges*> edges_;
    // the run's clusterer, whose output the clusters go to, and where they go then
    Clusterer& run_;
    std::mutex& out_lock_;
    std::function<void()> hand_out_;
    bool gather_;
    // under out_lock: bands' clusters joined while the run's output held others
    std::deque<ClusterBuffer> ready_;
    // the library's side, under the feed lock: the chunk being filled, the
    // newest ToA seen and the number of the next hit
    Chunk* open_ = nullptr;
    int64_t newest_ = kNever;
    uint64_t number_ = 0;

    Chunk* fresh() {  // with m_
        Chunk* c;
        if (spare_.empty()) {
            all_.push_back(std::make_unique<Chunk>());
            c = all_.back().get();
            for (size_t k = 0; k < bands_.size(); ++k) c->bands.emplace_back();
        } else {
            c = spare_.back();
            spare_.pop_back();
        }
        for (auto& b : c->bands) b.hits.clear(), b.numbers.clear(), b.out.clear(), b.edges.clear();
        c->hits = 0, c->seq = seq_++, c->latest = newest_, c->left = bands_.size(), c->closes = false;
        order_.push_back(c);
        return c;
    }

    void clustered(Chunk& c, size_t k, Clusterer& w) {
        Chunk::Band& b = c.bands[k];
        const Hit* h = b.hits.data();
        w.edge_numbers(b.numbers.data());
        w.add(b.hits.size(), [h](uint64_t i) { return h[i].address; }, [h](uint64_t i) { return h[i].tot; },
              [h](uint64_t i) { return h[i].toa; });
        w.advance(c.latest);  // the bands beside may have seen later hits
        w.close(c.closes, w.output());
        b.out.swap(w.output());
        w.edges(b.edges);
    }

    void join(Chunk* c) {
        std::lock_guard lock(out_lock_);
        auto& out = run_.output();
        edges_.clear();
        for (auto& b : c->bands) {
            edges_.push_back(&b.edges);
            if (b.out.empty()) continue;
            if (out.empty()) {  // the band's clusters go out in its own memory
                out.swap(b.out);
            } else if (gather_) {  // taken as one batch: copied here, not on the thread that takes them
                out.append(b.out.data(), b.out.size());
            } else {  // and wait in it, not copied, behind those before
                ready_.emplace_back();
                ready_.back().swap(b.out);
            }
        }
        const ClusterConfig& cfg = run_.config();
        auto whole = [&](const Part& p) {
            out.push_back(made(cfg.time_walk ? p.first_ns : (double)p.first * kTickNs, p.w, p.wx, p.wy, cfg.calibrated ? p.energy : NAN, p.size, p.tot));
        };
        seams_.take(edges_, whole);
        if (c->closes) seams_.close(whole);
        hand_out_();
    }

    // A band with a queued chunk it has not clustered and no thread at it:
    // the one furthest behind, so that chunks are joined soon (kNone: none).
    size_t due_band() const {  // with m_
        size_t best = kNone;
        for (size_t b = 0; b < bands_.size(); ++b)
            if (!busy_[b] && next_[b] < queued_ && (best == kNone || next_[b] < next_[best])) best = b;
        return best;
    }

    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            size_t b;
            ++idle_;
            work_.wait(lock, [&] { return stop_ || (b = due_band()) != kNone; });
            --idle_;
            if (stop_) return;
            Chunk* c = order_[next_[b] - order_.front()->seq];
            busy_[b] = true;
            lock.unlock();
            clustered(*c, b, *bands_[b]);
            open_counts_[b].store(bands_[b]->open_count(), std::memory_order_relaxed);
            lock.lock();
            busy_[b] = false;
            ++next_[b];
            if (next_[b] < queued_) work_.notify_one();  // the band is free again, with more to do
            if (--c->left || joining_) continue;  // the thread joining takes it in turn
            joining_ = true;
            while (!order_.empty() && !order_.front()->left) {
                Chunk* j = order_.front();
                lock.unlock();
                join(j);
                lock.lock();
                order_.pop_front();
                bytes_ -= j->hits * sizeof(Hit);
                spare_.push_back(j);
                room_.notify_all();
            }
            joining_ = false;
            joined_.notify_all();
        }
    }

    void queue(std::unique_lock<std::mutex>&) {  // with m_: the open chunk goes to the threads
        queued_ = open_->seq + 1;
        open_ = nullptr;
        work_.notify_all();
    }

    // A hit on an edge row: the band beside gets it too, and both its number.
    [[gnu::noinline]] static void edge(Chunk& c, Hit** to, const Hit& h, uint32_t row, uint64_t number) {
        const uint32_t b = row & 0xff;
        c.bands[b].numbers.push_back(number);
        for (uint32_t side = 0; side < 2; ++side)
            if (row >> (8 + side) & 1) {  // the band beside
                const uint32_t o = side ? b + 1 : b - 1;
                *to[o]++ = h;
                c.bands[o].numbers.push_back(number);
            }
    }

public:
    std::atomic<uint64_t> dropped{0}, late{0};  // hits that found no room, and hits past the disorder allowance

    // A band a thread: more cost more edges than they win back when a
    // thread is behind (a band is any free thread's between chunks).
    // `gather`: the clusters are taken as one batch (no callable takes them).
    Pipeline(const ClusterConfig& cfg, size_t threads, size_t limit, Clusterer& run, std::mutex& out_lock, std::function<void()> hand_out, bool gather)
        : next_(threads, 0), busy_(threads, 0), open_counts_(threads), limit_(limit), rows_(cfg.height), cols_(cfg.width), run_(run), out_lock_(out_lock), hand_out_(std::move(hand_out)), gather_(gather) {
        const size_t bands = threads;
        for (size_t k = 0; k < bands; ++k) {
            const uint32_t lo = (uint32_t)(cfg.height * k / bands), hi = (uint32_t)(cfg.height * (k + 1) / bands);
            bands_.push_back(std::make_unique<Clusterer>(cfg));
            bands_.back()->band(lo, hi, (uint32_t)k);
            for (uint32_t y = lo; y < hi; ++y) {
                rows_[y] = (uint32_t)(k | (y == lo && k > 0) << 8 | (y + 1 == hi && k + 1 < bands) << 9);
                if (rows_[y] >> 8) rows_[y] |= Clusterer::kEdge;
            }
        }
        for (size_t k = 0; k < threads; ++k) threads_.emplace_back([this] { work(); });
    }

    // Without the interpreter lock: the threads stop (after the chunk each has in hand).
    ~Pipeline() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Under the feed lock. Copies hits i in [0, n) (ToAs from the time
    // origin); `wait`: for room rather than dropping (not the library's
    // thread). False: dropped.
    template <class Addr, class Tot, class Toa>
    bool feed(uint64_t n, Addr addr, Tot tot, Toa toa, bool wait) {
        if (!n) return true;
        const size_t bytes = n * sizeof(Hit);
        std::unique_lock lock(m_);
        // waiting, a few chunks a thread at most: the memory of those joined is taken again while warm
        auto room = [&] { return (bytes_ + bytes <= limit_ && (!wait || order_.size() <= 2 * bands_.size())) || order_.empty(); };
        if (!room() && open_) queue(lock);  // what is filled goes first
        if (wait)
            room_.wait(lock, room);
        else if (!room()) {
            lock.unlock();
            dropped.fetch_add(n, std::memory_order_relaxed);
            return false;
        }
        const int64_t disorder = run_.config().disorder;
        const uint32_t pixels = run_.config().width * run_.config().height;
        const size_t bands = bands_.size();
        const uint32_t* const rows = rows_.data();
        const Columns cols = cols_;
        for (uint64_t from = 0; from < n;) {  // in chunks of at most kChunk hits
            if (!open_) open_ = fresh();
            Chunk& c = *open_;
            const uint64_t to = std::min<uint64_t>(n, from + (kChunk - c.hits));
            lock.unlock();
            Hit *start[kMaxBands], *at[kMaxBands];  // the chunk is the library thread's until queued
            for (size_t b = 0; b < bands; ++b) start[b] = at[b] = c.bands[b].hits.room(to - from);
            int64_t newest = newest_;
            uint64_t lates = 0, number = number_;
            for (uint64_t i = from; i < to; ++i) {
                const uint32_t a = addr(i);
                if (a >= pixels) continue;  // not a pixel of the matrix
                const int64_t t = toa(i);
                const uint32_t row = rows[cols.y(a)];
                Hit* const h = at[row & 0xff]++;  // field by field: a hit built aside and copied waits for its stores
                h->address = a | (row & Clusterer::kEdge), h->tot = tot(i), h->toa = t;
                const bool is_late = t + disorder < newest;
                if (__builtin_expect((int32_t)row < 0, 0)) edge(c, at, *h, row, number | (uint64_t)is_late << 63);
                ++number;
                lates += is_late;
                newest = std::max(newest, t);
            }
            for (size_t b = 0; b < bands; ++b) c.bands[b].hits.grown((size_t)(at[b] - start[b]));
            const size_t kept = (size_t)(number - number_);
            number_ = number;
            c.hits += kept;
            newest_ = c.latest = newest;
            late.fetch_add(lates, std::memory_order_relaxed);
            lock.lock();
            bytes_ += kept * sizeof(Hit);
            if (idle_ > 0 || c.hits >= kChunk) queue(lock);
            from = to;
        }
        return true;
    }

    // Clusters open in the bands (as of the chunk each clustered last).
    size_t open_count() const {
        size_t n = 0;
        for (auto& c : open_counts_) n += c.load(std::memory_order_relaxed);
        return n;
    }

    // Under out_lock: the clusters waiting beside the run's output.
    std::deque<ClusterBuffer>& ready() { return ready_; }

    // Under the feed lock: every open cluster closes once the hits so far
    // are clustered (a new time origin follows, or the acquisition is over).
    void close_all() {
        std::unique_lock lock(m_);
        if (!open_) open_ = fresh();
        open_->closes = true;
        queue(lock);
        newest_ = kNever;
    }

    // Under the feed lock, without the interpreter lock: queues the chunk
    // being filled and waits until every chunk has been joined.
    void drain() {
        std::unique_lock lock(m_);
        if (open_) queue(lock);
        joined_.wait(lock, [&] { return order_.empty() && !joining_; });
    }
};

// ============================================================= the objects

// _Processor(acq, channel, width, height, hitmap, spectrum, rate, rate_bin, clusterer, on_clusters, queue_bytes)
struct ProcessorObject {
    PyObject_HEAD
    PyObject* acq;
    uint64_t tap;
    Accumulator* acc;
    Clusterer* cl;
    Dispatcher* disp;
    std::mutex* cl_lock;  // the clusterer: the tap, flush() and offline feeding
    int64_t origin;       // the clusterer's time origin (shutter), ticks
    bool have_origin;
    std::atomic<uint64_t>* clustered;  // hits the clusterer took
    // threads > 1: the chunks' threads; the run's clusterer joins their edges under out_lock
    Pipeline* pipe;
    std::mutex* out_lock;
    bool piped;                 // the counts of the threads, once they are gone:
    uint64_t pipe_counts[2];    // hits that found their queue full, and late hits
    uint64_t dropped[2];  // the dispatcher's counts (clusters, hits), once it is gone
};

PyTypeObject* processor_type;

// Clusters of a delivery's hits; the new clusters go to the dispatcher.
// `wait`: for room in the threads' queue (not the library's thread).
template <class Addr, class Tot, class Toa>
void cluster_hits(ProcessorObject* p, uint64_t n, Addr addr, Tot tot, Toa toa, bool wait) {
    const uint64_t origin = (uint64_t)p->origin;
    auto rel = [&](uint64_t i) { return (int64_t)(toa(i) - origin); };
    if (p->pipe && !p->pipe->feed(n, addr, tot, rel, wait)) return;
    if (!p->pipe) p->cl->add(n, addr, tot, rel);
    p->clustered->fetch_add(n, std::memory_order_relaxed);
}

void hand_out(ClusterBuffer& out, Dispatcher* disp) {
    if (disp && !out.empty()) {
        try {
            disp->push(out.release());
        } catch (const std::bad_alloc&) {  // no block for a few: dropped as a batch without room
            disp->drop(out.data(), out.size());
        }
    }
    out.clear();
}

// Under out_lock: the new clusters to the dispatcher (or nowhere without one).
void hand_out(ProcessorObject* p) {
    hand_out(p->cl->output(), p->disp);
    if (!p->pipe) return;
    for (auto& b : p->pipe->ready()) hand_out(b, p->disp);
    p->pipe->ready().clear();
}

// Under out_lock: the new clusters as one batch, in the memory they are in
// when they are in one buffer.
Batch take_out(ProcessorObject* p) {
    auto& out = p->cl->output();
    if (!p->pipe || p->pipe->ready().empty()) return out.release();
    auto& ready = p->pipe->ready();
    size_t n = out.size();
    for (auto& b : ready) n += b.size();
    out.room(n - out.size());
    for (auto& b : ready) out.append(b.data(), b.size());
    ready.clear();
    return out.release();
}

void cluster_delivery(ProcessorObject* p, const TapDelivery& d, bool out = true) {
    std::lock_guard lock(*p->cl_lock);
    if (d.has_shutter && (!p->have_origin || (int64_t)d.shutter != p->origin)) {
        // a new acquisition: a new time origin
        if (p->pipe) {
            if (p->have_origin) p->pipe->close_all();
        } else {
            p->cl->close(true, p->cl->output());
        }
        p->origin = (int64_t)d.shutter;
        p->have_origin = true;
    }
    if (d.kind == TapRecords || d.kind == TapVectors)
        with_hits(d, [&](auto addr, auto tot, auto toa) { cluster_hits(p, d.n, addr, tot, toa, !out); });
    if (out && !p->pipe) hand_out(p);
}

// Every open cluster closes and goes out (the acquisition is over). Without
// the interpreter lock.
void close_clusters(ProcessorObject* p) {
    std::lock_guard lock(*p->cl_lock);
    if (p->pipe) {
        p->pipe->close_all();
        p->pipe->drain();
    }
    std::lock_guard out(*p->out_lock);
    p->cl->close(true, p->cl->output());
    hand_out(p);
}

void on_delivery(const TapDelivery* d, void* user) {
    auto* p = (ProcessorObject*)user;
    if (p->acc) p->acc->feed(*d);
    if (p->cl) cluster_delivery(p, *d);
}

bool float_vector(PyObject* o, size_t pixels, std::vector<float>& out, const char* name) {
    Ref a(PyArray_FROMANY(o, NPY_FLOAT32, 0, 2, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST));
    if (!a) return false;
    size_t n = (size_t)PyArray_SIZE((PyArrayObject*)a.get());
    if (n != 1 && n != pixels) {
        PyErr_Format(PyExc_ValueError, "calibration %s has %zu values: give one, or one per pixel (%zu)", name, n, pixels);
        return false;
    }
    auto* f = (const float*)PyArray_DATA((PyArrayObject*)a.get());
    out.assign(f, f + n);
    return true;
}

// The clusterer's settings from a dict made by kelosdk.processing.Clusterer.
bool parse_config(PyObject* d, uint32_t w, uint32_t h, ClusterConfig& c) {
    c.width = w, c.height = h;
    auto num = [&](const char* key, double& v) {
        PyObject* o = PyDict_GetItemString(d, key);
        if (!o) return true;
        v = PyFloat_AsDouble(o);
        return !(v == -1 && PyErr_Occurred());
    };
    double window = 200, disorder = 1000, neighbours = 8;
    if (!num("window", window) || !num("disorder", disorder) || !num("neighbours", neighbours)) return false;
    if (!(window > 0) || !std::isfinite(window)) {
        PyErr_SetString(PyExc_ValueError, "the time window must be > 0 ns");
        return false;
    }
    if (!(disorder >= 0) || !std::isfinite(disorder)) {
        PyErr_SetString(PyExc_ValueError, "the disorder allowance must be >= 0 ns");
        return false;
    }
    if (neighbours != 4 && neighbours != 8) {
        PyErr_SetString(PyExc_ValueError, "neighbours must be 4 or 8");
        return false;
    }
    c.window = (int64_t)std::floor(window / kTickNs);
    c.disorder = (int64_t)std::ceil(disorder / kTickNs);
    c.neighbours = (int)neighbours;
    PyObject* cal = PyDict_GetItemString(d, "calibration");
    if (cal && cal != Py_None) {
        Ref seq(PySequence_Fast(cal, "the calibration is (a, b, c, t)"));
        if (!seq) return false;
        if (PySequence_Fast_GET_SIZE(seq.get()) != 4) {
            PyErr_SetString(PyExc_ValueError, "the calibration is (a, b, c, t)");
            return false;
        }
        size_t pixels = (size_t)w * h;
        PyObject** it = PySequence_Fast_ITEMS(seq.get());
        if (!float_vector(it[0], pixels, c.ca, "a") || !float_vector(it[1], pixels, c.cb, "b") || !float_vector(it[2], pixels, c.cc, "c") ||
            !float_vector(it[3], pixels, c.ct, "t"))
            return false;
        // one value beside per-pixel ones holds for every pixel
        size_t n = std::max({c.ca.size(), c.cb.size(), c.cc.size(), c.ct.size()});
        for (auto* v : {&c.ca, &c.cb, &c.cc, &c.ct})
            if (v->size() != n) v->assign(n, v->front());
        c.calibrated = true;
    }
    PyObject* tw = PyDict_GetItemString(d, "time_walk");
    if (tw && tw != Py_None) {
        if (!c.calibrated) {
            PyErr_SetString(PyExc_ValueError, "the time-walk correction needs a calibration (it depends on the energy)");
            return false;
        }
        if (!PyArg_ParseTuple(tw, "ddd;time_walk is (amplitude_ns, per_keV, threshold_keV)", &c.tw_amp, &c.tw_scale, &c.tw_thr)) return false;
        c.time_walk = true;
    }
    return true;
}

PyObject* processor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"acq", "channel", "width", "height", "hitmap", "spectrum", "rate", "rate_bin", "clusterer", "on_clusters",
                               "queue_bytes", nullptr};
    PyObject *acq, *clusterer, *on_clusters;
    const char* channel;
    unsigned int w, h;
    int hm, sp, rt;
    double bin;
    Py_ssize_t queue_bytes;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OzIIpppdOOn", (char**)kw, &acq, &channel, &w, &h, &hm, &sp, &rt, &bin, &clusterer,
                                     &on_clusters, &queue_bytes))
        return nullptr;
    if (!w || !h || (uint64_t)w * h > (1u << 26)) return PyErr_Format(PyExc_ValueError, "a matrix of %u x %u pixels is not supported", w, h);
    if (!(bin > 0)) return PyErr_Format(PyExc_ValueError, "the rate's time bin must be > 0 s");
    ClusterConfig cfg;
    bool clustering = clusterer != Py_None;
    if (clustering && (!PyDict_Check(clusterer) || !parse_config(clusterer, w, h, cfg))) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "clusterer: a dict of settings");
        return nullptr;
    }
    if (on_clusters != Py_None && !PyCallable_Check(on_clusters)) return PyErr_Format(PyExc_TypeError, "on_clusters must be callable");
    auto* self = (ProcessorObject*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->acq = Py_NewRef(acq);
    try {
        if (hm || sp || rt) self->acc = new Accumulator(w, h, hm, sp, rt, bin);
        bool label = clustering && PyDict_GetItemString(clusterer, "labels") == Py_True;
        int threads = 1;
        if (clustering) {
            PyObject* t = PyDict_GetItemString(clusterer, "threads");
            threads = t ? (int)PyLong_AsLong(t) : 1;
            if (threads < 1 || threads > 16) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "threads must be 1 to 16");
                Py_DECREF(self);
                return nullptr;
            }
        }
        self->cl_lock = new std::mutex();
        self->out_lock = new std::mutex();
        self->clustered = new std::atomic<uint64_t>(0);
        const size_t limit = (size_t)std::max<Py_ssize_t>(queue_bytes, 1 << 16);
        if (clustering && on_clusters != Py_None) self->disp = new Dispatcher(on_clusters, limit);
        threads = std::min<int>(threads, (int)std::max(1u, h / 2));  // bands of two rows at least
        if (clustering && threads > 1 && !label) {
            // offline (no queue asked for), the hits wait in as much as live by default
            self->piped = true;
            self->cl = new Clusterer(cfg);
            self->cl->output_only();
            self->pipe = new Pipeline(cfg, (size_t)threads, queue_bytes > 0 ? limit : (size_t)64 << 20, *self->cl, *self->out_lock, [self] {
                if (self->disp) hand_out(self);  // without a callable, feed() takes them
            }, !self->disp);
        } else if (clustering) {
            self->cl = new Clusterer(std::move(cfg));
        }
        if (label) self->cl->label(true);
    } catch (const std::bad_alloc&) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (acq != Py_None && channel) {
        if (!is_acquisition(acq) || !(self->tap = taps->add(acq, channel, on_delivery, self))) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return (PyObject*)self;
}

void detach(ProcessorObject* p) {
    if (p->tap) taps->remove(std::exchange(p->tap, 0));
}

void processor_dealloc(PyObject* o) {
    auto* p = (ProcessorObject*)o;
    PyObject_GC_UnTrack(o);
    detach(p);
    if (p->pipe) {
        Py_BEGIN_ALLOW_THREADS
        delete std::exchange(p->pipe, nullptr);
        Py_END_ALLOW_THREADS
    }
    delete std::exchange(p->disp, nullptr);
    delete p->acc;
    delete p->cl;
    delete p->cl_lock;
    delete p->out_lock;
    delete p->clustered;
    Py_CLEAR(p->acq);
    PyTypeObject* t = Py_TYPE(o);
    t->tp_free(o);
    Py_DECREF(t);
}

int processor_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    auto* p = (ProcessorObject*)o;
    Py_VISIT(p->acq);
    if (p->disp) Py_VISIT(p->disp->callable());
    return 0;
}

PyObject* p_close(PyObject* o, PyObject*) {
    auto* p = (ProcessorObject*)o;
    detach(p);
    if (p->cl) {
        Py_BEGIN_ALLOW_THREADS
        close_clusters(p);
        if (p->pipe) {  // idle: every chunk is joined
            p->pipe_counts[0] = p->pipe->dropped.load(), p->pipe_counts[1] = p->pipe->late.load();
            delete std::exchange(p->pipe, nullptr);
        }
        Py_END_ALLOW_THREADS
    }
    if (p->disp) {
        Py_BEGIN_ALLOW_THREADS
        p->disp->drain();
        Py_END_ALLOW_THREADS
        // closed for good: the callable and the device go (they may hold this object)
        p->dropped[0] = p->disp->dropped.load(), p->dropped[1] = p->disp->dropped_hits.load();
        delete std::exchange(p->disp, nullptr);
    }
    Py_CLEAR(p->acq);
    Py_RETURN_NONE;
}

// Closes every open cluster (the acquisition is over) and waits until the
// callable has had them.
PyObject* p_flush(PyObject* o, PyObject*) {
    auto* p = (ProcessorObject*)o;
    if (!p->cl) Py_RETURN_NONE;
    Py_BEGIN_ALLOW_THREADS
    close_clusters(p);
    if (p->disp) p->disp->drain();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* p_reset(PyObject* o, PyObject*) {
    auto* p = (ProcessorObject*)o;
    if (p->acc) {
        Py_BEGIN_ALLOW_THREADS
        std::lock_guard s(p->acc->snap);
        p->acc->reset();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

const char* family_name(int kind) {
    switch (kind) {
    case TapRecords:
    case TapVectors:
        return "events";
    case TapItot:
    case TapItotVectors:
        return "itot";
    case TapFrames:
        return "frames";
    case TapBinned:
    case TapSums:
    case TapItotSums:
        return "binned";
    case TapRaw:
        return "raw";
    }
    return "";
}

uint64_t late_hits(ProcessorObject* p) {
    if (!p->cl) return 0;
    if (p->pipe) return p->pipe->late.load();
    if (p->piped) return p->pipe_counts[1];
    uint64_t n;
    Py_BEGIN_ALLOW_THREADS
    std::lock_guard lock(*p->cl_lock);
    n = p->cl->late;
    Py_END_ALLOW_THREADS
    return n;
}

// A consistent snapshot: every array covers the same deliveries.
PyObject* p_snapshot(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"totmap", nullptr};
    int with_tots = 1;  // the ToT map's copy (a page that draws none skips it)
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p", (char**)kw, &with_tots)) return nullptr;
    auto* p = (ProcessorObject*)o;
    Accumulator* a = p->acc;
    Ref d(PyDict_New());
    if (!d) return nullptr;
    auto put = [&](const char* k, PyObject* v) {
        Ref r(v);
        return r && PyDict_SetItemString(d.get(), k, r.get()) == 0;
    };
    const uint64_t queued_out = p->pipe ? p->pipe->dropped.load() : p->pipe_counts[0];  // hits that found the threads' queue full
    if (!put("dropped", PyLong_FromUnsignedLongLong(queued_out + (p->disp ? p->disp->dropped_hits.load() : p->dropped[1]))) ||
        !put("clusters_dropped", PyLong_FromUnsignedLongLong(p->disp ? p->disp->dropped.load() : p->dropped[0])) ||
        !put("clustered", PyLong_FromUnsignedLongLong(p->clustered->load())) ||
        !put("late", PyLong_FromUnsignedLongLong(late_hits(p))))
        return nullptr;
    if (!a) return d.release();
    // the copies are made without the interpreter lock, into arrays made with it
    const npy_intp pix[2] = {(npy_intp)a->height, (npy_intp)a->width};
    Ref hm(PyArray_SimpleNew(2, pix, NPY_UINT64)), tm(with_tots ? PyArray_SimpleNew(2, pix, NPY_UINT64) : nullptr);  // filled below
    if (!hm || (with_tots && !tm)) return nullptr;
    std::vector<uint64_t> spectrum, chips, rate;
    uint64_t hits, deliveries;
    Py_BEGIN_ALLOW_THREADS
    std::lock_guard s(a->snap);
    a->fold();
    Sums& t = a->total;
    std::memcpy(PyArray_DATA((PyArrayObject*)hm.get()), t.hitmap.data(), t.hitmap.size() * 8);
    if (tm) std::memcpy(PyArray_DATA((PyArrayObject*)tm.get()), t.totmap.data(), t.totmap.size() * 8);
    spectrum = t.spectrum, chips = t.chips, rate = t.rate;
    hits = t.hits, deliveries = t.deliveries;
    Py_END_ALLOW_THREADS
    size_t nrate = rate.size();
    while (nrate && !rate[nrate - 1]) --nrate;
    npy_intp nr = (npy_intp)nrate;
    Ref rt(PyArray_SimpleNew(1, &nr, NPY_FLOAT64)), rv(PyArray_SimpleNew(1, &nr, NPY_FLOAT64));
    if (!rt || !rv) return nullptr;
    for (size_t i = 0; i < nrate; ++i) {
        ((double*)PyArray_DATA((PyArrayObject*)rt.get()))[i] = (double)i * a->bin_s;
        ((double*)PyArray_DATA((PyArrayObject*)rv.get()))[i] = (double)rate[i] / a->bin_s;
    }
    int fam = a->family.load();
    if (!put("hits", PyLong_FromUnsignedLongLong(hits)) || !put("deliveries", PyLong_FromUnsignedLongLong(deliveries)) ||
        !put("hitmap", hm.release()) || (with_tots && !put("totmap", tm.release())) ||
        !put("tot_spectrum", array_of(spectrum.data(), (npy_intp)spectrum.size(), NPY_UINT64)) ||
        !put("chip_hits", array_of(chips.data(), (npy_intp)chips.size(), NPY_UINT64)) || !put("rate_t", rt.release()) ||
        !put("rate", rv.release()) || !put("family", fam < 0 ? Py_NewRef(Py_None) : PyUnicode_FromString(family_name(fam))))
        return nullptr;
    return d.release();
}

// One delivery from Python, through the taps' own code.
PyObject* feed_delivery(ProcessorObject* p, const TapDelivery& d, bool flush) {
    Cluster* mem = nullptr;
    size_t n = 0;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    if (p->acc) p->acc->feed(d);
    if (p->cl) {
        cluster_delivery(p, d, false);
        std::lock_guard lock(*p->cl_lock);
        if (flush && p->pipe) {
            p->pipe->close_all();
            p->pipe->drain();
        }
        std::lock_guard out_lock(*p->out_lock);
        auto& out = p->cl->output();
        if (flush) p->cl->close(true, out);
        if (p->disp) {
            hand_out(p);
        } else {  // the buffer's memory becomes the batch's
            try {
                Batch b = take_out(p);
                mem = b.p, n = b.n;
            } catch (const std::bad_alloc&) {
                no_memory = true;
                hand_out(p);  // without a dispatcher: forgets them
            }
        }
    }
    Py_END_ALLOW_THREADS
    if (no_memory) return PyErr_NoMemory();
    if (!mem) Py_RETURN_NONE;
    return batch_array({mem, n});
}

// Offline entry of the same code: feed(addresses, tots, toas) with ToAs in
// ticks (uint64) as a delivery of the vector form would bring them;
// `shutter` as a data-driven delivery's. Returns the clusters closed by it
// (all of them with flush=True) when no callable takes them.
PyObject* p_feed(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"addresses", "tots", "toas", "shutter", "flush", nullptr};
    auto* p = (ProcessorObject*)o;
    PyObject *ao, *to = Py_None, *qo = Py_None;
    unsigned long long shutter = 0;
    int flush = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOKp", (char**)kw, &ao, &to, &qo, &shutter, &flush)) return nullptr;
    if (to == Py_None && qo == Py_None) {  // records of the ToA/ToT modes, as they are
        Ref r(PyArray_FROMANY(ao, NPY_VOID, 1, 1, NPY_ARRAY_CARRAY_RO));
        if (!r) return nullptr;
        if (PyArray_ITEMSIZE((PyArrayObject*)r.get()) != sizeof(ToaTot)) return PyErr_Format(PyExc_ValueError, "records of 16 bytes expected");
        TapDelivery d{.kind = TapRecords, .n = (uint64_t)PyArray_SIZE((PyArrayObject*)r.get()), .records = PyArray_DATA((PyArrayObject*)r.get()),
                      .has_shutter = true, .shutter = shutter};
        return feed_delivery(p, d, flush);
    }
    Ref a(PyArray_FROMANY(ao, NPY_UINT32, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    Ref t(a ? PyArray_FROMANY(to, NPY_UINT16, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST) : nullptr);
    Ref q(t ? PyArray_FROMANY(qo, NPY_UINT64, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST) : nullptr);
    if (!q) return nullptr;
    npy_intp n = PyArray_SIZE((PyArrayObject*)a.get());
    if (PyArray_SIZE((PyArrayObject*)t.get()) != n || PyArray_SIZE((PyArrayObject*)q.get()) != n)
        return PyErr_Format(PyExc_ValueError, "addresses, tots and toas must have one length");
    TapDelivery d{.kind = TapVectors, .n = (uint64_t)n, .addresses = (const uint32_t*)PyArray_DATA((PyArrayObject*)a.get()),
                  .toas = PyArray_DATA((PyArrayObject*)q.get()), .tots = (const uint16_t*)PyArray_DATA((PyArrayObject*)t.get()),
                  .toa_bits = 64, .has_shutter = true, .shutter = shutter};
    return feed_delivery(p, d, flush);
}

PyObject* p_labels(PyObject* o, PyObject*) {
    auto* p = (ProcessorObject*)o;
    if (!p->cl) return PyErr_Format(PyExc_ValueError, "no clusterer");
    std::vector<int64_t> l;
    {
        std::lock_guard lock(*p->cl_lock);
        l = p->cl->labels();
    }
    return array_of(l.data(), (npy_intp)l.size(), NPY_INT64);
}

PyObject* p_open_clusters(PyObject* o, void*) {
    auto* p = (ProcessorObject*)o;
    if (!p->cl) return PyLong_FromLong(0);
    size_t n;
    Py_BEGIN_ALLOW_THREADS
    std::lock_guard lock(*p->cl_lock);
    std::lock_guard out(*p->out_lock);
    n = p->cl->open_count() + (p->pipe ? p->pipe->open_count() : 0);
    Py_END_ALLOW_THREADS
    return PyLong_FromSize_t(n);
}

PyMethodDef processor_methods[] = {
    {"close", p_close, METH_NOARGS, "Detaches from the channel, closes the open clusters and waits until the callable had them."},
    {"_labels", p_labels, METH_NOARGS, "Offline: the number of each hit's cluster in the order handed out (-1: none yet)."},
    {"flush", p_flush, METH_NOARGS, "Closes the open clusters and waits until the callable had them."},
    {"reset", p_reset, METH_NOARGS, "Zeroes the accumulators."},
    {"snapshot", (PyCFunction)(void (*)())p_snapshot, METH_VARARGS | METH_KEYWORDS, "The accumulators now, as a dict of arrays and counts (totmap=False: without the ToT map)."},
    {"feed", (PyCFunction)(void (*)())p_feed, METH_VARARGS | METH_KEYWORDS,
     "feed(addresses, tots=None, toas=None, shutter=0, flush=False): hits as one delivery (ToAs in ticks),\n"
     "or the records of the ToA/ToT modes in place of addresses."},
    KELO_NO_PICKLE,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef processor_getset[] = {
    {"open_clusters", p_open_clusters, nullptr, "Clusters that later hits may still join.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot processor_slots[] = {
    {Py_tp_new, (void*)processor_new},
    {Py_tp_dealloc, (void*)processor_dealloc},
    {Py_tp_traverse, (void*)processor_traverse},
    {Py_tp_methods, processor_methods},
    {Py_tp_getset, processor_getset},
    {Py_tp_doc, (void*)"Native accumulators and clusterer of one channel; see kelosdk.processing."},
    {0, nullptr},
};
PyType_Spec processor_spec = {"kelosdk._processing._Processor", sizeof(ProcessorObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, processor_slots};

PyObject* registered(PyObject*, PyObject* args) {
    PyObject* acq;
    const char* channel;
    if (!PyArg_ParseTuple(args, "Os:_registered", &acq, &channel) || !is_acquisition(acq)) return nullptr;
    return PyBool_FromLong(taps->registered(acq, channel));
}

// The mode selected on the acquisition's chip now ("" when none or no chip).
PyObject* selected_mode(PyObject*, PyObject* acq) {
    if (!is_acquisition(acq)) return nullptr;
    PyObject* chip = ((AcquisitionObject*)acq)->chip;
    if (!chip || chip == Py_None) return PyUnicode_FromString("");
    const char* m = ((ChipObject*)chip)->mode;
    return PyUnicode_DecodeUTF8(m, (Py_ssize_t)strnlen(m, kModeSize), "replace");
}

PyMethodDef module_methods[] = {
    {"_registered", registered, METH_VARARGS, "Whether the library delivers the channel's data to a registration now."},
    {"_selected_mode", selected_mode, METH_O, "The mode selected on the acquisition's chip now."},
    {nullptr, nullptr, 0, nullptr},
};

int exec(PyObject* module) {
    if (!first_init(module, "_processing") || !bind_context() || PyArray_ImportNumPyAPI() < 0) return -1;
    Ref acq(PyImport_ImportModule("kelosdk.acquisition"));
    if (!acq || !(taps = (const TapApi*)PyCapsule_Import(kTapCapsule, 0)) ||
        !(acq_type = import_type("kelosdk.acquisition", "__Acquisition", sizeof(AcquisitionObject))))
        return -1;
    if (taps->version != kTapApiVersion) {
        PyErr_SetString(PyExc_ImportError, "kelosdk.acquisition has another version of the native taps");
        return -1;
    }
    Ref fields(Py_BuildValue("{s:[ssssss],s:[ssssss],s:[iiiiii],s:i}", "names", "toa", "x", "y", "energy", "size", "tot", "formats", "<f8", "<f4",
                             "<f4", "<f4", "<u4", "<u4", "offsets", 0, 8, 12, 16, 20, 24, "itemsize", (int)sizeof(Cluster)));
    if (!fields || !PyArray_DescrConverter(fields.get(), &cluster_type)) return -1;
    if (PyModule_AddObjectRef(module, "CLUSTER_DTYPE", (PyObject*)cluster_type) < 0) return -1;
    if (PyModule_AddStringConstant(module, "_kernel", kIsa == Isa::v3 ? "x86-64-v3" : "plain") < 0) return -1;
    if (!(processor_type = (PyTypeObject*)PyType_FromModuleAndSpec(module, &processor_spec, nullptr)) ||
        PyModule_AddObjectRef(module, "_Processor", (PyObject*)processor_type) < 0)
        return -1;
    return register_exit_guard(module) ? 0 : -1;
}
}  // namespace

KELO_MODULE(_processing, exec, module_methods, "Native accumulators and clusterer of kelosdk.processing.")
