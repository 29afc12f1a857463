// Scripting, call recording, blocking and the part registry of the
// simulated device library. Nothing here knows a part.
#include <cctype>
#include "sim.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <pthread.h>

namespace sim {

// Read without the lock at the start of every Entry. While it is false, no log line is built, so
// an unrecorded call pays nothing for recording.
std::atomic<bool> recording{false};
// Entry reads this without the lock and skips all locking when it is 0. Only rearm_count writes
// it, under s.m, so it changes only together with scripts and blocks.
std::atomic<int> armed{0};

namespace {

struct State {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::deque<Script>> scripts;
    std::map<std::string, int> blocks;   // pending blocks per function
    std::map<std::string, int> waiting;  // calls waiting in a block
    // Releases granted per function and not yet taken by a waiting call. A release given before
    // any call blocks is kept, so the next call that blocks passes at once.
    std::map<std::string, int> released;
    std::string log;
    // Texts of used-up scripts: the binding may still be reading them.
    std::vector<std::shared_ptr<std::string>> spent;
    // The script being assembled between kelosim_script_begin and kelosim_script_commit, for the
    // function named in building_func.
    Script building;
    std::string building_func;
};

State& state() {
    static State* s = new State();  // never destroyed: threads may outlive exit
    return *s;
}

// A child of fork() has only the thread that forked: the harness's lock,
// held then by another thread's call, starts free in the child.
[[maybe_unused]] const int harness_fork = pthread_atfork(nullptr, nullptr, [] {
    State& s = state();
    // Placement new builds a fresh, unlocked mutex over the old storage without running the old
    // one's destructor, which could be locked.
    new (&s.m) std::mutex();
    new (&s.cv) std::condition_variable();
});

std::vector<Part>& parts() {
    static auto* p = new std::vector<Part>();
    return *p;
}

// Looks up the Python runtime's GIL check among the symbols already loaded. The log field is
// therefore 1 or 0, or -1 when no interpreter is present.
int gil_held() {
    using Check = int (*)();
    static Check check = (Check)dlsym(RTLD_DEFAULT, "PyGILState_Check");
    return check ? check() : -1;
}

// Two lowercase digits per byte, high nibble first: byte 0x0a gives "0a", so a 3-byte text gives 6
// characters.
std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Counts one per function with pending blocks plus one per queued script. For example, two scripts
// for one function and a block on another give 3. Must run under s.m after any change to scripts
// or blocks.
void rearm_count(State& s) {
    size_t n = s.blocks.size();
    for (auto& [k, q] : s.scripts) n += q.size();
    armed.store((int)n);
}

}  // namespace

// Texts are logged as hex so tabs and newlines in them cannot split the tab-separated log line. A
// null pointer logs as s:null, apart from any text.
std::string fmt_arg(const char* s) { return s ? "s:" + hex((const unsigned char*)s, std::strlen(s)) : "s:null"; }
std::string fmt_arg(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "p:%llx", (unsigned long long)(uintptr_t)p);
    return buf;
}
std::string fmt_arg(double d) {
    char buf[40];
    // %.17g prints enough digits for any double to read back unchanged.
    std::snprintf(buf, sizeof buf, "f:%.17g", d);
    return buf;
}
std::string fmt_arg(int64_t i) { return "i:" + std::to_string(i); }
std::string fmt_arg(uint64_t u) { return "u:" + std::to_string(u); }

void Handle::set_error(const char* text, bool null) {
    std::lock_guard<std::mutex> lock(err_mutex);
    err_null = null;
    err = text ? text : "";
}

void Handle::get_error(const char** out) {
    if (!out) return;
    // The thread-local copy keeps the returned pointer valid after the lock is dropped, even if
    // another thread sets a new error, until this thread calls again.
    thread_local std::string copy;
    std::lock_guard<std::mutex> lock(err_mutex);
    if (err_null) {
        *out = nullptr;
        return;
    }
    copy = err;
    *out = copy.c_str();
}

