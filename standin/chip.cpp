// Chips of the simulated device: ids, DACs, sense DACs, the threshold,
// polarity and the acquisition modes.
#include "parts.hpp"

#include "chip_control.h"
#include "modes.hpp"

#include <cmath>
#include <cstdio>

namespace {

// One DAC's inclusive value range and its default; apply, load_kept and kelo_chip_dac_limits check
// values against min and max.
struct Dac {
    const char* name;
    int min, max, def;
};
// A DAC's position in this table is its index in Chip::dac. It also sets the order of the DAC
// names handed out and of the saved "chip" lines. The defaults are what a new Chip and
// kelo_chip_refresh give every chip.
const Dac kDacs[] = {
    {"Ibias_Preamp_ON", 0, 255, 128},  {"Ibias_Preamp_OFF", 0, 15, 8},   {"VPreamp_NCAS", 0, 255, 128},
    {"Ibias_Ikrum", 0, 255, 15},       {"Vfbk", 0, 255, 164},            {"Vthreshold_fine", 0, 511, 255},
    {"Vthreshold_coarse", 0, 15, 7},   {"Ibias_DiscS1_ON", 0, 255, 100}, {"Ibias_DiscS1_OFF", 0, 15, 8},
    {"Ibias_DiscS2_ON", 0, 255, 128},  {"Ibias_DiscS2_OFF", 0, 15, 8},   {"Ibias_PixelDAC", 0, 255, 128},
    {"Ibias_TPbufferIn", 0, 255, 128}, {"Ibias_TPbufferOut", 0, 255, 128}, {"VTP_coarse", 0, 255, 128},
    {"VTP_fine", 0, 511, 256},         {"Ibias_CP_PLL", 0, 255, 128},    {"PLL_Vcntrl", 0, 255, 128},
};
// Derived from the table, so that a new row also widens Chip::dac and the loops over it.
constexpr int kDacCount = sizeof kDacs / sizeof kDacs[0];

// What the sense output can show besides the DACs themselves.
const char* const kSenseExtra[] = {"Bandgap_output", "Bandgap_Temp", "Ibias_dac", "Ibias_dac_cas"};

// The one threshold of a Timepix3, linear in energy.
const char* const kThreshold = "THL";
// The raw default of 200 steps corresponds to 200 * 0.025 = 5 keV, which is the keV value a new
// Chip starts with.
constexpr int kRawMin = 0, kRawMax = 4095, kRawDefault = 200;
// The keV range follows from the raw one: 0 * 0.025 = 0 keV to 4095 * 0.025 = 102.375 keV.
// kNoiseKev is only reported by kelo_chip_threshold_range.
constexpr double kKevPerStep = 0.025, kNoiseKev = 0.8;

// The binning recorded by kelo_chip_mode_select, which passes no parameters; the selection then
// also records that no parameters were given.
constexpr scan_params kDefaultBinning{256, 256, 1000};
// Upper bounds that select_mode enforces on width and height (bins) and on the dwell time (ns);
// the lower bound is 1 for each.
constexpr uint32_t kMaxBins = 1024;
constexpr uint64_t kMaxDwell = 1000000000;

// ------------------------------------------------------------------ model

struct Model {
    // Every context's chip vector is resized to this count each time with_state runs, so a change
    // shows up at the next call.
    int chips = 4;
    // Mode ids listed after sim::kModeIds; they come from kelosim_chip_add_mode and are cleared by
    // reset_model.
    std::vector<std::string> extra_modes;
    // When false, the keV threshold calls fail with -2 and only the raw ones work.
    bool calibrated = true;
};
// Guards the Model. apply takes it (for the calibration check) while a State's mutex is held, so
// code run under model_mutex must never take a State's mutex.
std::mutex model_mutex;
Model& model() {
    // Allocated once and never deleted, so the Model remains usable even while static objects of
    // other translation units are being destroyed.
    static auto* m = new Model();
    return *m;
}

// Only the call in the initializer matters here; the stored value is never read.
[[maybe_unused]] const int chip_fork = sim::free_in_child<&model_mutex>();
template <class F>
auto with_model(F f) {
    std::lock_guard<std::mutex> lock(model_mutex);
    return f(model());
}

// Builds names from the chip's position: chip 0 is W0042_E05, chip 1 is W0042_F05, chip 2 is
// W0042_E06 and chip 3 is W0042_F06.
std::string chip_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "W0042_%c%02d", 'E' + i % 2, 5 + i / 2);
    return buf;
}

