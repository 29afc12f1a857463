// Contexts, last errors, versions, log forwarding, the attached devices,
// opening and closing, enumeration and the opened device's properties; the
// list of live contexts and the log lines tests fire at them.
#include "parts.hpp"

#include "device_control.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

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
std::mutex kept_mutex;  // the parts' kept settings and the state folder
std::vector<kelo_ctx_t*>& contexts() {
    static auto* v = new std::vector<kelo_ctx_t*>();
    return *v;
}

void power_cycle();

void reset() {
    enum_native.store(false);
    storm.store(false);
    power_cycle();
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
    new (&kept_mutex) std::mutex();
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

// ------------------------------------------------------ kept settings

std::vector<sim::Kept>& kept_parts() {
    static auto* v = new std::vector<sim::Kept>();
    return *v;
}
std::string& state_dir_override() {
    static auto* s = new std::string();
    return *s;
}

// Where this user's simulated devices keep their settings: the control's
// folder, $KELOSIM_STATE_DIR, $XDG_RUNTIME_DIR/kelosim, or a folder of the
// user's own in the temporary folder. Empty when none is safe to use.
std::string state_dir() {
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        if (!state_dir_override().empty()) return state_dir_override();
    }
    if (const char* d = std::getenv("KELOSIM_STATE_DIR"); d && *d) return d;
    std::string dir;
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
        dir = std::string(x) + "/kelosim";
    else
        dir = std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kelosim-" +
              std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    struct stat st;
    // another user's folder, or a link planted in its place, is not used
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 022)) return "";
    return dir;
}

// The file of a device: its connection string with anything but letters,
// digits, '-' and '.' replaced.
std::string state_file(const std::string& dir, const std::string& conn) {
    std::string name;
    for (char c : conn) name += std::isalnum((unsigned char)c) || c == '-' || c == '.' ? c : '_';
    return dir + "/" + name + ".settings";
}

constexpr size_t kMaxStateBytes = 64 << 20;

std::string read_state(const std::string& conn) {
    std::string dir = state_dir();
    if (dir.empty()) return "";
    int fd = open(state_file(dir, conn).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[1 << 16];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxStateBytes) text.append(buf, (size_t)n);
    close(fd);
    return text;
}

// Replaces the device's file at once: a reader sees the old or the new.
void write_state(const std::string& conn, const std::string& text) {
    std::string dir = state_dir();
    if (dir.empty()) return;
    std::string file = state_file(dir, conn), tmp = file + "." + std::to_string(getpid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? (size_t)n : 0;
    }
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) unlink(tmp.c_str());
}

std::string save_kept(kelo_ctx_t* ctx) {
    std::vector<sim::Kept> parts;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        parts = kept_parts();
    }
    std::string text = "kelosim settings 1\n";
    for (auto& k : parts) text += k.save(ctx);
    return text;
}

void load_kept(kelo_ctx_t* ctx, const std::string& text) {
    std::vector<sim::Kept> parts;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        parts = kept_parts();
    }
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t space = line.find(' ');
        std::string part = line.substr(0, space);
        for (auto& k : parts)
            if (part == k.part && space != std::string::npos) k.load(ctx, line.substr(space + 1));
    }
}

// At open: the device's kept settings; at close: written back if changed.
void open_kept(kelo_ctx_t* ctx, const std::string& conn) {
    std::string text = read_state(conn);
    if (text.rfind("kelosim settings 1\n", 0) == 0) load_kept(ctx, text);
    ctx->kept = save_kept(ctx);
}
void close_kept(kelo_ctx_t* ctx, const std::string& conn) {
    std::string now = save_kept(ctx);
    if (now != ctx->kept) write_state(conn, now);
}

// Power-cycles every simulated device of this user: their kept settings go.
void power_cycle() {
    std::string dir = state_dir();
    if (dir.empty()) return;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(devices_mutex);
        for (auto& d : devices()) names.push_back(d.connection);
    }
    names.push_back(default_device().connection);
    for (auto& n : names) unlink(state_file(dir, n).c_str());
}

}  // namespace

int sim::keep(Kept k) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept_parts().push_back(k);
    return (int)kept_parts().size();
}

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
    {
        std::string conn;
        {
            std::lock_guard<std::mutex> lock(ctx->m);
            conn = ctx->opened;
        }
        if (!conn.empty()) close_kept(ctx, conn);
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
    open_kept(ctx, conn);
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
    close_kept(ctx, conn);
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

KELOSIM_API void kelosim_power_cycle(void) { power_cycle(); }

KELOSIM_API void kelosim_state_dir(const char* dir) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    state_dir_override() = dir ? dir : "";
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
