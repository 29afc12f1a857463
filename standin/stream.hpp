// The stream of hits of a run: fresh deposits at Poisson arrival times,
// placed by the illumination and seen through the pixels (kernels.hpp),
// then through each pixel's dead time and each chip's readout. Hits leave
// the stream in time order across calls: a hit that the walk makes later
// than the next deposit's time waits for it, so that no hit handed out
// later is earlier than one handed out before.
#pragma once

#include "kernels.hpp"

#include <cstring>
#include <tuple>

namespace phys {

// Hits lost in the detector: to a pixel still busy with its last hit, and
// to a chip's full readout.
struct Losses {
    uint64_t dead = 0, readout = 0;
};

class Stream {
public:
    static constexpr size_t kChunk = 256, kMaxDeposit = 1024;
    // Entries a chunk may hold: a chunk's worth and a whole last deposit.
    static constexpr size_t kEntries = kChunk + kMaxDeposit + kSlack;
    // A pixel is busy for its ToT and 475 ns more (coarse ticks of 25 ns);
    // a chip's readout takes 8 ticks a hit (80 M a second) and holds up to
    // 1024 hits that wait for it.
    static constexpr uint32_t kDeadCoarse = 19;
    static constexpr uint64_t kReadoutTicks = 8, kReadoutQueue = 1024 * kReadoutTicks;
    static constexpr uint64_t kLongestWalk = 64;  // ticks, beyond any hit's walk

    // `keep`: of 2^32 hits that pass, those that arrive (packet loss).
    Stream(std::shared_ptr<const Model> model, uint64_t seed, uint64_t keep);

    bool empty() const { return model_->empty; }
    // Stream ticks a hit takes on average, as far as the model knows.
    double expected_gap() const { return expected_gap_; }
    // Time of the next deposit.
    uint64_t next_time() {
        if (ahead_at_ == kAhead) draw_ahead();
        return ahead_t_[ahead_at_];
    }
    Losses losses() const { return losses_; }
    // Where the next call's hits begin: the next deposit, or a waiting hit's ToA.
    uint64_t resume_time() {
        uint64_t t = next_time();
        for (auto& h : waiting_) t = std::min(t, h.toa());
        return t;
    }

    // Hands hits to sink.batch(k, addresses, ToT | walk << 16 words, stream
    // times, n) (k: the hits handed out before in this call) until
    // `max_pass` hits passed (packet loss may drop some after), the next
    // deposit is at `until` or `max_entries` entries were seen; at `until`,
    // `flush` hands out the hits that wait too. `truth` (if not null) gets
    // what made each hit. *emitted gets the hits handed out; returns the
    // hits that passed.
    template <class Sink>
    size_t run(size_t max_pass, uint64_t until, size_t max_entries, bool flush, Truth* truth, size_t* emitted, Sink& sink);

private:
    struct Waiting {
        uint32_t a, tw;
        uint64_t t;
        Truth truth;
        uint64_t toa() const { return t + (tw >> kWalkShift); }
    };

    void draw_ahead();
    size_t fill_chunk(uint64_t until, size_t room);
    template <bool kTruth>
    size_t fill(uint64_t until, size_t room);
    size_t settle(size_t fired);  // dead time and readout: the hits that stay
    // At the shutter's end: the hits whose ToA (their deposit's time and
    // walk) is past it are never recorded; those that stay.
    size_t before(uint64_t end, size_t fired);
    Truth truth_of(uint32_t entry) const {
        const LocalDeposit& d = local_[dep_[entry]];
        return {d.id, place_[entry] & kNoise ? 0.0f : kev_[entry], d.total, d.kind, 0};
    }

