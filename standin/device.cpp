// Contexts, last errors, versions, log forwarding, the attached devices,
// opening and closing, enumeration and the opened device's properties; the
// list of live contexts and the log lines tests fire at them.
#include "parts.hpp"

#include "device_control.h"

#include <pthread.h>

namespace {

struct DeviceInfo {
    std::string connection, product, manufacturer, serial, path;
    unsigned short vid = 0, pid = 0;
    int high = 0, super = 0;
};

std::mutex devices_mutex;
std::vector<DeviceInfo>& devices() {
    static auto* v = new std::vector<DeviceInfo>();
    return *v;
}

DeviceInfo default_device() {
    return {"sim://kelo-0", "Kelo Simulated Readout", "Kelo Instruments", "SIM-000001", "usb-0000:00:14.0-2", 0x2a5e, 0x0103, 1, 1};
}

std::mutex zombies_mutex;
std::vector<kelo_ctx_t*>& zombies() {
    static auto* v = new std::vector<kelo_ctx_t*>();
    return *v;
}

void reset_devices() {
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        devices() = {default_device()};
    }
    std::lock_guard<std::mutex> lock(zombies_mutex);
    for (kelo_ctx_t* ctx : zombies()) delete ctx;
    zombies().clear();
}

std::atomic<int> last_frmt[4] = {-1, -1, -1, -1};
std::atomic<bool> enum_native{false};  // where enumeration reports run
std::atomic<bool> storm{false};

std::mutex contexts_mutex;
std::vector<kelo_ctx_t*>& contexts() {
    static auto* v = new std::vector<kelo_ctx_t*>();
    return *v;
}

void reset() {
    enum_native.store(false);
    storm.store(false);
    reset_devices();
}

[[maybe_unused]] const int device_part = sim::add_part({"device", reset, nullptr});

// A child of fork() has only the thread that forked: a lock of this part
// that another thread held then is held for good, and the log storm's
// thread is gone. The child starts with them free (the contexts listed
// stay the parent's; the binding never hands them back).
void after_fork_in_child() {
    new (&devices_mutex) std::mutex();
    new (&zombies_mutex) std::mutex();
    new (&contexts_mutex) std::mutex();
    storm.store(false);
}

// Loads the default model when the library is loaded.
struct Init {
    Init() {
        reset_devices();
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
    }
} init;

// The opened device of a context, or null.
std::optional<DeviceInfo> opened_device(kelo_ctx_t* ctx) {
    std::string conn;
    {
        std::lock_guard<std::mutex> lock(ctx->m);
        conn = ctx->opened;
    }
    if (conn.empty()) return std::nullopt;
    std::lock_guard<std::mutex> lock(devices_mutex);
    for (auto& d : devices())
        if (d.connection == conn) return d;
    DeviceInfo gone;  // unplugged since it was opened: keep what open() saw
    gone.connection = conn;
    return gone;
}

// Log lines fired by tests go to every live context. The list stays locked
// while they run, so no context is freed under them; no caller of the
// interface takes this lock while holding the interpreter lock.
void fire_log_all(const std::string& line, bool null, Severity severity) {
    std::lock_guard<std::mutex> lock(contexts_mutex);
    for (kelo_ctx_t* ctx : contexts()) {
        kelo_log_func fn;
        void* ud;
        {
            std::lock_guard<std::mutex> l(ctx->m);
            fn = ctx->log;
            ud = ctx->log_userdata;
        }
        if (fn) fn(null ? nullptr : line.c_str(), severity, ud);
    }
}

}  // namespace

// ---------------------------------------------------- what other parts ask

bool sim::is_open(kelo_ctx_t* ctx) {
    std::lock_guard<std::mutex> lock(ctx->m);
    return !ctx->opened.empty();
}

int sim::need_open(kelo_ctx_t* ctx) {
    if (!ctx) return -5;
    return is_open(ctx) ? 0 : fail(ctx, -2, "no device is open");
}

int sim::need_open(kelo_ctx_t* ctx, const void* out, const char* what) {
    if (int s = need_open(ctx)) return s;
    return out ? 0 : fail(ctx, -5, std::string(what) + " is null");
}

std::vector<kelo_ctx_t*> sim::live_contexts() {
    std::lock_guard<std::mutex> lock(contexts_mutex);
    return contexts();
}

void kelo_ctx::log_line(Severity severity, const std::string& line) {
    kelo_log_func fn;
    void* ud;
    {
        std::lock_guard<std::mutex> lock(m);
        fn = log;
        ud = log_userdata;
    }
    if (fn) fn(line.c_str(), severity, ud);
}

struct kelo_enum : sim::Handle {
    DeviceInfo info;
};

