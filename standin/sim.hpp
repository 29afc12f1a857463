// The harness of the simulated device library: scripting, call recording,
// blocking and the registry of its parts. It knows no part; the parts build
// on it (parts.hpp).
//
// Every interface function starts with SIM_ENTER, which records the call
// (when recording is on), blocks it (when a test asked for that) and takes
// the script armed for it, if any; SIM_SCRIPTED then answers a scripted call
// from the script instead of the simulation.
//
// Rule for every part of the simulation: never call back into the binding
// (log lines, enumeration reports, deliveries, events) while holding a lock
// of the simulation: the callback takes the interpreter lock, and a thread
// holding that may be waiting for the same simulation lock.
#pragma once
#define KELO_BUILDING_LIBRARY 1
#include <kelo/kelo.h>

#include "control.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

// A child of fork() has only the thread that forked: a lock another thread
// held then stays held for good. Registered when the library loads, these
// locks start free in the child.
template <std::mutex*... Locks>
int free_in_child() {
    return pthread_atfork(nullptr, nullptr, [] { (new (Locks) std::mutex(), ...); });
}

// Anything that keeps a last-error text: contexts and callback handles.
struct Handle {
    std::mutex err_mutex;
    std::string err;
    bool err_null = false;
    void set_error(const char* text, bool null = false);
    // Stores into *out a pointer valid on this thread until its next call.
    void get_error(const char** out);
};

// One scripted answer for an interface function.
struct Slot {
    enum Kind { Keep, Int, Uint, Real, Text, Null, Ptr } kind = Keep;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::shared_ptr<std::string> s;  // stays alive after the script is used
    uintptr_t p = 0;
};

struct Script {
    int status = 0;
    bool set_error = false;
    bool error_null = false;
    std::string error;
    std::vector<Slot> outs;
    int times = 1;  // 0: every call
};

// Writes one slot into an out-parameter of the matching type.
template <class T>
void write_slot(T* out, const Slot& s) {
    if (!out || s.kind == Slot::Keep) return;
    if constexpr (std::is_same_v<T, const char*>) {
        *out = s.kind == Slot::Null ? nullptr : s.kind == Slot::Text ? s.s->c_str() : reinterpret_cast<const char*>(s.p);
    } else if constexpr (std::is_pointer_v<T>) {
        *out = reinterpret_cast<T>(s.kind == Slot::Null ? 0 : s.p);
    } else if constexpr (std::is_floating_point_v<T>) {
        *out = static_cast<T>(s.kind == Slot::Real ? s.d : s.kind == Slot::Uint ? (double)s.u : (double)s.i);
    } else if constexpr (std::is_enum_v<T>) {
        *out = static_cast<T>(s.kind == Slot::Uint ? s.u : (uint64_t)s.i);
    } else {
        *out = static_cast<T>(s.kind == Slot::Uint ? s.u : s.kind == Slot::Real ? (uint64_t)(int64_t)s.d : (uint64_t)s.i);
    }
}

// Untyped "address of a pointer" out-parameters.
inline void write_slot(void* out, const Slot& s) { write_slot(static_cast<void**>(out), s); }

std::string fmt_arg(const char* s);
std::string fmt_arg(const void* p);
std::string fmt_arg(double d);
std::string fmt_arg(int64_t i);
std::string fmt_arg(uint64_t u);
template <class T>
std::string fmt_any(T v) {
    if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
        return fmt_arg((const char*)v);
    else if constexpr (std::is_pointer_v<T>)
        return fmt_arg((const void*)v);
    else if constexpr (std::is_floating_point_v<T>)
        return fmt_arg((double)v);
    else if constexpr (std::is_enum_v<T> || std::is_unsigned_v<T>)
        return fmt_arg((uint64_t)v);
    else
        return fmt_arg((int64_t)v);
}

class Entry {
    Handle* handle_;
    std::optional<Script> script_;

public:
    Entry(const char* name, Handle* handle, std::vector<std::string> args);
    template <class H, class... A>
    Entry(const char* name, H* handle, A... a) : Entry(name, static_cast<Handle*>(handle), std::vector<std::string>{fmt_any(a)...}) {}
    bool scripted() const { return script_.has_value(); }
    template <class... O>
    int apply(O*... outs) {
        size_t i = 0;
        ((i < script_->outs.size() ? write_slot(outs, script_->outs[i]) : void(), ++i), ...);
        finish();
        return script_->status;
    }

private:
    void finish();
};

// Recording is off unless a test turns it on, so long runs do not grow.
extern std::atomic<bool> recording;
extern std::atomic<int> armed;  // scripts or blocks pending: the slow path

// Fails a call: sets the handle's last error and returns the status.
int fail(Handle* h, int status, const std::string& text);

// "unknown <what> '<name>'; did you mean '<closest>'? (known: a, b, ...)":
// the closest is left out when no name is near.
std::string unknown(const std::string& what, const std::string& name, const std::vector<std::string>& known);

// State of a part for the whole process, made on first use and never
// destroyed: threads may outlive exit.
template <class T>
T& forever() {
    static T* t = new T();
    return *t;
}

// Runs fn on the calling thread, or on a new native thread that is joined.
void run_callback(bool native, const std::function<void()>& fn);

// ---- part registry
// Hooks of the parts of the simulation: reset restores the model defaults,
// context_gone stops what a context started before it is freed.
struct Part {
    const char* name;
    void (*reset)();
    void (*context_gone)(kelo_ctx_t*);
};
int add_part(Part p);
void reset_parts();
void parts_context_gone(kelo_ctx_t* ctx);  // every part's context_gone

}  // namespace sim

#define SIM_ENTER(handle, ...) ::sim::Entry sim_entry_(__func__, (handle)__VA_OPT__(, ) __VA_ARGS__)
#define SIM_SCRIPTED(...)                                                  \
    do {                                                                   \
        if (sim_entry_.scripted()) return sim_entry_.apply(__VA_ARGS__);  \
    } while (0)
// A null handle fails without touching anything.
#define SIM_NEED(handle) \
    do {                 \
        if (!(handle)) return -5; \
    } while (0)
// The last-error getter of a handle that is not a context.
#define SIM_LAST_ERROR(fn, H)                          \
    KELO_API int fn(H* handle, const char** message) { \
        SIM_ENTER(handle);                             \
        SIM_SCRIPTED(message);                         \
        SIM_NEED(handle);                              \
        handle->get_error(message);                    \
        return 0;                                      \
    }
