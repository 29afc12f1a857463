// Waiting for the end of an acquisition so that Python can interrupt it and
// bound it. The library's end call may block for as long as the acquisition
// runs (an external trigger that never comes: for ever), while a Python
// signal handler only runs when the main thread returns to the interpreter.
// So that call is made on a thread of its own, which never touches Python,
// and the Python thread waits for it in slices.
#pragma once
#include "core.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace kelo::endwait {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// How often a waiting main thread looks at its signals.
constexpr std::chrono::milliseconds kSlice{20};
// How long an interrupted end, or an object going away, waits for the
// aborted acquisition's end call to return before leaving it behind.
constexpr Seconds kAfterAbort{0.25}, kDrain{1.0};

// One end call of the library, shared by its thread and its waiters.
struct Wait {
    kelo_ctx_t* h;
    std::string channel;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;

    Wait(kelo_ctx_t* handle, const char* id) : h(handle), channel(id) {}

    // Waits without the interpreter lock until the call returned or `until`.
    bool wait_until(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(m);
        if (until == Clock::time_point::max())
            cv.wait(lock, [&] { return done; });
        else
            cv.wait_until(lock, until, [&] { return done; });
        return done;
    }
    bool is_done() {
        std::lock_guard<std::mutex> lock(m);
        return done;
    }
};

// An end call in progress or finished and not yet reported. Touched only
// with the interpreter lock held.
struct Pending {
    std::shared_ptr<Wait> wait;
    PyObject* context;  // strong: the library context outlives the call
    const void* owner;  // the acquisition object that made the call
    bool stale = false; // a later acquisition was begun on the channel
};

inline std::vector<Pending>* pending = new std::vector<Pending>();  // never freed: workers may outlive exit
inline unsigned long main_thread = 0;

inline bool on_main_thread() { return PyThread_get_thread_ident() == main_thread; }

inline Pending* find(kelo_ctx_t* h, const char* channel) {
    for (auto& p : *pending)
        if (!p.stale && p.wait->h == h && p.wait->channel == channel) return &p;
    return nullptr;
}

// Forgets the record of `w`, if still there, and releases its context.
inline void forget(const Wait* w) {
    for (auto it = pending->begin(); it != pending->end(); ++it)
        if (it->wait.get() == w) {
            PyObject* context = it->context;
            pending->erase(it);
            Py_DECREF(context);
            return;
        }
}

// Before a begin: a finished call that nobody waited for belongs to an
// earlier acquisition, and so do the stale calls that have returned since.
// True if the channel's earlier acquisition is thereby known to have ended.
inline bool forget_finished(kelo_ctx_t* h, const char* channel) {
    bool ended = false;
    for (size_t i = pending->size(); i-- > 0;) {
        Pending& p = (*pending)[i];
        bool same = p.wait->h == h && p.wait->channel == channel;
        if ((p.stale || same) && p.wait->is_done()) {
            ended = ended || (same && p.wait->status >= 0);
            forget(p.wait.get());
        }
    }
    return ended;
}

// After a begin: a call still returning from the earlier acquisition is not
// what a later end waits for.
inline void begun(kelo_ctx_t* h, const char* channel) {
    if (Pending* p = find(h, channel)) p->stale = true;
}

// Starts the library's end call on a thread of its own.
inline std::shared_ptr<Wait> start(PyObject* context, const void* owner, kelo_ctx_t* h, const char* channel) {
    std::shared_ptr<Wait> w;
    try {
        w = std::make_shared<Wait>(h, channel);
        pending->push_back({w, Ref::borrow(context).release(), owner});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    try {
        std::thread([w] {
            int status = kelo_acq_end(w->h, w->channel.c_str());
            {
                std::lock_guard<std::mutex> lock(w->m);
                w->status = status;
                w->done = true;
            }
            w->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        forget(w.get());
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        return nullptr;
    }
    return w;
}

enum Outcome { Done, Interrupted, TimedOut };

// Waits with the lock released; `timeout` below 0 waits without bound. On the
// main thread the signal handlers run every slice; one that raises ends it.
inline Outcome wait(Wait& w, double timeout, bool signals) {
    auto deadline = timeout < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(timeout));
    for (;;) {
        bool done;
        Py_BEGIN_ALLOW_THREADS
        done = w.wait_until(signals ? std::min(deadline, Clock::now() + kSlice) : deadline);
        Py_END_ALLOW_THREADS
        if (done) return Done;
        if (signals && PyErr_CheckSignals() < 0) return Interrupted;
        if (Clock::now() >= deadline) return TimedOut;
    }
}

// Aborts the acquisition of `w` and gives its end call `bound` to return.
inline bool abort_and_wait(Wait& w, Seconds bound) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    kelo_acq_abort(w.h, w.channel.c_str());
    done = w.wait_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(bound));
    Py_END_ALLOW_THREADS
    return done;
}

// The owner goes: its calls still pending are aborted and given a moment
// to return. A call that does not return keeps its context for good, so the
// library context is never deleted under it.
inline void drain(const void* owner) {
    std::vector<Pending> mine;
    for (auto it = pending->begin(); it != pending->end();) {
        if (it->owner == owner) {
            mine.push_back(std::move(*it));
            it = pending->erase(it);
        } else {
            ++it;
        }
    }
    for (auto& p : mine)
        if (p.wait->is_done() || abort_and_wait(*p.wait, kDrain)) Py_DECREF(p.context);
}

// A forked child has none of the threads: it starts with no pending call.
inline void after_fork_in_child() {
    pending = new std::vector<Pending>();  // the parent's records are left as they are
    main_thread = PyThread_get_thread_ident();
}

// At import: which thread is the main one, and the fork handler.
inline bool init() {
    Ref threading(PyImport_ImportModule("threading"));
    Ref thread(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    Ref ident(thread ? PyObject_GetAttrString(thread.get(), "ident") : nullptr);
    if (!ident) return false;
    main_thread = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return false;
    if (int err = pthread_atfork(nullptr, nullptr, after_fork_in_child)) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    return true;
}

}  // namespace kelo::endwait