std::vector<std::string> chip_ids() {
    std::vector<std::string> v;
    // The count is read once, under the lock; the names are then built without holding it.
    for (int i = 0, n = with_model([](Model& m) { return m.chips; }); i < n; ++i) v.push_back(chip_name(i));
    return v;
}
// Builds a new vector on every call, so each find(dac_names(), ...) costs a linear scan over the
// 18 names.
std::vector<std::string> dac_names() {
    std::vector<std::string> v;
    for (auto& d : kDacs) v.push_back(d.name);
    return v;
}
// The 18 DAC names followed by the 4 extra sense outputs, 22 names in all.
std::vector<std::string> sense_dac_names() {
    auto v = dac_names();
    v.insert(v.end(), std::begin(kSenseExtra), std::end(kSenseExtra));
    return v;
}
// Built-in modes come first, then the added ones. Duplicates are kept, and find returns the first
// match.
std::vector<std::string> mode_ids() {
    std::vector<std::string> v(std::begin(sim::kModeIds), std::end(sim::kModeIds));
    auto extra = with_model([](Model& m) { return m.extra_modes; });
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
}

// ---------------------------------------------------------- context state

struct Chip {
    // Indexed like kDacs and filled with the table defaults by the constructor.
    int dac[kDacCount];
    int raw = kRawDefault;
    // Kept in step with raw by every setter, but stored separately: a keV setting keeps the exact
    // value given and rounds only raw.
    float kev = (float)(kRawDefault * kKevPerStep);
    kelo_chip_polarity_t polarity = positive_polarity;
    Chip() {
        for (int i = 0; i < kDacCount; ++i) dac[i] = kDacs[i].def;
    }
};

// Per-context chip state, created through ctx->part and guarded by m. Only with_state touches it.
struct State {
    std::mutex m;
    std::vector<Chip> chips;  // as many as the model has now
    // The selected sense DAC name; empty until kelo_chip_sense_dac_sel succeeds, and again after
    // kelo_chip_refresh.
    std::string sense;
    sim::ModeSelection mode;
};

// Restores 4 chips, no extra modes and calibration on. Each context's chips follow the new count
// at its next with_state call.
void reset_model() {
    with_model([](Model& m) { m = Model(); });
}

// The index returned here is what ctx->part<State> uses to find this file's per-context state.
const int part = sim::add_part({"chip", reset_model, nullptr});

// Runs f on the context's chip state, locked, sized to the model.
template <class F>
auto with_state(kelo_ctx_t* ctx, F f) {
    State& st = ctx->part<State>(part);
    // The count is read before st.m is taken, which keeps model_mutex from ever being held while
    // st.m is locked. Chips added by a resize start at their defaults; chips cut off by a smaller
    // count lose their settings.
    size_t n = (size_t)with_model([](Model& m) { return m.chips; });
    std::lock_guard<std::mutex> lock(st.m);
    st.chips.resize(n);
    return f(st);
}

// ------------------------------------------------------------- settings

enum Kind { DacValue, Threshold, RawThreshold, Polarity, KindCount };

// Linear search; returns the index of the first equal name, or -1 when there is none.
int find(const std::vector<std::string>& names, const char* name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return (int)i;
    return -1;
}

// Formats a number for error text with %g; for example 5.5 gives "5.5" and 1e9 gives "1e+09".
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Every argument refusal here has status -3. error may be null, in which case only the status is
// reported.
int refuse(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return -3;
}

