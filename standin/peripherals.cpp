// Bias supplies, cooling units, boards, trigger and external synchronisation
// of the simulated device: its peripherals. Every context has its own, as the
// model below gives them when the context first uses them or after a reset.
#include "parts.hpp"
#include "peripherals_control.h"
#include "physics.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Cooling units move their actual temperature toward the set point at this
// rate; the temperature is worked out from the elapsed time on each read.
constexpr double kDegreesPerSecond = 0.5;

std::atomic<double> skipped{0};        // seconds a test moved the clock on
std::atomic<unsigned> generation{0};   // a reset reloads every context's peripherals

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count() + skipped.load();
}

std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Identifiers are literals: pointers to them stay valid for good.
struct Named {
    const char* id;
};
struct Supply {
    const char* id;
    float min, max, volts;
};
struct Cooler {
    const char* id;
    float min, max, desired;
    float from;        // actual temperature at `since`
    double since = 0;  // on the cooling clock
    float actual(double t) const {
        double gap = (double)desired - from, step = kDegreesPerSecond * std::max(0.0, t - since);
        return std::fabs(gap) <= step ? desired : (float)(from + std::copysign(step, gap));
    }
};
struct Board {
    const char* id;
    bool powered;
};

struct Model {
    std::array<Supply, 2> supplies{{{"bias-0", 0, 300, 50}, {"bias-1", -300, 0, -50}}};
    std::array<Cooler, 2> coolers{{{"cooling-0", -30, 40, 20, 20}, {"cooling-1", 10, 60, 35, 35}}};
    std::array<Board, 2> boards{{{"board-0", true}, {"board-1", true}}};
    std::array<Named, 4> modes{{{"internal"}, {"software"}, {"external-rising"}, {"external-falling"}}};
    std::array<Named, 3> options{{{"standalone"}, {"primary"}, {"secondary"}}};
    size_t mode = 0, option = 0;
    float shutter = 0.1f;  // seconds; 0: until aborted
};
const Model defaults;

struct Peripherals {
    std::mutex m;
    unsigned gen = ~0u;
    Model model;
};

void reset() {
    skipped.store(0);
    generation.fetch_add(1);
}
const int part = sim::add_part({"peripherals", reset, nullptr});

// The peripherals of a context, locked for the object's life.
class Locked {
    Peripherals& p_;
    std::lock_guard<std::mutex> lock_;

public:
    explicit Locked(kelo_ctx_t* ctx) : p_(ctx->part<Peripherals>(part)), lock_(p_.m) {
        if (unsigned g = generation.load(); p_.gen != g) {
            p_.model = Model{};
            p_.gen = g;
        }
    }
    Model& operator*() { return p_.model; }
    Model* operator->() { return &p_.model; }
};

// A kind of peripheral: its list in the model and its name in messages.
template <class T, size_t N>
struct Kind {
    std::array<T, N> Model::*list;
    const char* name;
};
constexpr Kind supplies{&Model::supplies, "bias supply"};
constexpr Kind coolers{&Model::coolers, "cooling unit"};
constexpr Kind boards{&Model::boards, "board"};
constexpr Kind modes{&Model::modes, "trigger mode"};
constexpr Kind options{&Model::options, "synchronisation option"};

template <class T, class V>
int put(kelo_ctx_t* ctx, T* out, V value, const char* what) {
    if (!out) return sim::fail(ctx, -5, std::string(what) + " is null");
    *out = value;
    return 0;
}

template <class T, size_t N>
int count_of(kelo_ctx_t* ctx, int* count, Kind<T, N>) {
    return sim::answer_open(ctx, count, "count", (int)N);
}

template <class T, size_t N>
int id_of(kelo_ctx_t* ctx, int index, const char** id, Kind<T, N> kind) {
    if (int s = sim::need_open(ctx)) return s;
    if (index < 0 || (size_t)index >= N)
        return sim::fail(ctx, -3, "no " + std::string(kind.name) + " has index " + std::to_string(index) + " (there are " + std::to_string(N) + ")");
    return put(ctx, id, (defaults.*kind.list)[index].id, "id");
}

