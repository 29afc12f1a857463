// Hardware revisions and the register bus of the simulated device (see
// info_control.h).
#include "info_control.h"
#include "parts.hpp"

#include <cstdio>
#include <iterator>

namespace {

// One entry of the revision list; its position in the vector is the index that kelo_revisions_id
// answers for.
struct Revision {
    std::string id, version;
};

// One register of the bus: its address, its reset value, whether writes are accepted, and the
// status a successful access returns, which is nonzero for 0x20 and 0x24.
struct Word {
    uint32_t address;
    uint32_t value;
    bool writable;
    int status;  // the success status the word answers
};
constexpr Word kWords[] = {
    {0x00, 0x4b454c4f, false, 0}, {0x04, 0x00020003, false, 0}, {0x08, 0x80000001, false, 0}, {0x10, 0, true, 0},
    {0x14, 0, true, 0},           {0x18, 0, true, 0},           {0x1c, 0, true, 0},           {0x20, 0, true, 101},
    {0x24, 0, true, 104},
};
// Sizes Model::value so that the index decode() returns picks both the constant table entry and
// its live value.
constexpr int kWordCount = (int)std::size(kWords);

// All mutable state of this part, guarded by m; kWords itself is constant and is read without the
// lock.
struct Model {
    std::mutex m;
    std::vector<Revision> revisions;
    uint32_t value[kWordCount];
};

Model& model() { return sim::forever<Model>(); }

// Restores the four default revisions and every register to its kWords value under the lock; it
// runs as the "info" part's reset and once at static initialization.
void reset_model() {
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    r.revisions = {{"firmware", "4.2.0"}, {"fpga", "2.10.0-7a3e"}, {"board", "C"}, {"readout", "1.3"}};
    for (int i = 0; i < kWordCount; ++i) r.value[i] = kWords[i].value;
}

[[maybe_unused]] const int info_part = sim::add_part({"info", reset_model, nullptr});

// Runs reset_model at load, so the model holds its defaults before the first API call.
struct Init {
    Init() { reset_model(); }
} init;

// A text handed to the binding: valid on this thread until its next call.
const char* hand_out(const std::string& s) {
    // One copy per thread, overwritten by each call: an id pointer from kelo_revisions_id is no
    // longer valid after a later kelo_revisions_string on the same thread.
    thread_local std::string copy;
    copy = s;
    return copy.c_str();
}


// Eight lowercase hex digits after 0x, e.g. 0x24 gives "0x00000024"; the 16-byte buffer holds
// those 10 characters and the terminator.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The word at `address` (index into kWords), or the bus failure status with
// the last error set.
int decode(kelo_ctx_t* ctx, uint32_t address, bool write, int* index) {
    // Alignment is checked before the table lookup, so an unaligned address such as 0x22 fails
    // with 102 even though no word is near it.
    if (address % 4) return sim::fail(ctx, 102, "slave error: unaligned access at " + hex(address));
    // Any aligned address whose upper 16 bits are 0xdead, e.g. 0xdead0010, fails with 102 instead
    // of the decode error.
    if (address >> 16 == 0xdead) return sim::fail(ctx, 102, "slave error at " + hex(address));
    for (int i = 0; i < kWordCount; ++i)
        if (kWords[i].address == address) {
            // Only writes take this branch: a read of a read-only word succeeds and returns its
            // index.
            if (write && !kWords[i].writable) return sim::fail(ctx, 102, "slave error: register " + hex(address) + " is read-only");
            *index = i;
            return 0;
        }
    // Aligned addresses outside the table fail with 103.
    return sim::fail(ctx, 103, "decode error: no slave at " + hex(address));
}

}  // namespace

extern "C" {

KELO_API int kelo_revisions_count(kelo_ctx_t* ctx, int* count) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED(count);
    if (int s = sim::need_open(ctx, count, "count")) return s;
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    *count = (int)r.revisions.size();
    return 0;
}

KELO_API int kelo_revisions_id(kelo_ctx_t* ctx, int index, const char** id) {
    SIM_ENTER(ctx, index);
    SIM_SCRIPTED(id);
    if (int s = sim::need_open(ctx, id, "id")) return s;
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    int n = (int)r.revisions.size();
    // Range check under the lock, against the list as it is now; e.g. index 4 with four revisions
    // fails with -3.
    if (index < 0 || index >= n) return sim::fail(ctx, -3, "no revision at index " + std::to_string(index) + " (there are " + std::to_string(n) + ")");
    *id = hand_out(r.revisions[index].id);
    return 0;
}

KELO_API int kelo_revisions_string(kelo_ctx_t* ctx, const char* id, const char** version) {
    SIM_ENTER(ctx, id);
    SIM_SCRIPTED(version);
    if (int s = sim::need_open(ctx)) return s;
    // need_open was called without an output pointer here, so both pointers are checked explicitly
    // and fail with -5.
    if (!id || !version) return sim::fail(ctx, -5, "id or version is null");
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    // Linear search; with duplicate ids added by kelosim_revision_add, the earliest one answers.
    for (auto& rev : r.revisions)
        if (rev.id == id) {
            *version = hand_out(rev.version);
            return 0;
        }
    return sim::fail(ctx, -3, std::string("no revision of '") + id + "'");
}

KELO_API int kelo_regbus_read(kelo_ctx_t* ctx, uint32_t address, uint32_t* data) {
    SIM_ENTER(ctx, address);
    SIM_SCRIPTED(data);
    if (int s = sim::need_open(ctx, data, "data")) return s;
    int i;
    // The lookup runs before the lock; it only reads the constant table, and i is then a valid
    // index into value.
    if (int s = decode(ctx, address, false, &i)) return s;
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    *data = r.value[i];
    // Returns the word's success status rather than 0, so reads of 0x20 and 0x24 succeed with 101
    // and 104.
    return kWords[i].status;
}

KELO_API int kelo_regbus_write(kelo_ctx_t* ctx, uint32_t address, uint32_t data) {
    SIM_ENTER(ctx, address, data);
    SIM_SCRIPTED();
    if (int s = sim::need_open(ctx)) return s;
    int i;
    if (int s = decode(ctx, address, true, &i)) return s;
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    // The whole 32-bit value is stored; no bits are masked.
    r.value[i] = data;
    return kWords[i].status;
}

// ------------------------------------------------------------ control API

KELOSIM_API void kelosim_revisions_clear(void) {
    // After clearing, count is 0 and every kelo_revisions_id index fails until revisions are
    // added.
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    r.revisions.clear();
}

KELOSIM_API void kelosim_revision_add(const char* id, const char* version) {
    auto& r = model();
    std::lock_guard<std::mutex> lock(r.m);
    // Null id or version is stored as an empty string; entries are appended even if the id is
    // already present.
    r.revisions.push_back({id ? id : "", version ? version : ""});
}

}  // extern "C"
