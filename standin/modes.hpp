// The acquisition modes of the simulated device, in the order the library
// lists them: the chips' list and the acquisition engine's dispatch.
#pragma once
#include <iterator>
#include <string_view>

namespace sim {

enum class Mode {
    None = -1,  // not a mode of the simulation
    SeqToaTot,
    SeqToaTotVec,
    SeqItotEvent,
    SeqItotEventVec,
    DdToaTotVec,
    DdToaTot,
    Medipix,
    Raw,
    SortedDdToaTot,
    BinnedPackets,
    BinnedCountSums,
    BinnedItotSums,
};

// Identifiers by Mode.
inline constexpr const char* kModeIds[] = {
    "0:tpx3-seq-toa-tot",       "0:tpx3-seq-toa-tot-vec", "0:tpx3-seq-itot-event",    "0:tpx3-seq-itot-event-vec",
    "0:tpx3-dd-toa-tot-vec",    "0:tpx3-dd-toa-tot",      "0:tpx-medipix",            "0:raw-data",
    "0:tpx3-sorted-dd-toa-tot", "0:tpx3-binned-packets",  "0:tpx3-binned-count-sums", "0:tpx3-binned-itot-sums",
};
static_assert(std::size(kModeIds) == (size_t)Mode::BinnedItotSums + 1);

inline Mode mode_of(std::string_view id) {
    for (size_t i = 0; i < std::size(kModeIds); ++i)
        if (id == kModeIds[i]) return (Mode)i;
    return Mode::None;
}

}  // namespace sim