// Runs f(item, model) on the peripheral `id` of a kind, with the peripherals locked.
template <class T, size_t N, class F>
int with_item(kelo_ctx_t* ctx, const char* id, Kind<T, N> kind, F&& f) {
    if (int s = sim::need_open(ctx)) return s;
    if (!id) return sim::fail(ctx, -5, "id is null");
    Locked items(ctx);
    for (T& item : (*items).*kind.list)
        if (std::strcmp(item.id, id) == 0) return f(item, *items);
    std::string known;
    for (const T& item : defaults.*kind.list) known += (known.empty() ? "" : ", ") + std::string(item.id);
    return sim::fail(ctx, -3, "unknown " + std::string(kind.name) + " '" + id + "' (known: " + known + ")");
}

// Ranges of supplies and limits of cooling units.
template <class T>
bool within(const T& item, float v) {
    return v >= item.min && v <= item.max;  // refuses NaN too
}
template <class T>
std::string bounds(const T& item) {
    return "[" + num(item.min) + ", " + num(item.max) + "]";
}
template <class T>
int range(kelo_ctx_t* ctx, const T& item, float* min, float* max) {
    if (!min || !max) return sim::fail(ctx, -5, "min or max is null");
    *min = item.min, *max = item.max;
    return 0;
}

// Runs set(item) on the peripheral `id` when v lies within its bounds, or
// refuses it with the text refusal(item).
template <class T, size_t N, class S, class R>
int set_within(kelo_ctx_t* ctx, const char* id, Kind<T, N> kind, float v, S set, R refusal) {
    return with_item(ctx, id, kind, [&](T& item, Model&) {
        if (!within(item, v)) return sim::fail(ctx, -3, refusal(item));
        set(item);
        return 0;
    });
}

// Kept: "peripherals bias <id> <volts>", "peripherals cooling <id> <°C>",
// "peripherals shutter <s>", "peripherals trigger <mode>".
std::string save_kept(kelo_ctx_t* ctx) {
    Locked p(ctx);
    std::string out;
    char buf[64];
    for (const Supply& s : p->supplies) std::snprintf(buf, sizeof buf, " %.9g\n", (double)s.volts), out += "peripherals bias " + std::string(s.id) + buf;
    for (const Cooler& c : p->coolers)
        std::snprintf(buf, sizeof buf, " %.9g\n", (double)c.desired), out += "peripherals cooling " + std::string(c.id) + buf;
    std::snprintf(buf, sizeof buf, "peripherals shutter %.9g\n", (double)p->shutter);
    return out + buf + "peripherals trigger " + p->modes[p->mode].id + "\n";
}

void load_kept(kelo_ctx_t* ctx, const std::string& line) {
    char what[16], id[64];
    double v;
    Locked p(ctx);
    if (std::sscanf(line.c_str(), "shutter %lf", &v) == 1) {
        if (v >= 0 && v * phys::kTicksPerSecond < 0x1p64) p->shutter = (float)v;
        return;
    }
    if (std::sscanf(line.c_str(), "%15s %63s", what, id) != 2) return;
    if (std::strcmp(what, "trigger") == 0) {
        for (size_t i = 0; i < p->modes.size(); ++i)
            if (std::strcmp(p->modes[i].id, id) == 0) p->mode = i;
        return;
    }
    if (std::sscanf(line.c_str(), "%15s %63s %lf", what, id, &v) != 3) return;
    double t = now();
    for (Supply& s : p->supplies)
        if (std::strcmp(what, "bias") == 0 && std::strcmp(s.id, id) == 0 && within(s, (float)v)) s.volts = (float)v;
    for (Cooler& c : p->coolers)
        if (std::strcmp(what, "cooling") == 0 && std::strcmp(c.id, id) == 0 && within(c, (float)v))
            c.from = c.actual(t), c.since = t, c.desired = (float)v;
}

[[maybe_unused]] const int kept = sim::keep({"peripherals", save_kept, load_kept});

// Powers a board on or off; the monitors hear of a change, after the lock.
int power(kelo_ctx_t* ctx, const char* id, bool on) {
    bool changed = false;
    int status = with_item(ctx, id, boards, [&](Board& b, Model&) {
        if (!on && !b.powered) return sim::fail(ctx, -2, "board '" + std::string(id) + "' is not powered");
        changed = b.powered != on;
        b.powered = on;
        return 0;
    });
    if (changed) sim::board_power_changed(ctx, id, on);
    return status;
}

}  // namespace

