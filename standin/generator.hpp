// Deliveries of the simulated acquisition: what one holds in the forms of
// its mode, and the generator that cuts them out of a run's stream of hits
// (one writer per family of modes).
#pragma once

#include "modes.hpp"
#include "stream.hpp"

#include <kelo/kelo.h>

namespace acq {

using Kind = sim::Mode;
constexpr uint64_t kFrame = phys::kChip * phys::kChip;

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
    // Grows to n keeping the first `keep` elements.
    T* grow(size_t n, size_t keep) {
        if (n <= cap_) return p_.get();
        std::unique_ptr<T[]> q(new T[std::max(n, 2 * cap_)]);
        std::copy(p_.get(), p_.get() + keep, q.get());
        p_ = std::move(q), cap_ = std::max(n, 2 * cap_);
        return p_.get();
    }
    T* data() const { return p_.get(); }
};

// One delivery in the forms of its mode; the getters answer from it.
struct Delivery {
    Kind kind = Kind::None;
    std::string mode;
    View packets, addresses, toas, tots, events, itots, bins, hitcounters, itot_sums, frames, tdcs[3];
    uint64_t shutter = 0, hits = 0;
    int broken = 0;  // status of every data getter, or 0
    phys::TimeBase time;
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
    std::vector<uint32_t> frame_dirty;   // the pixels counted, up to a few thousand
    Buf<uint64_t> tdc[3];
    // The hits of the modes that sum them (iToT, binned), for raw words:
    // address << 10 | ToT, and the ToA of each.
    Buf<uint32_t> keys;
    // What made each hit, in delivery order (event modes, with the truth
    // channel on): `truth_n` of them.
    Buf<phys::Truth> truth;
    uint64_t truth_n = 0;
};

// Raw words of a delivery: made with it in raw mode, else made from its
// hits when a handler asks for them, valid on the asking thread until its
// next request.
View raw_words(const Delivery& d);

// What an acquisition reads from its context when it starts.
struct Source {
    sim::ModeSelection selection;
    phys::Inputs inputs;
};

// What a run's generator is told of the acquisition settings.
struct Plan {
    double rate = 2e6;  // 0: as fast as the handler takes them
    uint64_t size = 4096;
    uint64_t pixel_seed = 1, run_seed = 1;
    double packet_loss = 0;
    bool truth = false;
    double tdc_hz[3] = {1e3, 10, 0};  // TDC 0 periodic, TDC 1 at random, TDC 2 periodic
};

// Cuts deliveries of one mode out of a run's stream of hits.
class Generator {
public:
    Generator(const Source& src, const Plan& plan);

    bool paced() const { return paced_; }
    // Nothing can ever fire.
    bool empty() const { return stream_->empty(); }
    // Stream ticks the next delivery is expected to cover.
    double expected_span() const;
    phys::Losses losses() const { return stream_->losses(); }

    struct Filled {
        uint64_t covered;  // device ticks of the delivery
        bool last;         // it reached the end of the shutter
    };
    // Fills d with the next delivery: its hits' times are offset + (t - t0)
    // * scale (32.32 fixed point, 0: 1) from the stream time t0 where it
    // begins; it covers no more than `remaining` device ticks (-1: no end)
    // and is the last one when it reaches that or `last` is set. Frames
    // cover a frame time, binned lines a line's dwell, other modes hold
    // `size` hits.
    Filled fill(Delivery& d, uint64_t shutter, uint64_t offset, uint64_t scale, uint64_t remaining, bool last = false);

private:
    // The writers: each streams the hits of one delivery into its mode's
    // form; `until` ends it, `flush` at the shutter's end.
    void write_records(Delivery& d, uint64_t until, bool flush);
    void write_vectors(Delivery& d, uint64_t until, bool flush);
    void write_raw(Delivery& d, uint64_t until, bool flush, uint64_t t0);
    void write_events(Delivery& d, uint64_t until, bool flush);
    void write_frames(Delivery& d, uint64_t until);
    void write_line(Delivery& d, uint64_t t0, uint64_t until);
    void write_tdcs(Delivery& d, uint64_t t0, uint64_t t1);
    template <class Sink>
    size_t stream(Sink& sink, size_t max_pass, uint64_t until, bool flush, phys::Truth* truth);
    bool events() const;

    Kind kind_;
    std::string mode_;
    scan_params bin_;
    uint64_t size_;
    double rate_;
    bool paced_;
    bool truth_;
    uint64_t rng_;
    std::unique_ptr<phys::Stream> stream_;
    uint64_t t_ = 0;       // stream time where the next delivery begins
    double gap_ = 1;       // stream ticks per hit of the last delivery
    uint64_t window_ = 1;  // frames: stream ticks of one frame
    uint64_t lines_ = 0;
    double tdc_period_[3] = {};  // stream ticks; 0: none
    bool tdc_random_[3] = {false, true, false};
    uint64_t tdc_next_[3] = {};  // the next stamp of each, stream ticks
    size_t m_ = 0;               // hits of the delivery being written
    // iToT per pixel of a stretch of 4096 while a delivery is summed up
    // (hits << 32 | ToT sum), and the pixels touched; both cleared as they
    // are read out.
    uint64_t acc_[4096] = {}, touched_[64] = {};
    Buf<uint32_t> sorted_, line_keys_;
};

}  // namespace acq