namespace {
// Edits (insert, delete, replace) from a to b, case-blind.
size_t distance(const std::string& a, const std::string& b) {
    // Single-row edit distance. row[j] holds the cost from a's first i letters to b's first j, and
    // diag carries the previous row's row[j-1]. Example: "gian" to "gain" costs 2.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            bool same = std::tolower((unsigned char)a[i - 1]) == std::tolower((unsigned char)b[j - 1]);
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}
}  // namespace

std::string unknown(const std::string& what, const std::string& name, const std::vector<std::string>& known) {
    std::string text = "unknown " + what + " '" + name + "'";
    const std::string* best = nullptr;
    size_t best_d = 0;
    for (auto& k : known) {
        size_t d = distance(name, k);
        // On equal distances the name earlier in known wins.
        if (!best || d < best_d) best = &k, best_d = d;
    }
    // near: at most a third of the name's letters differ
    if (best && !name.empty() && best_d * 3 <= std::max(name.size(), best->size())) text += "; did you mean '" + *best + "'?";
    std::string list;
    // Names appear in the order given, joined by ", ".
    for (auto& k : known) list += (list.empty() ? "" : ", ") + k;
    return text + " (known: " + list + ")";
}

// Returns status unchanged, so a part can write return fail(h, status, text) in one line.
int fail(Handle* h, int status, const std::string& text) {
    if (h) h->set_error(text.c_str());
    return status;
}

Entry::Entry(const char* name, Handle* handle, std::vector<std::string> args) : handle_(handle) {
    // One line per call: name, GIL state, hashed thread id, then each formatted argument, all
    // tab-separated. It is appended under s.m so lines from different threads never interleave.
    if (recording.load(std::memory_order_relaxed)) {
        std::string line = name;
        line += '\t' + std::to_string(gil_held());
        line += '\t' + std::to_string((unsigned long long)std::hash<std::thread::id>()(std::this_thread::get_id()));
        for (auto& a : args) line += '\t' + a;
        line += '\n';
        State& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        s.log += line;
    }
    if (armed.load(std::memory_order_relaxed) == 0) return;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    auto b = s.blocks.find(name);
    // Each call that meets a block uses up one pending count, then sleeps until a release for its
    // name exists. notify_all wakes kelosim_wait_blocked, which watches waiting.
    if (b != s.blocks.end()) {
        if (--b->second == 0) s.blocks.erase(b);
        rearm_count(s);
        s.waiting[name]++;
        s.cv.notify_all();
        // The wait drops s.m, so other calls and the control functions keep running while this
        // call is held.
        s.cv.wait(lock, [&] { return s.released[name] > 0; });
        s.released[name]--;
        s.waiting[name]--;
    }
    auto it = s.scripts.find(name);
    if (it == s.scripts.end() || it->second.empty()) return;
    Script& front = it->second.front();
    // The script is copied into script_ so apply and finish read it without the lock. With times
    // 0, the count is never decremented and the script answers every call; with times 3, the third
    // call pops it.
    script_ = front;
    if (front.times > 0 && --front.times == 0) {
        for (auto& slot : front.outs)
            if (slot.s) s.spent.push_back(slot.s);
        it->second.pop_front();
        if (it->second.empty()) s.scripts.erase(it);
        rearm_count(s);
    }
}

void Entry::finish() {
    // Runs from apply after the out-parameters are written; the handle's error is set only if the
    // script asked for one.
    if (script_->set_error && handle_) handle_->set_error(script_->error.c_str(), script_->error_null);
}

void run_callback(bool native, const std::function<void()>& fn) {
    if (!native) {
        fn();
        return;
    }
    // A native callback runs on a fresh thread, joined before returning, so the caller sees it
    // finish.
    std::thread t(fn);
    t.join();
}

int add_part(Part p) {
    parts().push_back(p);
    // Returns the new part's index; parts are never removed.
    return (int)parts().size() - 1;
}

void parts_context_gone(kelo_ctx_t* ctx) {
    for (auto& p : parts())
        if (p.context_gone) p.context_gone(ctx);
}

void reset_parts() {
    for (auto& p : parts())
        if (p.reset) p.reset();
}

}  // namespace sim

// ------------------------------------------------------------ control API

