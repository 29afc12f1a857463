// The parts of the simulated device library: the context they share and
// what they ask of each other. Each function here is defined in the part
// named above it, with no stand-in elsewhere: a missing part fails the link.
#pragma once
#include "sim.hpp"

// Library context: the device part's log function and open device, and
// what every other part keeps per context.
struct kelo_ctx : sim::Handle {
    std::mutex m;
    kelo_log_func log = nullptr;
    void* log_userdata = nullptr;
    kelo_log_frmt log_frmt{};
    std::string opened;  // connection string of the open device, or empty
    std::string kept;    // the device's kept settings as read at open
    // Per-part state, created on first use by each part.
    std::vector<std::shared_ptr<void>> parts;
    template <class T>
    T& part(int index) {
        std::lock_guard<std::mutex> lock(m);
        if (parts.size() <= (size_t)index) parts.resize(index + 1);
        if (!parts[index]) parts[index] = std::make_shared<T>();
        return *std::static_pointer_cast<T>(parts[index]);
    }
    void log_line(Severity severity, const std::string& line);
};

namespace sim {

// device.cpp: whether a device is open on a context; need_open fails the
// call with -2 (and a null context with -5) when none is. The live
// contexts, for events that tests fire at "every context".
bool is_open(kelo_ctx_t* ctx);
int need_open(kelo_ctx_t* ctx);
// need_open, then fails with -5 "<what> is null" when `out` is null.
int need_open(kelo_ctx_t* ctx, const void* out, const char* what);
// need_open with the out-parameter, then stores value in it.
template <class T, class V>
int answer_open(kelo_ctx_t* ctx, T* out, const char* what, V value) {
    if (int s = need_open(ctx, out, what)) return s;
    *out = value;
    return 0;
}
std::vector<kelo_ctx_t*> live_contexts();

// device.cpp: settings that the device keeps while it is powered, across
// contexts and processes, until it is power-cycled. Each part that has such
// settings registers how to write them as lines of text (each starting
// with the part's name) and how to read one such line back (the rest of it,
// after the name); a line it does not know it ignores. The device part
// reads them when a device is opened and writes them, if they changed, when
// it is closed.
struct Kept {
    const char* part;
    std::string (*save)(kelo_ctx_t* ctx);
    void (*load)(kelo_ctx_t* ctx, const std::string& rest);
};
int keep(Kept k);

// chip.cpp: the mode selected on a context, with its binning parameters.
struct ModeSelection {
    std::string mode;  // empty: none selected
    bool with_params = false;
    scan_params params{};
};
ModeSelection selected_mode(kelo_ctx_t* ctx);
// Applies a setting from a configuration document: kind "dac", "threshold"
// (keV), "raw_threshold" or "polarity" (0 positive, 1 negative), for chip
// index `chip` (-1: all chips). Returns 0, or a failure status and *error.
int chip_setting(kelo_ctx_t* ctx, const std::string& kind, int chip, const std::string& name, double value, std::string* error);

// chip.cpp: what the acquisition's physics reads of each chip.
struct ChipState {
    float thl_kev = 5;
    bool negative = false;  // polarity
    int ikrum = 15;         // DAC Ibias_Ikrum
};
std::vector<ChipState> chip_states(kelo_ctx_t* ctx);

// configuration.cpp: the pixel mask (width x height bytes, element [x, y]
// at x * height + y; nonzero is masked). Empty: nothing masked.
std::vector<uint8_t> pixel_mask(kelo_ctx_t* ctx, size_t* width, size_t* height);

// peripherals.cpp: shutter duration in seconds (0: until aborted), trigger
// mode, board power.
float shutter_seconds(kelo_ctx_t* ctx);
std::string trigger_mode(kelo_ctx_t* ctx);
bool board_powered(kelo_ctx_t* ctx, const std::string& board);
// Board ids, a supply's voltage and a cooling unit's actual temperature
// (NaN for an unknown id).
std::vector<std::string> board_ids();
float bias_volts(kelo_ctx_t* ctx, const std::string& supply);
float cooling_celsius(kelo_ctx_t* ctx, const std::string& unit);

// acquisition.cpp: a software trigger; false when no acquisition waits for one.
bool software_trigger(kelo_ctx_t* ctx);
// acquisition.cpp: the hits handed to data handlers since the last reset
// (the device's readout warms its chips).
uint64_t hits_delivered();

// monitor.cpp: a board was powered on or off.
void board_power_changed(kelo_ctx_t* ctx, const std::string& board, bool powered);

}  // namespace sim