// ---------------------------------------------------- what other parts ask

float sim::shutter_seconds(kelo_ctx_t* ctx) { return ctx ? Locked(ctx)->shutter : defaults.shutter; }

std::string sim::trigger_mode(kelo_ctx_t* ctx) {
    if (!ctx) return defaults.modes[defaults.mode].id;
    Locked p(ctx);
    return p->modes[p->mode].id;
}

bool sim::board_powered(kelo_ctx_t* ctx, const std::string& board) {
    if (!ctx) return false;
    Locked p(ctx);
    for (const Board& b : p->boards)
        if (board == b.id) return b.powered;
    return false;  // no such board
}

std::vector<std::string> sim::board_ids() {
    std::vector<std::string> v;
    for (const Board& b : defaults.boards) v.push_back(b.id);
    return v;
}

float sim::bias_volts(kelo_ctx_t* ctx, const std::string& supply) {
    Locked p(ctx);
    for (const Supply& s : p->supplies)
        if (supply == s.id) return s.volts;
    return NAN;
}

float sim::cooling_celsius(kelo_ctx_t* ctx, const std::string& unit) {
    Locked p(ctx);
    for (const Cooler& c : p->coolers)
        if (unit == c.id) return c.actual(now());
    return NAN;
}

// ------------------------------------------------------------- interface

extern "C" {

// A kind of peripheral: its count and its identifiers by index.
#define SIM_PERIPHERAL_LIST(count_fn, id_fn, kind)                 \
    KELO_API int count_fn(kelo_ctx_t* ctx, int* count) {           \
        SIM_ENTER(ctx);                                            \
        SIM_SCRIPTED(count);                                       \
        return count_of(ctx, count, kind);                         \
    }                                                              \
    KELO_API int id_fn(kelo_ctx_t* ctx, int index, const char** id) { \
        SIM_ENTER(ctx, index);                                     \
        SIM_SCRIPTED(id);                                          \
        return id_of(ctx, index, id, kind);                        \
    }
SIM_PERIPHERAL_LIST(kelo_bias_supply_count, kelo_bias_supply_id, supplies)
SIM_PERIPHERAL_LIST(kelo_cooling_count, kelo_cooling_id, coolers)
SIM_PERIPHERAL_LIST(kelo_board_count, kelo_board_id, boards)
SIM_PERIPHERAL_LIST(kelo_trigger_mode_count, kelo_trigger_mode_id, modes)
SIM_PERIPHERAL_LIST(kelo_tandem_option_count, kelo_tandem_option_id, options)

// A getter of one value of a peripheral (`item` in `value`).
#define SIM_PERIPHERAL_GET(fn, kind, T, what, value)                                                          \
    KELO_API int fn(kelo_ctx_t* ctx, const char* id, T* out) {                                                \
        SIM_ENTER(ctx, id);                                                                                   \
        SIM_SCRIPTED(out);                                                                                    \
        return with_item(ctx, id, kind, [&]([[maybe_unused]] auto& item, Model&) { return put(ctx, out, value, what); }); \
    }
SIM_PERIPHERAL_GET(kelo_bias_get, supplies, float, "volts", item.volts)
SIM_PERIPHERAL_GET(kelo_cooling_value_unit, coolers, const char*, "unit", "DegreeCelsius")
SIM_PERIPHERAL_GET(kelo_cooling_get_actual, coolers, float, "temperature", item.actual(now()))
SIM_PERIPHERAL_GET(kelo_cooling_get_desired, coolers, float, "temperature", item.desired)
SIM_PERIPHERAL_GET(kelo_board_is_powered, boards, int, "powered", item.powered ? 1 : 0)

// The range of a supply, the limits of a cooling unit.
#define SIM_PERIPHERAL_RANGE(fn, kind)                                                          \
    KELO_API int fn(kelo_ctx_t* ctx, const char* id, float* min, float* max) {                  \
        SIM_ENTER(ctx, id);                                                                     \
        SIM_SCRIPTED(min, max);                                                                 \
        return with_item(ctx, id, kind, [&](auto& item, Model&) { return range(ctx, item, min, max); }); \
    }
SIM_PERIPHERAL_RANGE(kelo_bias_range, supplies)
SIM_PERIPHERAL_RANGE(kelo_cooling_limits, coolers)

// Selects a trigger mode or a synchronisation option.
#define SIM_PERIPHERAL_SELECT(fn, kind, chosen)                                              \
    KELO_API int fn(kelo_ctx_t* ctx, const char* id) {                                       \
        SIM_ENTER(ctx, id);                                                                  \
        SIM_SCRIPTED();                                                                      \
        return with_item(ctx, id, kind, [&](Named& n, Model& m) {                            \
            m.chosen = (size_t)(&n - (m.*kind.list).data());                                 \
            return 0;                                                                        \
        });                                                                                  \
    }
SIM_PERIPHERAL_SELECT(kelo_trigger_mode_select, modes, mode)
SIM_PERIPHERAL_SELECT(kelo_tandem_option_select, options, option)

KELO_API int kelo_bias_set(kelo_ctx_t* ctx, const char* id, float volts) {
    SIM_ENTER(ctx, id, volts);
    SIM_SCRIPTED();
    return set_within(
        ctx, id, supplies, volts, [&](Supply& s) { s.volts = volts; },
        [&](const Supply& s) { return "bias " + num(volts) + " V is outside the range " + bounds(s) + " V of supply '" + s.id + "'"; });
}

KELO_API int kelo_cooling_set_desired(kelo_ctx_t* ctx, const char* id, float temperature) {
    SIM_ENTER(ctx, id, temperature);
    SIM_SCRIPTED();
    return set_within(
        ctx, id, coolers, temperature,
        [&](Cooler& c) {
            double t = now();
            c.from = c.actual(t);  // the ramp goes on from where it is now
            c.since = t;
            c.desired = temperature;
        },
        [&](const Cooler& c) {
            return "temperature " + num(temperature) + " is outside the limits " + bounds(c) + " DegreeCelsius of cooling unit '" + c.id + "'";
        });
}

KELO_API int kelo_board_power_on(kelo_ctx_t* ctx, const char* id) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED();
    return power(ctx, id, true);
}