// Applies one setting to chip `chip` (-1: every chip). Returns 0 or a
// failure status with *error; nothing changes on failure.
int apply(State& st, Kind kind, int chip, const std::string& name, double v, std::string* error) {
    // -1 means every chip. With 0 chips only -1 passes, and the setting then changes nothing and
    // succeeds.
    if (chip < -1 || chip >= (int)st.chips.size())
        return refuse(error, "chip index " + std::to_string(chip) + " is out of range (" + std::to_string(st.chips.size()) + " chips)");
    // Applies set to the matching chips and returns 0, so each success path ends with a single
    // return.
    auto each = [&](auto set) {
        for (int i = 0; i < (int)st.chips.size(); ++i)
            if (chip < 0 || chip == i) set(st.chips[i]);
        return 0;
    };
    // Integer-valued check for the DAC and raw paths. NaN compares unequal to itself and so is
    // never whole.
    bool whole = v == std::floor(v);
    switch (kind) {
        case DacValue: {
            int d = find(dac_names(), name.c_str());
            if (d < 0) return refuse(error, sim::unknown("DAC", name, dac_names()));
            if (!whole || v < kDacs[d].min || v > kDacs[d].max)
                return refuse(error, "DAC " + name + " value " + num(v) + " is outside " + std::to_string(kDacs[d].min) + " to " +
                                         std::to_string(kDacs[d].max));
            return each([&](Chip& c) { c.dac[d] = (int)v; });
        }
        case Threshold:
        case RawThreshold: {
            if (name != kThreshold) return refuse(error, sim::unknown("threshold", name, {kThreshold}));
            if (kind == Threshold) {
                if (!with_model([](Model& m) { return m.calibrated; })) {
                    if (error) *error = "threshold " + name + " is not calibrated";
                    return -2;
                }
                // Written as a negated range test so that NaN is refused as well.
                if (!(v >= kRawMin * kKevPerStep && v <= kRawMax * kKevPerStep))
                    return refuse(error, "threshold " + num(v) + " keV is outside " + num(kRawMin * kKevPerStep) + " to " +
                                             num(kRawMax * kKevPerStep) + " keV");
                // keV is stored exactly and raw is rounded from it: 5.51 keV gives lround(220.4) =
                // 220, while kev stays 5.51.
                return each([&](Chip& c) { c.kev = (float)v, c.raw = (int)std::lround(v / kKevPerStep); });
            }
            if (!whole || v < kRawMin || v > kRawMax)
                return refuse(error, "raw threshold " + num(v) + " is outside " + std::to_string(kRawMin) + " to " + std::to_string(kRawMax));
            // A raw setting makes kev exactly raw * 0.025; for example 1200 gives 30 keV.
            return each([&](Chip& c) { c.raw = (int)v, c.kev = (float)(v * kKevPerStep); });
        }
        case Polarity:
            // Only the numbers 0 and 1 are accepted: 0 means positive and 1 means negative.
            if (v != 0 && v != 1) return refuse(error, "polarity " + num(v) + " is neither 0 nor 1");
            return each([&](Chip& c) { c.polarity = v == 0 ? positive_polarity : negative_polarity; });
        default:
            return refuse(error, "unknown setting kind");
    }
}

// ------------------------------------------------------------ call frame


// Null handle, closed device and null out-parameters fail alike.
template <class... O>
int ready(kelo_ctx_t* ctx, O*... outs) {
    // A closed device or a null handle yields need_open's status, which is returned unchanged.
    if (int s = sim::need_open(ctx)) return s;
    // Fold over all the out-pointers. With no outs the fold of || is false, so ready(ctx) checks
    // only the device.
    if (((outs == nullptr) || ...)) return sim::fail(ctx, -5, "an out-parameter is null");
    return 0;
}

// apply's error text is passed to sim::fail together with apply's status, which is -3, or -2 for
// an uncalibrated keV threshold.
int setting(kelo_ctx_t* ctx, Kind kind, int chip, const char* name, double v) {
    if (!name) return sim::fail(ctx, -5, "id is null");
    std::string error;
    int s = with_state(ctx, [&](State& st) { return apply(st, kind, chip, name, v, &error); });
    return s ? sim::fail(ctx, s, error) : 0;
}

// Hands out one name of a list by index; valid on this thread until its next call.
int name_at(kelo_ctx_t* ctx, const std::vector<std::string>& names, int index, const char** out, const char* what) {
    // names is often a temporary vector, so the chosen name is copied into thread-local storage;
    // *out stays valid after the vector is gone.
    if (index < 0 || index >= (int)names.size())
        return sim::fail(ctx, -3, std::string(what) + " index " + std::to_string(index) + " is out of range (" + std::to_string(names.size()) + ")");
    thread_local std::string copy;
    copy = names[index];
    *out = copy.c_str();
    return 0;
}