namespace {

// One field of an enumeration report, or of the opened device. Texts of the
// opened device stay valid on this thread until the getter's next call.
template <auto Field, class H, class T>
int device_field(H* h, T* out, const char* what) {
    constexpr bool report = std::is_same_v<H, kelo_enum_t>;
    SIM_NEED(h);
    std::optional<DeviceInfo> opened;
    const DeviceInfo* d;
    if constexpr (report) {
        d = &h->info;
    } else {
        if (!(opened = opened_device(h))) return sim::fail(h, -2, "no device is open");
        d = &*opened;
    }
    if (!out) return sim::fail(h, -5, std::string(what) + " is null");
    if constexpr (std::is_same_v<T, const char*> && !report) {
        thread_local std::string copy;
        copy = d->*Field;
        *out = copy.c_str();
    } else if constexpr (std::is_same_v<T, const char*>) {
        *out = (d->*Field).c_str();
    } else {
        *out = d->*Field;
    }
    return 0;
}

}  // namespace

extern "C" {

KELO_API kelo_ctx_t* kelo_ctx_new(void) {
    SIM_ENTER((sim::Handle*)nullptr);
    if (sim_entry_.scripted() && sim_entry_.apply() < 0) return nullptr;
    auto* ctx = new kelo_ctx();
    std::lock_guard<std::mutex> lock(contexts_mutex);
    contexts().push_back(ctx);
    return ctx;
}

KELO_API int kelo_ctx_delete(kelo_ctx_t* ctx) {
    SIM_ENTER(ctx);
    SIM_NEED(ctx);
    int status = sim_entry_.scripted() ? sim_entry_.apply() : 0;
    {
        // Waits for a test's log line in flight to this context.
        std::lock_guard<std::mutex> lock(contexts_mutex);
        auto& v = contexts();
        v.erase(std::remove(v.begin(), v.end(), ctx), v.end());
    }
    sim::parts_context_gone(ctx);
    if (status < 0) {
        // A failed delete leaves the handle readable for its last error;
        // it is freed at the next reset.
        std::lock_guard<std::mutex> lock(zombies_mutex);
        zombies().push_back(ctx);
        return status;
    }
    delete ctx;
    return status;
}

KELO_API int kelo_ctx_get_last_error(kelo_ctx_t* ctx, const char** message) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED(message);
    if (!ctx) {
        if (message) *message = "null context";
        return -5;
    }
    ctx->get_error(message);
    return 0;
}

KELO_API void kelo_version(int* major, int* minor, int* patch) {
    SIM_ENTER((sim::Handle*)nullptr);
    if (sim_entry_.scripted()) {
        sim_entry_.apply(major, minor, patch);
        return;
    }
    if (major) *major = KELO_VERSION_MAJOR;
    if (minor) *minor = KELO_VERSION_MINOR;
    if (patch) *patch = KELO_VERSION_PATCH;
}

KELO_API void kelo_log_set_func(kelo_ctx_t* ctx, kelo_log_func func, void* userdata, const kelo_log_frmt* frmt) {
    SIM_ENTER(ctx, (const void*)func, userdata, frmt ? (int64_t)frmt->preamble_ : -1, frmt ? (int64_t)frmt->indentation_ : -1,
              frmt ? (int64_t)frmt->prefix_ : -1, frmt ? (int64_t)frmt->message_ : -1);
    if (sim_entry_.scripted()) {
        sim_entry_.apply();
        return;
    }
    if (!ctx) return;
    {
        std::lock_guard<std::mutex> lock(ctx->m);
        ctx->log = func;
        ctx->log_userdata = userdata;
        if (frmt) ctx->log_frmt = *frmt;  // copied: the caller's record is on its stack
    }
    if (frmt) {
        last_frmt[0] = frmt->preamble_, last_frmt[1] = frmt->indentation_, last_frmt[2] = frmt->prefix_, last_frmt[3] = frmt->message_;
    }
}

KELO_API int kelo_dev_open(kelo_ctx_t* ctx, const char* locator) {
    SIM_ENTER(ctx, locator);
    SIM_SCRIPTED();
    SIM_NEED(ctx);
    if (!locator) return sim::fail(ctx, -5, "locator is null");
    std::string conn = locator;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        for (auto& d : devices()) known = known || d.connection == conn;
    }
    if (!known) return sim::fail(ctx, -3, "no attached device has the connection string '" + conn + "'");
    std::string already;
    {
        std::lock_guard<std::mutex> lock(ctx->m);
        if (ctx->opened.empty())
            ctx->opened = conn;
        else
            already = ctx->opened;
    }
    if (!already.empty()) return sim::fail(ctx, -2, "a device is already open: '" + already + "'");
    ctx->log_line(Info, "  device " + conn + " opened\n");
    return 0;
}

KELO_API int kelo_dev_close(kelo_ctx_t* ctx) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED();
    SIM_NEED(ctx);
    std::string conn;
    {
        std::lock_guard<std::mutex> lock(ctx->m);
        conn = std::exchange(ctx->opened, std::string());
    }
    if (conn.empty()) return sim::fail(ctx, -2, "no device is open");
    ctx->log_line(Info, "device " + conn + " closed");
    return 0;
}

