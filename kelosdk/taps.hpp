// Native taps of the acquisition module: functions that other modules attach
// to a channel and that see every delivery's buffers on the library's thread,
// without the interpreter lock, before the channel's Python callable runs.
// The acquisition module exports the registry through the capsule
// "kelosdk.acquisition._taps".
#pragma once
#include <cstdint>

namespace kelo {

// What a delivery holds, by the form of its mode.
enum TapKind : int {
    TapRecords,      // ToA/ToT records (packet modes): records, n
    TapVectors,      // addresses, toas (toa_bits 32 or 64), tots (uint16), n
    TapItot,         // iToT/event records: records, n
    TapItotVectors,  // addresses, events (uint16 in `toas`), itots (uint16 in `tots`), n
    TapFrames,       // frames: n uint16 counts in `records`, 65536 a frame
    TapBinned,       // binned packets: records (address, count, itot), n; per-bin hit counters in `sums`
    TapSums,         // per-bin hit counters only: n_sums uint64 in `sums`
    TapItotSums,     // per-bin iToT sums only: n_sums uint64 in `sums`
    TapRaw,          // n bytes in `records`
};

struct TapDelivery {
    TapKind kind;
    uint64_t n = 0;  // records, vector elements, frame values or bytes
    const void* records = nullptr;
    const uint32_t* addresses = nullptr;
    const void* toas = nullptr;        // TapItotVectors: the events
    const uint16_t* tots = nullptr;    // TapItotVectors: the iToTs
    const uint64_t* sums = nullptr;    // per-bin hit counters (TapBinned) or sums (TapSums)
    uint64_t n_sums = 0;
    int toa_bits = 0;                  // element bits of `toas`: 16, 32 or 64
    bool has_shutter = false;          // data-driven modes carry the shutter's rising edge
    uint64_t shutter = 0;              // in ToA ticks
};

using TapFn = void (*)(const TapDelivery* d, void* user);

// The registry. `add` attaches fn(user) to a channel of an __Acquisition
// object (with the interpreter lock held) and returns an id > 0, or 0 with
// an exception set. `remove` detaches it and returns once no delivery is
// inside it any more; it releases the interpreter lock while it waits.
struct TapApi {
    int version;
    uint64_t (*add)(PyObject* acq, const char* channel, TapFn fn, void* user);
    void (*remove)(uint64_t id);
    // Whether the library delivers the channel's data to a registration now
    // (without one, the taps see nothing: register _NO_CALLABLE).
    int (*registered)(PyObject* acq, const char* channel);
};

constexpr int kTapApiVersion = 1;
constexpr const char* kTapCapsule = "kelosdk.acquisition._taps";

}  // namespace kelo