// Reads the first chip of the context, after checking the identifier.
template <class F>
int first_chip(kelo_ctx_t* ctx, F read) {
    // Reads chip 0 under the state lock. With a model of 0 chips the getters fail with -2.
    bool any = with_state(ctx, [&](State& st) {
        if (st.chips.empty()) return false;
        read(st.chips[0]);
        return true;
    });
    return any ? 0 : sim::fail(ctx, -2, "the device has no chips");
}

// Resolves the DAC id to its table index or fails; *index is written even when the id is unknown.
int dac_index(kelo_ctx_t* ctx, const char* id, int* index) {
    if (!id) return sim::fail(ctx, -5, "DAC id is null");
    *index = find(dac_names(), id);
    return *index < 0 ? sim::fail(ctx, -3, sim::unknown("DAC", id, dac_names())) : 0;
}

// Only "THL" is known. When in_kev is set, a threshold without calibration is refused with -2.
int threshold_known(kelo_ctx_t* ctx, const char* id, bool in_kev) {
    if (!id) return sim::fail(ctx, -5, "threshold id is null");
    if (std::strcmp(id, kThreshold) != 0) return sim::fail(ctx, -3, sim::unknown("threshold", id, {kThreshold}));
    if (in_kev && !with_model([](Model& m) { return m.calibrated; })) return sim::fail(ctx, -2, std::string("threshold ") + id + " is not calibrated");
    return 0;
}

// Checks and records a mode selection; params null: the default binning.
int select_mode(kelo_ctx_t* ctx, const char* id, const scan_params* params) {
    // Every check runs before anything is stored, so a refused selection leaves the previous one
    // in place.
    if (!id) return sim::fail(ctx, -5, "mode id is null");
    if (find(mode_ids(), id) < 0) return sim::fail(ctx, -3, sim::unknown("acquisition mode", id, mode_ids()));
    if (params) {
        if (params->width_ < 1 || params->width_ > kMaxBins || params->height_ < 1 || params->height_ > kMaxBins)
            return sim::fail(ctx, -3, "binning " + std::to_string(params->width_) + " x " + std::to_string(params->height_) +
                                          " is outside 1 to " + std::to_string(kMaxBins) + " bins each way");
        if (params->dwell_time_ < 1 || params->dwell_time_ > kMaxDwell)
            return sim::fail(ctx, -3, "dwell time " + std::to_string(params->dwell_time_) + " ns is outside 1 to " + std::to_string(kMaxDwell) + " ns");
    }
    with_state(ctx, [&](State& st) {
        // Records the id, whether parameters were given, and the binning, falling back to the
        // default when none was given.
        st.mode = {id, params != nullptr, params ? *params : kDefaultBinning};
        return 0;
    });
    return 0;
}

// --------------------------------------------------------- kept settings
// "chip <index> <DAC> <value>" per DAC, "chip <index> THL <raw> <keV>" and
// "chip <index> polarity <0|1>".

std::string save_kept(kelo_ctx_t* ctx) {
    // All DACs in table order, then THL as raw and keV, then polarity, for each chip in turn.
    return with_state(ctx, [](State& st) {
        std::string out;
        char buf[64];
        for (size_t i = 0; i < st.chips.size(); ++i) {
            const Chip& c = st.chips[i];
            std::string head = "chip " + std::to_string(i) + " ";
            for (int d = 0; d < kDacCount; ++d) out += head + kDacs[d].name + " " + std::to_string(c.dac[d]) + "\n";
            // %.9g prints the float keV with enough digits to read back as the same float.
            std::snprintf(buf, sizeof buf, "%d %.9g", c.raw, (double)c.kev);
            out += head + kThreshold + " " + buf + "\n";
            out += head + "polarity " + (c.polarity == negative_polarity ? "1" : "0") + "\n";
        }
        return out;
    });
}