    std::shared_ptr<const Model> model_;
    const Kernels& k_;
    uint64_t rng_;
    uint64_t clock_ = 0;     // in 2^-16 ticks
    double mean_gap_ = 0;    // between deposits, 2^-16 ticks
    double expected_gap_ = 1;
    uint32_t noise_share_ = 0;  // of 2^32 deposits, those that are noise hits
    // The next deposits, drawn a block at a time so that their draws do not
    // wait on one another: times, library entries (or a noise hit's draw),
    // spots and the draws a noise hit or an image needs.
    static constexpr uint32_t kAhead = kBlock;
    uint32_t ahead_at_ = kAhead;
    alignas(64) uint64_t ahead_t_[kAhead];
    alignas(64) uint32_t ahead_k_[kAhead], ahead_place_[kAhead], ahead_aux_[kAhead];
    uint64_t seed_;
    uint64_t draws_ = 0;  // the draw counter, 256 a block
    uint32_t key_ = 0;    // of the counter's present 2^32 draws
    uint64_t light_rng_;  // spots on an image
    uint32_t serial_ = 0;  // entries seen
    uint64_t deposits_ = 0;
    uint64_t keep_;
    bool truth_ = false;
    // Coarse ticks (32 bits, 107 s before they wrap) until which each pixel is
    // busy, by address: 1 MB, most of it in the nearer caches.
    std::unique_ptr<uint32_t[]> busy_;
    uint64_t readout_[4] = {};  // when each chip's readout is free
    uint64_t surplus_start_ = 0;
    Losses losses_;
    std::vector<Waiting> waiting_;
    std::vector<uint32_t> wa_, wtw_;  // the waiting hits that go
    std::vector<uint64_t> wt_;
    struct LocalDeposit {
        uint64_t id;
        float total;
        uint32_t kind;
    };
    std::vector<LocalDeposit> local_;  // the deposits of a chunk (truth only)
    alignas(64) uint32_t place_[kEntries], dep_[kEntries];
    alignas(64) uint16_t offset_[kEntries];
    alignas(64) float kev_[kEntries];
    alignas(64) uint64_t t_[kEntries];
    alignas(64) uint32_t address_[kEntries], tot_walk_[kEntries], index_[kEntries];
    alignas(64) uint64_t when_[kEntries];

public:
    void set_truth(bool on) { truth_ = on; }
};


template <class Sink>
size_t Stream::run(size_t max_pass, uint64_t until, size_t max_entries, bool flush, Truth* truth, size_t* emitted, Sink& sink) {
    size_t passed = 0, m = 0, seen = 0;
    const bool lossy = keep_ <= 0xFFFFFFFFull;
    // Hands out hits i in [0, n) of (a, tw, t), those that arrive; `truth_at(i)` says what made each.
    auto hand_out = [&](uint32_t* a, uint32_t* tw, uint64_t* t, size_t n, auto truth_at) {
        passed += n;
        size_t k = n;
        if (lossy) {
            k = 0;
            for (size_t i = 0; i < n; ++i) {
                if ((splitmix(rng_) >> 32) >= keep_) continue;
                if (truth) truth[m + k] = truth_at(i);
                a[k] = a[i], tw[k] = tw[i], t[k] = t[i], ++k;
            }
        } else if (truth) {
            for (size_t i = 0; i < n; ++i) truth[m + i] = truth_at(i);
        }
        if (k) sink.batch(m, a, tw, t, k);
        m += k;
    };
    auto room_for = [&](size_t n) {
        if (wa_.size() < n) wa_.resize(n), wtw_.resize(n), wt_.resize(n);
        return std::tuple{wa_.data(), wtw_.data(), wt_.data()};
    };
    while (passed < max_pass && seen < max_entries) {
        size_t count = fill_chunk(until, std::min(kChunk, max_entries - seen));
        uint64_t next = std::min(next_time(), until);
        bool all = flush && next == until;  // the end: the waiting hits go too
        size_t fired = count ? k_.evaluate(model_->pixels, {offset_, place_, kev_, t_, serial_}, count, address_, tot_walk_, index_, when_) : 0;
        serial_ += (uint32_t)count, seen += count;
        fired = settle(fired);
        if (all) fired = before(until, fired);
        // Hits that may go now: those of the waiting ones, then of the chunk,
        // earlier than the next deposit.
        size_t room = max_pass - passed, w = 0, ready = 0;
        for (auto& h : waiting_)
            if (all || h.toa() < next) ++ready;
        // Only hits of the last deposits can be late for the next one: the
        // walk is short.
        size_t tail = fired;
        if (!all)
            while (tail > 0 && when_[tail - 1] + kLongestWalk >= next) --tail;
        size_t go = tail;
        for (size_t j = tail; j < fired; ++j) go += all || when_[j] + (tot_walk_[j] >> kWalkShift) < next;
        if (ready + go > room) {
            // A delivery ends among them: the earliest go, the rest wait.
            std::vector<Waiting> all_ready;
            std::vector<Waiting> later;
            for (auto& h : waiting_) ((all || h.toa() < next) ? all_ready : later).push_back(h);
            for (size_t j = 0; j < fired; ++j) {
                Waiting h{address_[j], tot_walk_[j], when_[j], truth_ ? truth_of(index_[j]) : Truth{}};
                ((all || h.toa() < next) ? all_ready : later).push_back(h);
            }
            std::stable_sort(all_ready.begin(), all_ready.end(), [](const Waiting& x, const Waiting& y) { return x.toa() < y.toa(); });
            auto [wa, wtw, wt] = room_for(room);
            for (size_t i = 0; i < room; ++i) wa[i] = all_ready[i].a, wtw[i] = all_ready[i].tw, wt[i] = all_ready[i].t;
            hand_out(wa, wtw, wt, room, [&](size_t i) { return all_ready[i].truth; });
            later.insert(later.begin(), all_ready.begin() + (ptrdiff_t)room, all_ready.end());
            waiting_ = std::move(later);
            break;
        }
        if (ready) {
            auto [wa, wtw, wt] = room_for(ready);
            size_t n = 0;
            std::vector<Truth> wtruth;
            for (auto& h : waiting_)
                if (all || h.toa() < next) {
                    wa[n] = h.a, wtw[n] = h.tw, wt[n] = h.t, ++n;
                    if (truth) wtruth.push_back(h.truth);
                } else {
                    waiting_[w++] = h;
                }
            waiting_.resize(w);
            hand_out(wa, wtw, wt, n, [&](size_t i) { return truth ? wtruth[i] : Truth{}; });
        }
        if (go < fired) {  // the chunk's late hits wait
            size_t n = tail;
            for (size_t j = tail; j < fired; ++j) {
                if (all || when_[j] + (tot_walk_[j] >> kWalkShift) < next) {
                    address_[n] = address_[j], tot_walk_[n] = tot_walk_[j], when_[n] = when_[j], index_[n] = index_[j], ++n;
                    continue;
                }
                waiting_.push_back({address_[j], tot_walk_[j], when_[j], truth_ ? truth_of(index_[j]) : Truth{}});
            }
        }
        hand_out(address_, tot_walk_, when_, go, [&](size_t i) { return truth_of(index_[i]); });
        if (!count) break;  // nothing more before `until`
    }
    if (emitted) *emitted = m;
    return passed;
}

}  // namespace phys