KELO_API int kelo_dev_is_opened(kelo_ctx_t* ctx, int* opened) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED(opened);
    SIM_NEED(ctx);
    if (!opened) return sim::fail(ctx, -5, "opened is null");
    std::lock_guard<std::mutex> lock(ctx->m);
    *opened = ctx->opened.empty() ? 0 : 1;
    return 0;
}

KELO_API int kelo_dev_enumerate(kelo_ctx_t* ctx, kelo_enum_func func, void* userdata, int* count) {
    SIM_ENTER(ctx, (const void*)func, userdata);
    SIM_SCRIPTED(count);
    SIM_NEED(ctx);
    if (!func) return sim::fail(ctx, -5, "callback is null");
    std::vector<DeviceInfo> list;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        list = devices();
    }
    sim::run_callback(enum_native.load(), [&] {
        for (auto& d : list) {
            kelo_enum e;
            e.info = d;
            func(&e, userdata);
        }
    });
    if (count) *count = (int)list.size();
    return 0;
}

// Getters of one field of a device, in pairs: kelo_enum_<name> reads what
// enumeration reported, kelo_dev_prop_<name> the opened device.
#define SIM_DEVICE_GETTER(fn, H, T, field, what)              \
    KELO_API int fn(H* h, T* out) {                            \
        SIM_ENTER(h);                                          \
        SIM_SCRIPTED(out);                                     \
        return device_field<&DeviceInfo::field>(h, out, what); \
    }
#define SIM_DEVICE_GETTERS(name, T, field, what)                      \
    SIM_DEVICE_GETTER(kelo_enum_##name, kelo_enum_t, T, field, what) \
    SIM_DEVICE_GETTER(kelo_dev_prop_##name, kelo_ctx_t, T, field, what)
SIM_DEVICE_GETTERS(get_connection_string, const char*, connection, "connection")
SIM_DEVICE_GETTERS(get_product, const char*, product, "product")
SIM_DEVICE_GETTERS(get_manufacturer, const char*, manufacturer, "manufacturer")
SIM_DEVICE_GETTERS(get_serial_number, const char*, serial, "serial")
SIM_DEVICE_GETTERS(usb_get_instance_path, const char*, path, "path")
SIM_DEVICE_GETTERS(usb_is_high_speed, int, high, "flag")
SIM_DEVICE_GETTERS(usb_is_super_speed, int, super, "flag")

KELO_API int kelo_enum_usb_get_vid_pid(kelo_enum_t* e, unsigned short* vid, unsigned short* pid) {
    SIM_ENTER(e);
    SIM_SCRIPTED(vid, pid);
    SIM_NEED(e);
    if (!vid || !pid) return sim::fail(e, -5, "vid or pid is null");
    *vid = e->info.vid, *pid = e->info.pid;
    return 0;
}

SIM_LAST_ERROR(kelo_enum_get_last_error, kelo_enum_t)

KELO_API int kelo_dev_prop_usb_get_vid_pid(kelo_ctx_t* ctx, unsigned short* vid, unsigned short* pid) {
    SIM_ENTER(ctx);
    SIM_SCRIPTED(vid, pid);
    SIM_NEED(ctx);
    auto d = opened_device(ctx);
    if (!d) return sim::fail(ctx, -2, "no device is open");
    if (!vid || !pid) return sim::fail(ctx, -5, "vid or pid is null");
    *vid = d->vid, *pid = d->pid;
    return 0;
}

// ------------------------------------------------------------ control API

KELOSIM_API void kelosim_devices_clear(void) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices().clear();
}

KELOSIM_API void kelosim_device_add(const char* connection, const char* product, const char* manufacturer, const char* serial,
                                    unsigned vid, unsigned pid, const char* instance_path, int high_speed, int super_speed) {
    auto s = [](const char* p) { return std::string(p ? p : ""); };
    std::lock_guard<std::mutex> lock(devices_mutex);
    devices().push_back({s(connection), s(product), s(manufacturer), s(serial), s(instance_path), (unsigned short)vid,
                         (unsigned short)pid, high_speed, super_speed});
}

KELOSIM_API void kelosim_log_format(int out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = last_frmt[i];
}

KELOSIM_API int kelosim_live_contexts(void) { return (int)sim::live_contexts().size(); }

KELOSIM_API void kelosim_enum_native(int native) { enum_native.store(native != 0); }

KELOSIM_API void kelosim_fire_log(const char* text, size_t len, int is_null, int severity, int native) {
    std::string line = text ? std::string(text, len) : std::string();
    sim::run_callback(native != 0, [&] { fire_log_all(line, is_null != 0, (Severity)severity); });
}

KELOSIM_API void kelosim_log_storm(int on) {
    if (!on) {
        storm.store(false);
        return;
    }
    if (storm.exchange(true)) return;
    // Detached: it must never hold up the exit of the process.
    std::thread([] {
        while (storm.load()) {
            fire_log_all("storm", false, Debug);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }).detach();
}

}  // extern "C"