void load_kept(kelo_ctx_t* ctx, const std::string& line) {
    unsigned index;
    char name[64];
    int raw;
    double kev;
    int n = 0;
    // Expects the index, the name and an integer. %n records where that integer ends, so that a
    // THL line's keV is read after it. Lines that do not match are ignored.
    if (std::sscanf(line.c_str(), "%u %63s %d%n", &index, name, &raw, &n) != 3) return;
    // A THL line needs both numbers; without the keV it matches none of the cases below and is
    // ignored.
    bool thl = std::strcmp(name, kThreshold) == 0 && std::sscanf(line.c_str() + n, "%lf", &kev) == 1;
    int d = find(dac_names(), name);
    with_state(ctx, [&](State& st) {
        // Lines for chips beyond the current count are skipped, so a saved state from a larger
        // model loads only partially.
        if (index >= st.chips.size()) return 0;
        Chip& c = st.chips[index];
        // Each branch checks its own range, and values out of range are dropped silently. Raw and
        // keV are loaded as saved and not recomputed from each other.
        if (d >= 0 && raw >= kDacs[d].min && raw <= kDacs[d].max)
            c.dac[d] = raw;
        else if (thl && raw >= kRawMin && raw <= kRawMax && kev >= kRawMin * kKevPerStep && kev <= kRawMax * kKevPerStep)
            c.raw = raw, c.kev = (float)kev;
        else if (std::strcmp(name, "polarity") == 0 && (raw == 0 || raw == 1))
            c.polarity = raw ? negative_polarity : positive_polarity;
        return 0;
    });
}

// Saved and loaded under the key "chip" through save_kept and load_kept.
[[maybe_unused]] const int kept = sim::keep({"chip", save_kept, load_kept});

}  // namespace

// ---------------------------------------------------- what parts ask of us

namespace sim {

ModeSelection selected_mode(kelo_ctx_t* ctx) {
    // Returns a copy of the last selection, taken under the state lock.
    return with_state(ctx, [](State& st) { return st.mode; });
}

std::vector<ChipState> chip_states(kelo_ctx_t* ctx) {
    // The index of Ibias_Ikrum is looked up before the lock; the name is in kDacs, so it is a
    // valid index.
    int ikrum = find(dac_names(), "Ibias_Ikrum");
    return with_state(ctx, [&](State& st) {
        std::vector<ChipState> v;
        // Each chip gives its keV threshold, whether its polarity is negative, and its Ibias_Ikrum
        // value. The keV value is reported even when the threshold is uncalibrated.
        for (auto& c : st.chips) v.push_back({c.kev, c.polarity == negative_polarity, c.dac[ikrum]});
        return v;
    });
}

int chip_setting(kelo_ctx_t* ctx, const std::string& kind, int chip, const std::string& name, double value, std::string* error) {
    // Must stay in the order of the Kind enum, since the position found here is cast to Kind.
    static const char* const kinds[KindCount] = {"dac", "threshold", "raw_threshold", "polarity"};
    int k = 0;
    while (k < KindCount && kind != kinds[k]) ++k;
    // Unlike setting(), this path does not call sim::fail: the status and text go back to the
    // caller, which here is the configuration loader.
    if (k == KindCount) return refuse(error, "unknown setting kind '" + kind + "'");
    return with_state(ctx, [&](State& st) { return apply(st, (Kind)k, chip, name, value, error); });
}

}  // namespace sim

// ------------------------------------------------------- library interface