using sim::state;

namespace {
void push_slot(sim::Slot slot) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.building.outs.push_back(std::move(slot));
}
// kind tells write_slot which field to read; the member pointer picks the field to fill.
template <class M, class V>
void push_slot(sim::Slot::Kind kind, M sim::Slot::*field, V value) {
    sim::Slot s;
    s.kind = kind;
    s.*field = value;
    push_slot(std::move(s));
}
}  // namespace

extern "C" {

KELOSIM_API void kelosim_reset(void) {
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.m);
        s.scripts.clear();
        s.blocks.clear();
        // Each waiting call gets one release so every blocked call wakes. With blocks cleared, no
        // new call blocks.
        for (auto& [k, n] : s.waiting) s.released[k] += n;  // let blocked calls go
        s.log.clear();
        s.spent.clear();
        s.building = sim::Script();
        sim::rearm_count(s);
        s.cv.notify_all();
    }
    sim::reset_parts();
}

KELOSIM_API void kelosim_script_begin(const char* func, int status, int times) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.building = sim::Script();
    s.building.status = status;
    s.building.times = times;
    s.building_func = func ? func : "";
}

KELOSIM_API void kelosim_script_error(const char* text, size_t len, int is_null) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.building.set_error = true;
    s.building.error_null = is_null != 0;
    s.building.error = text ? std::string(text, len) : std::string();
}

// A Keep slot leaves its out-parameter untouched. Slots match out-parameters by position.
KELOSIM_API void kelosim_script_out_keep(void) { push_slot({}); }
KELOSIM_API void kelosim_script_out_int(int64_t value) { push_slot(sim::Slot::Int, &sim::Slot::i, value); }
KELOSIM_API void kelosim_script_out_uint(uint64_t value) { push_slot(sim::Slot::Uint, &sim::Slot::u, value); }
KELOSIM_API void kelosim_script_out_real(double value) { push_slot(sim::Slot::Real, &sim::Slot::d, value); }
KELOSIM_API void kelosim_script_out_text(const char* text, size_t len) {
    push_slot(sim::Slot::Text, &sim::Slot::s, std::make_shared<std::string>(text ? std::string(text, len) : std::string()));
}
KELOSIM_API void kelosim_script_out_null(void) { push_slot(sim::Slot::Null, &sim::Slot::p, uintptr_t{0}); }
KELOSIM_API void kelosim_script_out_ptr(uintptr_t value) { push_slot(sim::Slot::Ptr, &sim::Slot::p, value); }

KELOSIM_API void kelosim_script_commit(void) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Scripts of one function queue in commit order, and each call takes the front one.
    s.scripts[s.building_func].push_back(std::move(s.building));
    s.building = sim::Script();
    sim::rearm_count(s);
}

KELOSIM_API void kelosim_unscript(const char* func) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.scripts.erase(func ? func : "");
    sim::rearm_count(s);
}

KELOSIM_API void kelosim_record(int on) { sim::recording.store(on != 0); }

KELOSIM_API size_t kelosim_calls(char* buf, size_t cap) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Copies at most cap bytes with no terminator. The full length is returned so the caller can
    // retry with a larger buffer.
    if (buf && cap) std::memcpy(buf, s.log.data(), std::min(cap, s.log.size()));
    return s.log.size();
}

KELOSIM_API void kelosim_clear_calls(void) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.log.clear();
}

KELOSIM_API void kelosim_block(const char* func) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    // Blocks add up: two calls here hold the next two calls of func.
    s.blocks[func ? func : ""]++;
    sim::rearm_count(s);
}

KELOSIM_API int kelosim_wait_blocked(const char* func, int timeout_ms) {
    auto& s = state();
    std::unique_lock<std::mutex> lock(s.m);
    std::string name = func ? func : "";
    // Returns 1 once at least one call of func sits in a block, or 0 if the timeout passes first.
    return s.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.waiting[name] > 0; }) ? 1 : 0;
}

KELOSIM_API void kelosim_release(const char* func) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.m);
    s.released[func ? func : ""]++;
    s.cv.notify_all();
}

}  // extern "C"