KELO_API int kelo_board_power_off(kelo_ctx_t* ctx, const char* id) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED();
    return power(ctx, id, false);
}

// The acquisition part decides whether anything waits for the trigger; it
// is asked without any lock of this part held.
KELO_API int kelo_trigger(kelo_ctx_t* ctx) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED();
    if (int s = sim::need_open(ctx)) return s;
    if (sim::software_trigger(ctx)) return 0;
    return sim::fail(ctx, -2, "no acquisition waits for a software trigger (trigger mode '" + sim::trigger_mode(ctx) + "')");
}

KELO_API int kelo_trigger_set_shutter_duration(kelo_ctx_t* ctx, float seconds) {
    SIM_ENTER(ctx, seconds);
    SIM_SCRIPTED();
    if (int s = sim::need_open(ctx)) return s;
    if (!(seconds >= 0) || std::isinf(seconds))
        return sim::fail(ctx, -3, "shutter duration " + num(seconds) + " s refused: give 0 (until aborted) or a finite positive number of seconds");
    // The shutter counts whole ticks: less than one would be 0, "until
    // aborted", and the count must fit the clock's 64 bits.
    double ticks = (double)seconds * phys::kTicksPerSecond;
    if (seconds > 0 && ticks < 1)
        return sim::fail(ctx, -3, "shutter duration " + num(seconds) + " s is shorter than one tick of the device clock (" +
                                      num(1 / phys::kTicksPerSecond) + " s): give 0 (until aborted) or at least one tick");
    if (ticks >= 0x1p64)
        return sim::fail(ctx, -3, "shutter duration " + num(seconds) + " s is longer than the device clock counts (" +
                                      num(0x1p64 / phys::kTicksPerSecond) + " s)");
    Locked(ctx)->shutter = seconds;
    return 0;
}

// ------------------------------------------------------------ control API

KELOSIM_API void kelosim_cooling_advance(double seconds) { skipped.fetch_add(seconds); }

}  // extern "C"