extern "C" {

// A list of the chips: its count and its names by index.
#define SIM_CHIP_LIST(count_fn, name_fn, names, what)                         \
    KELO_API int count_fn(kelo_ctx_t* ctx, int* count) {                      \
        SIM_ENTER(ctx);                                                       \
        SIM_SCRIPTED(count);                                                  \
        if (int s = ready(ctx, count)) return s;                              \
        *count = (int)names.size();                                           \
        return 0;                                                             \
    }                                                                         \
    KELO_API int name_fn(kelo_ctx_t* ctx, int index, const char** name) {     \
        SIM_ENTER(ctx, index);                                                \
        SIM_SCRIPTED(name);                                                   \
        if (int s = ready(ctx, name)) return s;                               \
        return name_at(ctx, names, index, name, what);                        \
    }
// The names expression is evaluated inside each generated function on every call, so counts and
// names follow model changes.
SIM_CHIP_LIST(kelo_chip_count, kelo_chip_id, chip_ids(), "chip")
SIM_CHIP_LIST(kelo_chip_sense_dac_count, kelo_chip_sense_dac_name, sense_dac_names(), "sense DAC")
SIM_CHIP_LIST(kelo_chip_dac_count, kelo_chip_dac_name, dac_names(), "DAC")
SIM_CHIP_LIST(kelo_chip_threshold_count, kelo_chip_threshold_id, std::vector<std::string>{kThreshold}, "threshold")
SIM_CHIP_LIST(kelo_chip_mode_count, kelo_chip_mode_id, mode_ids(), "mode")

KELO_API int kelo_chip_refresh(kelo_ctx_t* ctx) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    // Puts every chip back to the table defaults and clears the sense selection; the mode
    // selection and the model stay as they are.
    return with_state(ctx, [](State& st) {
        for (auto& c : st.chips) c = Chip();
        st.sense.clear();
        return 0;
    });
}

KELO_API int kelo_chip_get_polarity(kelo_ctx_t* ctx, int chip, kelo_chip_polarity_t* polarity) {
    SIM_ENTER(ctx, chip);
    SIM_SCRIPTED(polarity);
    if (int s = ready(ctx, polarity)) return s;
    bool known = with_state(ctx, [&](State& st) {
        // Out-of-range indices leave *polarity unwritten and fail with -3.
        if (chip < 0 || chip >= (int)st.chips.size()) return false;
        *polarity = st.chips[chip].polarity;
        return true;
    });
    return known ? 0 : sim::fail(ctx, -3, "chip index " + std::to_string(chip) + " is out of range");
}

KELO_API int kelo_chip_set_polarity(kelo_ctx_t* ctx, int chip, kelo_chip_polarity_t polarity) {
    SIM_ENTER(ctx, chip, polarity);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    // Negative indices are refused here because apply would read -1 as every chip.
    if (chip < 0) return sim::fail(ctx, -3, "chip index " + std::to_string(chip) + " is out of range");
    // apply accepts only the numbers 0 and 1, so an enumerator value that converts to anything
    // else fails with -3.
    return setting(ctx, Polarity, chip, "", (double)(unsigned)polarity);
}

KELO_API int kelo_chip_sense_dac_sel(kelo_ctx_t* ctx, const char* id) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    if (!id) return sim::fail(ctx, -5, "sense DAC id is null");
    // Checked against all 22 sense names, the DACs and the extras alike. Only the name is stored.
    if (find(sense_dac_names(), id) < 0) return sim::fail(ctx, -3, sim::unknown("sense DAC", id, sense_dac_names()));
    return with_state(ctx, [&](State& st) {
        st.sense = id;
        return 0;
    });
}

KELO_API int kelo_chip_dac_value_get(kelo_ctx_t* ctx, const char* id, int* value) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(value);
    int d;
    // Order of checks: device and out-pointer first, then the id, then the presence of a chip.
    if (int s = ready(ctx, value)) return s;
    if (int s = dac_index(ctx, id, &d)) return s;
    return first_chip(ctx, [&](Chip& c) { *value = c.dac[d]; });
}

KELO_API int kelo_chip_dac_value_set(kelo_ctx_t* ctx, const char* id, int value) {
    SIM_ENTER(ctx, id, value);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    // The int converts to an exactly whole double, so only the DAC's range can refuse it; the
    // value goes to every chip.
    return setting(ctx, DacValue, -1, id, value);
}

KELO_API int kelo_chip_dac_limits(kelo_ctx_t* ctx, const char* id, int* min, int* max) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(min, max);
    int d;
    if (int s = ready(ctx, min, max)) return s;
    // Reads only the table, so it works on a model with 0 chips.
    if (int s = dac_index(ctx, id, &d)) return s;
    *min = kDacs[d].min, *max = kDacs[d].max;
    return 0;
}

