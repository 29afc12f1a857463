// Acquisition channels and the acquisition engine. A begun acquisition has
// two native threads: a producer that makes deliveries of the selected mode
// from the detector model's stream of hits into a small ring of reused buffers,
// each released when its stretch of time has passed on the wall clock, and
// a delivering thread that hands them to the channel's handler. A ring that
// is still full when the next delivery is due loses it, as the hardware
// does: the loss is counted and reported through the library log.
#include "parts.hpp"

#include "acquisition_control.h"
#include "generator.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;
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
    bool seeded = false;  // set: runs draw their hits from it too
    double tdc_hz[3] = {1e3, 10, 0};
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

using acq::Delivery;
using acq::Generator;
using acq::Kind;
using acq::Source;
using acq::View;

Source source_of(kelo_ctx_t* ctx) { return {sim::selected_mode(ctx), phys::read_inputs(ctx)}; }

// What a run's generator is told: the settings, and a seed of the run's
// own (from the set seed, else from the system's entropy).
acq::Plan plan_of(const Settings& s) {
    acq::Plan p;
    p.rate = s.rate, p.size = s.size, p.pixel_seed = s.seed, p.packet_loss = s.faults.packet_loss, p.truth = s.truth;
    std::copy(s.tdc_hz, s.tdc_hz + 3, p.tdc_hz);
    uint64_t run = runs.fetch_add(1);
    p.run_seed = s.seeded ? s.seed * 0x9E3779B97F4A7C15ull + run : ((uint64_t)std::random_device{}() << 32 | std::random_device{}()) ^ run;
    return p;
}

// Hits the detector lost in the generators, when they are done with a delivery.
std::atomic<uint64_t> dead_lost{0}, readout_lost{0};
void count_losses(const Generator& gen, phys::Losses& counted) {
    phys::Losses now = gen.losses();
    dead_lost += now.dead - counted.dead, readout_lost += now.readout - counted.readout;
    counted = now;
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

[[maybe_unused]] const int acquisition_fork = sim::free_in_child<&settings_mutex, &registry_mutex>();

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
    phys::Losses counted;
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
        count_losses(gen, counted);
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
    phys::Losses counted;
    count_losses(gen, counted);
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
    // The model is drawn here rather than in begin, which returns at once.
    auto gen = std::make_unique<Generator>(src, plan_of(plan.settings));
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
    delivered = 0, runs = 0, delivered_hits = 0, lost_hits = 0, lost_deliveries = 0, dead_lost = 0, readout_lost = 0;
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

uint64_t sim::hits_delivered() { return delivered_hits.load(std::memory_order_relaxed); }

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
    View raw = acq->d->broken ? View{} : acq::raw_words(*acq->d);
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
    settings().seed = seed, settings().seeded = true;
}

KELOSIM_API int kelosim_acq_set_tdc(int tdc, double hz) {
    if (tdc < 0 || tdc > 2) return phys::control_error("there is no TDC " + std::to_string(tdc)), -1;
    if (!(hz >= 0 && hz <= 1e7)) return phys::control_error("a TDC's signal comes 0 to 1e7 times a second"), -1;
    std::lock_guard<std::mutex> lock(settings_mutex);
    settings().tdc_hz[tdc] = hz;
    return 0;
}

KELOSIM_API void kelosim_acq_detector_losses(uint64_t out[2]) {
    if (!out) return;
    out[0] = dead_lost.load(), out[1] = readout_lost.load();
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
            Generator gen(src, plan_of(s));
            uint64_t now = now_ticks();
            gen.fill(*d, now, now, 0, UINT64_MAX);
            phys::Losses counted;
            count_losses(gen, counted);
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