KELO_API int kelo_chip_threshold_is_calibrated(kelo_ctx_t* ctx, const char* id, int* calibrated) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(calibrated);
    if (int s = ready(ctx, calibrated)) return s;
    // Passes in_kev false, so whether the threshold is calibrated can be asked even when it is
    // not.
    if (int s = threshold_known(ctx, id, false)) return s;
    *calibrated = with_model([](Model& m) { return m.calibrated; }) ? 1 : 0;
    return 0;
}

// The threshold of the first chip, and of every chip, in keV or in raw steps.
#define SIM_THRESHOLD(get_fn, set_fn, T, field, kind, in_kev)          \
    KELO_API int get_fn(kelo_ctx_t* ctx, const char* id, T* value) {   \
        SIM_ENTER(ctx, id);                                            \
        SIM_SCRIPTED(value);                                           \
        if (int s = ready(ctx, value)) return s;                       \
        if (int s = threshold_known(ctx, id, in_kev)) return s;        \
        return first_chip(ctx, [&](Chip& c) { *value = c.field; });    \
    }                                                                  \
    KELO_API int set_fn(kelo_ctx_t* ctx, const char* id, T value) {    \
        SIM_ENTER(ctx, id, value);                                     \
        SIM_SCRIPTED();                                                \
        if (int s = ready(ctx)) return s;                              \
        return setting(ctx, kind, -1, id, value);                      \
    }
// The keV pair needs calibration for both get and set; the raw pair works either way.
SIM_THRESHOLD(kelo_chip_threshold_get, kelo_chip_threshold_set, float, kev, Threshold, true)
SIM_THRESHOLD(kelo_chip_threshold_raw_get, kelo_chip_threshold_raw_set, int, raw, RawThreshold, false)

KELO_API int kelo_chip_threshold_range(kelo_ctx_t* ctx, const char* id, float* min, float* max, float* noise) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(min, max, noise);
    if (int s = ready(ctx, min, max, noise)) return s;
    // Fails with -2 when uncalibrated; otherwise reports the fixed range 0 to 102.375 keV with a
    // noise of 0.8.
    if (int s = threshold_known(ctx, id, true)) return s;
    *min = (float)(kRawMin * kKevPerStep), *max = (float)(kRawMax * kKevPerStep), *noise = (float)kNoiseKev;
    return 0;
}

KELO_API int kelo_chip_threshold_raw_range(kelo_ctx_t* ctx, const char* id, int* min, int* max) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(min, max);
    if (int s = ready(ctx, min, max)) return s;
    if (int s = threshold_known(ctx, id, false)) return s;
    *min = kRawMin, *max = kRawMax;
    return 0;
}

KELO_API int kelo_chip_mode_select(kelo_ctx_t* ctx, const char* id) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    // With no parameters, the default binning is recorded and the selection is marked as having
    // none.
    return select_mode(ctx, id, nullptr);
}

// The record shows the binning parameters as width, height, dwell time.
KELO_API int kelo_chip_mode_select_ex(kelo_ctx_t* ctx, const char* id, const void* params) {
    auto* p = static_cast<const scan_params*>(params);
    // When params is null, the call record shows zeros for the binning.
    SIM_ENTER(ctx, id, p ? p->width_ : 0u, p ? p->height_ : 0u, p ? p->dwell_time_ : (uint64_t)0);
    SIM_SCRIPTED();
    if (int s = ready(ctx)) return s;
    // Unlike kelo_chip_mode_select, this form requires its parameters.
    if (!p) return sim::fail(ctx, -5, "binning parameters are null");
    return select_mode(ctx, id, p);
}

// ------------------------------------------------------------ control API

KELOSIM_API void kelosim_chip_set_count(int count) {
    // Negative counts clamp to 0. The lambda's result is not used.
    with_model([&](Model& m) { return m.chips = std::max(count, 0); });
}

KELOSIM_API void kelosim_chip_add_mode(const char* id) {
    with_model([&](Model& m) {
        // A null id is listed as an empty string, which can then be selected as "".
        m.extra_modes.emplace_back(id ? id : "");
        return 0;
    });
}

KELOSIM_API void kelosim_chip_set_calibrated(int calibrated) {
    // Any nonzero value counts as calibrated.
    with_model([&](Model& m) { return m.calibrated = calibrated != 0; });
}

}  // extern "C"
