// kelosdk.acquisition: channels, acquisition control and data delivery.
#include "endwait.hpp"
#include "layouts.hpp"
#include "taps.hpp"

#include <numpy/arrayobject.h>

#include <memory>
#include <shared_mutex>
#include <string_view>

namespace {
using namespace kelo;

PyTypeObject* chip_type;

// ------------------------------------------------------------- constants

// Element types of the arrays handed to callables, built once at import.
enum Type { U8, U16, U32, U64, ToaTot, ItotEvent, Binned, BinDescr, TypeCount };
const uint64_t item_size[TypeCount] = {1, 2, 4, 8, sizeof(toa_tot_struct), sizeof(itot_event_struct), sizeof(binned_dd_toa_tot_struct),
                                       sizeof(binning_metadata_struct)};
PyArray_Descr* types[TypeCount];
using SetDataCallback = KELO_SIG("_Acquisition__setDataCallback", "channelId", "func", "raw=False");
PyObject *s_np, *s_empty, *s_shutterStart, *s_tdcs, *s_register, *zero, *raw_kwnames;
PyObject* no_callable;  // registered in place of a callable: the channel's taps alone see the data

// ------------------------------------------------------------------ taps

// The native taps of one channel of one __Acquisition. Lists are never
// freed: a record the library may still deliver to points to its list.
struct TapList {
    const void* owner;
    std::string key;
    std::shared_mutex m;  // deliveries share it; a removal takes it alone
    std::atomic<int> count{0};
    struct Entry {
        uint64_t id;
        TapFn fn;
        void* user;
    };
    std::vector<Entry> entries;
};

std::mutex tap_registry_lock;
std::vector<std::unique_ptr<TapList>> tap_lists;
uint64_t tap_next_id = 1;

TapList* tap_list(const void* owner, const std::string& key) {
    std::lock_guard lock(tap_registry_lock);
    for (auto& l : tap_lists)
        if (l->owner == owner && l->key == key) return l.get();
    auto l = std::make_unique<TapList>();
    l->owner = owner;
    l->key = key;
    tap_lists.push_back(std::move(l));
    return tap_lists.back().get();
}

void run_taps(void* userdata, const TapDelivery& d) {
    auto* list = static_cast<TapList*>(static_cast<PyRef*>(userdata)->taps);
    if (!list || list->count.load(std::memory_order_acquire) == 0) return;
    std::shared_lock lock(list->m);
    for (auto& e : list->entries) e.fn(&d, e.user);
}

uint64_t tap_add(PyObject* acq, const char* channel, TapFn fn, void* user) {
    TapList* list;
    try {
        list = tap_list(acq, channel);
        std::unique_lock lock(list->m);
        std::lock_guard reg(tap_registry_lock);
        uint64_t id = tap_next_id++;
        list->entries.push_back({id, fn, user});
        list->count.fetch_add(1, std::memory_order_release);
        return id;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return 0;
    }
}

void tap_remove(uint64_t id) {
    std::vector<TapList*> lists;
    {
        std::lock_guard reg(tap_registry_lock);
        for (auto& l : tap_lists) lists.push_back(l.get());
    }
    // a delivery inside a tap holds its list's lock: wait for it without the interpreter lock
    Py_BEGIN_ALLOW_THREADS
    for (TapList* l : lists) {
        std::unique_lock lock(l->m);
        auto n = std::erase_if(l->entries, [&](const TapList::Entry& e) { return e.id == id; });
        if (n) l->count.fetch_sub((int)n, std::memory_order_release);
    }
    Py_END_ALLOW_THREADS
}

// Whether the channel has a registration the library delivers to.
int tap_registered(PyObject* acq, const char* channel) {
    Channels* c = ((AcquisitionObject*)acq)->channels;
    Channel* ch = c ? c->find(channel) : nullptr;
    return ch && ch->current;
}

TapApi tap_api = {kTapApiVersion, tap_add, tap_remove, tap_registered};

bool make_constants() {
    const int numbers[] = {NPY_UINT8, NPY_UINT16, NPY_UINT32, NPY_UINT64};
    for (int t = U8; t <= U64; ++t) types[t] = PyArray_DescrFromType(numbers[t - U8]);
    // Packed records: list-of-fields dtypes have no padding.
    Ref records[] = {
        Ref(Py_BuildValue("[(ss)(ss)(ss)]", "address", "u4", "tot", "u4", "toa", "u8")),
        Ref(Py_BuildValue("[(ss)(ss)(ss)]", "address", "u4", "itot", "u4", "event", "u8")),
        Ref(Py_BuildValue("[(ss)(ss)(ss)]", "address", "u4", "count", "u4", "itot", "u4")),
        Ref(Py_BuildValue("[(ss)(ss)]", "offset", "u4", "packet_count", "u4")),
    };
    for (int t = ToaTot; t < TypeCount; ++t)
        if (!records[t - ToaTot] || !PyArray_DescrConverter(records[t - ToaTot].get(), &types[t])) return false;
    s_np = PyUnicode_InternFromString("np");
    s_empty = PyUnicode_InternFromString("empty");
    s_shutterStart = PyUnicode_InternFromString("shutterStart");
    s_tdcs = PyUnicode_InternFromString("tdcs");
    s_register = PyUnicode_InternFromString(SetDataCallback::name);
    zero = PyLong_FromLong(0);
    raw_kwnames = Py_BuildValue("(s)", "raw");
    no_callable = PyObject_CallNoArgs((PyObject*)&PyBaseObject_Type);
    if (!no_callable || PyModule_AddObjectRef(g.module, "_NO_CALLABLE", no_callable) < 0) return false;
    Ref capsule(PyCapsule_New(&tap_api, kTapCapsule, nullptr));
    if (!capsule || PyModule_AddObjectRef(g.module, "_taps", capsule.get()) < 0) return false;
    return s_np && s_empty && s_shutterStart && s_tdcs && s_register && zero && raw_kwnames;
}

// --------------------------------------------------------------- arrays

// Library memory to hand over: `n` elements of type `t` at `p`.
struct Arr {
    Type t;
    uint64_t n = 0;
    const void* p = nullptr;
};

// Delivery metadata of the data-driven modes.
struct Meta {
    uint64_t shutter = 0;
    Arr tdc[3] = {{U64}, {U64}, {U64}};
};

// `np` as the module global it is, looked up when it is needed.
PyObject* numpy_module() {
    PyObject* np = PyDict_GetItemWithError(PyModule_GetDict(g.module), s_np);
    if (!np && !PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'np' is not defined");
    return Ref::borrow(np).release();
}

// A view of the library's buffer: no copy, no ownership, writable; already
// the plain ndarray that np.asarray would hand back. Nothing to show (no
// elements or no buffer) gives np.empty(0), whatever the element type.
PyObject* make(const Arr& a) {
    if (!a.n || !a.p) {
        Ref np(numpy_module());
        return np ? PyObject_CallMethodOneArg(np.get(), s_empty, zero) : nullptr;
    }
    if (a.n > (uint64_t)NPY_MAX_INTP / item_size[a.t]) {
        PyErr_Format(PyExc_OverflowError, "a delivery of %llu elements is too large", (unsigned long long)a.n);
        return nullptr;
    }
    npy_intp dim = (npy_intp)a.n;
    Py_INCREF(types[a.t]);  // stolen by the array
    return PyArray_NewFromDescr(&PyArray_Type, types[a.t], 1, &dim, nullptr, const_cast<void*>(a.p), NPY_ARRAY_CARRAY, nullptr);
}

PyObject* make(const Meta& m) {
    Ref dict(PyDict_New()), start(PyLong_FromUnsignedLongLong(m.shutter)), tdcs(PyList_New(0));
    if (!dict || !start || !tdcs || PyDict_SetItem(dict.get(), s_shutterStart, start.get()) < 0 ||
        PyDict_SetItem(dict.get(), s_tdcs, tdcs.get()) < 0)
        return nullptr;
    for (const Arr& t : m.tdc) {
        Ref a(make(t));
        if (!a || PyList_Append(tdcs.get(), a.get()) < 0) return nullptr;
    }
    return dict.release();
}

// -------------------------------------------------------------- handlers

// One delivery: getters without the lock, then the callable with it. Every
// exception that ends the delivery is reported under the handler's name and
// cleared, so no Python thread ever sees it.
class Delivery {
    kelo_acq_t* acq_;
    const char* where_;

    // Pointer getters declare their out-parameter typed, or untyped as the
    // address of a pointer.
    int pointer(int (*fn)(kelo_acq_t*, void*), const void** out) { return fn(acq_, out); }
    template <class T>
    int pointer(int (*fn)(kelo_acq_t*, const T**), const void** out) {
        const T* p = nullptr;
        int status = fn(acq_, &p);
        *out = p;
        return status;
    }

public:
    Delivery(kelo_acq_t* acq, const char* where) : acq_(acq), where_(where) {}

    // A getter's status; any failure drops the delivery.
    bool ok(int status) {
        if (status >= 0) return true;
        CallbackLock lock;
        if (lock.ok()) {
            const char* msg = "";
            kelo_acq_get_last_error(acq_, &msg);
            fail(status, msg);
            unraisable(where_);
        }
        return false;
    }

    template <class Data>
    bool ptr(Arr& a, Data data) {
        return ok(pointer(data, &a.p));
    }

    template <class Count, class Data>
    bool get(Arr& a, Count count, Data data) {
        return ok(count(acq_, &a.n)) && ptr(a, data);
    }

    bool get(Meta& m) {
        if (!ok(kelo_acq_meta_get_shutter_rising_time_ticks(acq_, &m.shutter))) return false;
        for (int i = 0; i < 3; ++i) {
            const uint64_t* p = nullptr;
            if (!ok(kelo_acq_meta_get_tdc_toas_count(acq_, i, &m.tdc[i].n)) || !ok(kelo_acq_meta_get_tdc_toas(acq_, i, &p))) return false;
            m.tdc[i].p = p;
        }
        return true;
    }

    // The call phase: arguments built in order, then f(*arguments).
    template <class... S>
    void call(void* userdata, const S&... spec) {
        if (static_cast<PyRef*>(userdata)->native_only) return;
        CallbackLock lock;
        if (!lock.ok()) return;
        Ref fn = Ref::borrow(static_cast<PyRef*>(userdata)->obj);
        if (!fn) return;  // released: finalize() ran, or a later registration replaced it
        Ref args[sizeof...(S)];
        PyObject* argv[sizeof...(S) + 1];
        size_t i = 0;
        auto put = [&](const auto& s) {
            args[i] = Ref(make(s));
            argv[i + 1] = args[i].get();
            return (bool)args[i++];
        };
        if ((put(spec) && ...) && Ref(PyObject_Vectorcall(fn.get(), argv + 1, sizeof...(S) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)))
            return;
        unraisable(where_);
    }
};

#define KELO_WHERE(name) "kelosdk.acquisition." name

// Packet form: one array of records.
template <Name where, Type t, bool dd>
void packets_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, where.s);
    Arr data{t};
    if (!d.get(data, kelo_acq_tpx3_get_packet_count, kelo_acq_tpx3_get_packets)) return;
    Meta m;
    if (dd && !d.get(m)) return;
    run_taps(userdata, {.kind = t == ToaTot ? TapRecords : TapItot, .n = data.p ? data.n : 0, .records = data.p, .has_shutter = dd,
                        .shutter = m.shutter});
    if constexpr (dd)
        d.call(userdata, data, m);
    else
        d.call(userdata, data);
}

// Vector form: addresses and two more arrays of one length.
template <Name where, auto second, Type t2, auto third, Type t3, bool dd>
void vectors_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, where.s);
    uint64_t n = 0;
    Arr addresses{U32}, b{t2}, c{t3};
    if (!d.ok(kelo_acq_tpx3_get_vec_length(acq, &n)) || !d.ptr(addresses, kelo_acq_tpx3_get_pixel_address_vec) || !d.ptr(b, second) ||
        !d.ptr(c, third))
        return;
    addresses.n = b.n = c.n = n;
    Meta m;
    if (dd && !d.get(m)) return;
    bool present = addresses.p && b.p && c.p;
    run_taps(userdata, {.kind = t2 == U16 ? TapItotVectors : TapVectors, .n = present ? n : 0, .addresses = (const uint32_t*)addresses.p,
                        .toas = b.p, .tots = (const uint16_t*)c.p, .toa_bits = t2 == U64 ? 64 : t2 == U32 ? 32 : 16, .has_shutter = dd,
                        .shutter = m.shutter});
    if constexpr (dd)
        d.call(userdata, addresses, b, c, m);
    else
        d.call(userdata, addresses, b, c);
}

// Per-bin sums: one array of unsigned 64-bit values.
template <Name where, auto count, auto data, TapKind kind>
void sums_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, where.s);
    Arr sums{U64};
    if (!d.get(sums, count, data)) return;
    run_taps(userdata, {.kind = kind, .sums = (const uint64_t*)sums.p, .n_sums = sums.p ? sums.n : 0});
    d.call(userdata, sums);
}

void binned_packets_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, KELO_WHERE("binned_packets_cb"));
    Arr packets{Binned}, bins{BinDescr}, hits{U64}, itots{U64};
    if (d.get(packets, kelo_acq_tpx3_get_packet_count, kelo_acq_tpx3_get_packets) &&
        d.get(bins, kelo_acq_meta_get_bin_descriptor_count, kelo_acq_meta_get_bin_descriptors) &&
        d.get(hits, kelo_acq_tpx3_get_binned_hitcounters_count, kelo_acq_tpx3_get_binned_hitcounters) &&
        d.get(itots, kelo_acq_tpx3_get_binned_itots_count, kelo_acq_tpx3_get_binned_itots)) {
        run_taps(userdata, {.kind = TapBinned, .n = packets.p ? packets.n : 0, .records = packets.p, .sums = (const uint64_t*)hits.p,
                            .n_sums = hits.p ? hits.n : 0});
        d.call(userdata, packets, bins, hits, itots);
    }
}

void tpx1_medipix_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, KELO_WHERE("tpx1_medipix_cb"));
    Arr frames{U16};
    if (!d.get(frames, kelo_acq_tpx_get_frame_count, kelo_acq_tpx_get_frames)) return;
    // 65536 values a frame; a count past the range fails the size check.
    frames.n = frames.n > UINT64_MAX >> 16 ? UINT64_MAX : frames.n << 16;
    if (frames.n != UINT64_MAX)
        run_taps(userdata, {.kind = TapFrames, .n = frames.p ? frames.n : 0, .records = frames.p});
    d.call(userdata, frames);
}

void raw_data_cb(kelo_acq_t* acq, void* userdata) {
    Delivery d(acq, KELO_WHERE("raw_data_cb"));
    Arr data{U8};
    if (!d.ok(kelo_acq_raw_get_data(acq, &data.p, &data.n))) return;
    run_taps(userdata, {.kind = TapRaw, .n = data.p ? data.n : 0, .records = data.p});
    d.call(userdata, data);
}

const auto dd_toatot_data_cb = packets_cb<KELO_WHERE("dd_toatot_data_cb"), ToaTot, true>;

// The mode table: mode identifier to handler.
const struct {
    std::string_view key;
    kelo_acq_data_func handler;
} modes[] = {
    {"0:tpx3-seq-toa-tot", packets_cb<KELO_WHERE("seq_toatot_data_cb"), ToaTot, false>},
    {"0:tpx3-seq-toa-tot-vec",
     vectors_cb<KELO_WHERE("seq_toatot_vec_data_cb"), kelo_acq_tpx3_get_toa_vec, U32, kelo_acq_tpx3_get_tot_vec, U16, false>},
    {"0:tpx3-seq-itot-event", packets_cb<KELO_WHERE("seq_eventitot_data_cb"), ItotEvent, false>},
    {"0:tpx3-seq-itot-event-vec",
     vectors_cb<KELO_WHERE("seq_eventitot_vec_data_cb"), kelo_acq_tpx3_get_event_vec, U16, kelo_acq_tpx3_get_itot_vec, U16, false>},
    {"0:tpx3-dd-toa-tot-vec",
     vectors_cb<KELO_WHERE("dd_toatot_vec_data_cb"), kelo_acq_tpx3_get_toa_vec, U64, kelo_acq_tpx3_get_tot_vec, U16, true>},
    {"0:tpx3-dd-toa-tot", dd_toatot_data_cb},
    {"0:tpx-medipix", tpx1_medipix_cb},
    {"0:raw-data", raw_data_cb},
    {"0:tpx3-sorted-dd-toa-tot", dd_toatot_data_cb},
    {"0:tpx3-binned-packets", binned_packets_cb},
    {"0:tpx3-binned-count-sums",
     sums_cb<KELO_WHERE("binned_count_sums_cb"), kelo_acq_tpx3_get_binned_hitcounters_count, kelo_acq_tpx3_get_binned_hitcounters, TapSums>},
    {"0:tpx3-binned-itot-sums",
     sums_cb<KELO_WHERE("binned_itot_sums_cb"), kelo_acq_tpx3_get_binned_itots_count, kelo_acq_tpx3_get_binned_itots, TapItotSums>},
};

kelo_acq_data_func handler_for(std::string_view key) {
    for (auto& m : modes)
        if (m.key == key) return m.handler;
    return nullptr;
}

// --------------------------------------------------------------- methods

// The chip's selected mode, copied: selectMode() may change it whenever
// the interpreter lock is released.
std::string selected_mode(PyObject* chip) {
    const char* m = ((ChipObject*)chip)->mode;
    return std::string(m, strnlen(m, kModeSize));
}

// begin() on a channel whose data callable was registered for another mode
// than the selected one would hand that callable data of the wrong layout.
bool mode_matches(AcquisitionObject* acq, const std::string& key) {
    Channel* c = acq->channels->find(key);
    if (!c || !c->current || c->mode.empty() || acq->chip == Py_None) return true;
    std::string selected = selected_mode(acq->chip);
    if (selected == c->mode) return true;
    std::string msg = "the data callable of channel '" + key + "' was registered for mode " + c->mode + ", but mode " + selected +
                      " is selected: register it again";
    raise(InvalidOperation, msg.c_str());
    return false;
}

// Records that only the acquisition now over could have delivered to.
void ended(AcquisitionObject* acq, const std::string& key) {
    Channel* c = acq->channels->find(key);
    if (!c) return;
    c->active = false;
    std::vector<PyRef*> done = std::move(c->retired);
    c->retired.clear();
    acq->channels->drop_if_empty(key);
    for (PyRef* r : done) free_if_unheld(acq, r);
}

enum Control { Begin, Abort };

// begin, abort, end: a failure pauses 0.1 s (through the module's `time`)
// before the last error is fetched.
bool control_status(kelo_ctx_t* h, int status) {
    if (status < 0) {
        Ref time(global<"time">());
        if (!time || !Ref(PyObject_CallMethod(time.get(), "sleep", "d", 0.1))) return false;
    }
    return check(h, status);
}

template <class S, int (*fn)(kelo_ctx_t*, const char*), Control what>
KELO_METHOD(control) {
    PyObject* a[1];
    Text channel;
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>(a) || !channel.set(a[0], Text::Utf8) || !handle(self, &h)) return nullptr;
    auto* acq = (AcquisitionObject*)self;
    std::string key(channel.c_str());
    bool was_active = false;
    if constexpr (what == Begin) {
        if (endwait::forget_finished(h, channel.c_str())) ended(acq, key);  // an end nobody reported
        if (!mode_matches(acq, key)) return nullptr;
        // Deliveries may start before begin returns: from now on a replaced
        // record is kept until the acquisition has ended.
        Channel& c = acq->channels->at(key);
        was_active = std::exchange(c.active, true);
    }
    int status = invoke(fn, h, channel.c_str());
    if constexpr (what == Begin)
        if (status < 0 && !was_active) ended(acq, key);
    if (!control_status(h, status)) return nullptr;
    if constexpr (what == Begin) endwait::begun(h, channel.c_str());
    Py_RETURN_NONE;
}

using End = KELO_SIG("end", "channelId", "*timeout=None");
using EndChannel = KELO_SIG(End::key, "channelId");

// end(channelId, *, timeout=None): `timeout` is taken out of the keywords
// first, so the channel's parsing and its messages are those of begin.
bool end_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** channel, PyObject** timeout) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0, at = -1;
    for (Py_ssize_t k = 0; k < nkw && at < 0; ++k)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), "timeout") == 0) at = k;
    PyObject* a[1];
    if (at < 0) {
        *timeout = Py_None;
        if (!Args{args, nargs, kwnames}.parse<EndChannel>(a)) return false;
        *channel = a[0];
        return true;
    }
    *timeout = args[nargs + at];
    std::vector<PyObject*> rest;
    try {
        rest.assign(args, args + nargs + nkw);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    rest.erase(rest.begin() + nargs + at);
    Ref names(PyTuple_New(nkw - 1));
    if (!names) return false;
    for (Py_ssize_t k = 0, j = 0; k < nkw; ++k)
        if (k != at) PyTuple_SET_ITEM(names.get(), j++, Ref::borrow(PyTuple_GET_ITEM(kwnames, k)).release());
    if (!Args{rest.data(), nargs, names.get()}.parse<EndChannel>(a)) return false;
    *channel = a[0];
    return true;
}

// Seconds to wait at most; below 0: no bound.
bool end_timeout(PyObject* o, double* out) {
    *out = -1;
    if (o == Py_None) return true;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (std::isnan(d) || d < 0) {
        PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number");
        return false;
    }
    if (d < 1e9) *out = d;  // beyond: no bound
    return true;
}

// The library's end call runs on a thread of its own when the caller is the
// main thread (so that signal handlers run while it waits) or gives a
// timeout; a later end on the channel waits for that same call.
template <class S>
KELO_METHOD(end) {
    PyObject *ch, *to;
    Text channel;
    double timeout;
    kelo_ctx_t* h;
    if (!end_args(args, nargs, kwnames, &ch, &to) || !channel.set(ch, Text::Utf8) || !end_timeout(to, &timeout) || !handle(self, &h))
        return nullptr;
    bool signals = endwait::on_main_thread();
    std::shared_ptr<endwait::Wait> w;
    if (endwait::Pending* p = endwait::find(h, channel.c_str()))
        w = p->wait;
    else if (!signals && timeout < 0) {
        int status = invoke(kelo_acq_end, h, channel.c_str());
        if (status >= 0) ended((AcquisitionObject*)self, channel.c_str());
        return control_status(h, status) ? Py_NewRef(Py_None) : nullptr;
    }
    else if (!(w = endwait::start(((FunctionalObject*)self)->context, self, h, channel.c_str())))
        return nullptr;
    switch (endwait::wait(*w, timeout, signals)) {
    case endwait::Done:
        endwait::forget(w.get());
        if (w->status >= 0) ended((AcquisitionObject*)self, channel.c_str());
        return control_status(h, w->status) ? Py_NewRef(Py_None) : nullptr;
    case endwait::TimedOut: {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout);
        return PyErr_Format(PyExc_TimeoutError, "the acquisition on channel '%s' did not end within %s s", channel.c_str(), seconds);
    }
    case endwait::Interrupted:
        // The handler's exception stays set; the acquisition is stopped and
        // its end call, once returned, is done with.
        if (endwait::abort_and_wait(*w, endwait::kAfterAbort)) {
            endwait::forget(w.get());
            if (w->status >= 0) {
                SavedError saved;
                ended((AcquisitionObject*)self, channel.c_str());
            }
        }
        return nullptr;
    }
    return nullptr;
}

template <class S>
KELO_METHOD(set_data_callback) {
    PyObject* a[3];
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>(a) || !handle(self, &h)) return nullptr;
    auto* acq = (AcquisitionObject*)self;
    // The library gets the record; the callable goes when the record is
    // released, the record when no delivery can use it any more.
    PyRef* rec = new_record(acq->context, a[1]);
    if (!rec) return nullptr;
    rec->native_only = a[1] == no_callable;
    // The attempt holds its record until it returns; if a later attempt
    // has taken its place by then and no channel took it, it goes.
    struct Attempt {
        AcquisitionObject* acq;
        PyRef* rec;
        ~Attempt() {
            --rec->pending;
            if (rec != acq->data_func_ref) free_if_unheld(acq, rec);
        }
    } attempt{acq, rec};
    ++rec->pending;
    // An earlier attempt that no channel took was never the library's.
    free_if_unheld(acq, std::exchange(acq->data_func_ref, rec));
    Text channel;
    if (!channel.set(a[0], Text::Utf8)) return nullptr;
    PyObject* chip = acq->chip;
    if (chip == Py_None) return raise(InvalidOperation, "this acquisition object has no chip");
    if (((ChipObject*)chip)->context == Py_None) return raise(InvalidOperation, "the chip has no library context");
    std::string mode = selected_mode(chip);
    Ref text(PyUnicode_DecodeUTF8(mode.data(), (Py_ssize_t)mode.size(), "strict"));
    Ref ids(text ? PyObject_CallMethod(chip, "getModeIds", nullptr) : nullptr);
    int listed = ids ? PySequence_Contains(ids.get(), text.get()) : -1;
    if (listed < 0) return nullptr;
    bool raw = a[2] == Py_True;
    kelo_acq_data_func handler = listed ? raw ? raw_data_cb : handler_for(mode) : nullptr;
    if (!handler) {
        fail(InvalidOperation, (mode + " is not supported!").c_str());
        return nullptr;
    }
    std::string key(channel.c_str());
    try {
        rec->taps = tap_list(self, key);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyRef* replaced = nullptr;
    int status;
    {
        // Registrations of this object reach the library one at a time, so
        // the record the library keeps is the one the channel keeps.
        Registering order(acq->channels->lock);
        status = invoke(kelo_acq_set_data_callback, h, channel.c_str(), handler, (void*)rec);
        if (status >= 0) {
            try {
                Channel& c = acq->channels->at(key);
                replaced = std::exchange(c.current, rec);
                c.mode = raw ? std::string() : mode;
                rec->taken = true;
                if (replaced && c.active) {
                    c.retired.push_back(replaced);  // a delivery begun with it still reaches its callable
                    replaced = nullptr;
                }
            } catch (const std::bad_alloc&) {
                return PyErr_NoMemory();  // the record stays with the context
            }
        }
    }
    if (replaced) {
        release_record(replaced);
        free_if_unheld(acq, replaced);
    }
    if (!check(h, status)) return nullptr;
    Py_RETURN_NONE;
}

// setDataCallback and setRawDataCallback: the private method with `raw`.
template <class S, bool raw>
KELO_METHOD(set_callback) {
    PyObject* a[2];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    PyObject* argv[] = {self, a[0], a[1], raw ? Py_True : Py_False};
    if (!Ref(PyObject_VectorcallMethod(s_register, argv, 3, raw_kwnames))) return nullptr;
    Py_RETURN_NONE;
}

// The callable the channel's deliveries go to: the latest registration
// that the library took, made through this object.
template <class S>
KELO_METHOD(get_callback) {
    PyObject* a[1];
    Text channel;
    if (!KELO_ARGS.parse<S>(a) || !channel.set(a[0], Text::Utf8)) return nullptr;
    auto* acq = (AcquisitionObject*)self;
    if (!acq->channels) Py_RETURN_NONE;
    PyObject* fn = nullptr;
    {
        Registering order(acq->channels->lock);
        Channel* c = acq->channels->find(channel.c_str());
        if (c && c->current) fn = c->current->obj;
        Py_XINCREF(fn);
    }
    if (!fn) Py_RETURN_NONE;
    return fn;
}

using ChannelIds = IdList<"_Acquisition__getChannelCount", count_of<kelo_acq_ch_count>, "_Acquisition__getChannelId", "channelIdx", kelo_acq_ch_id>;

// What a delivery is: the arguments of the data callable per mode.
#define DATA_CONTRACT                                                                                                      \
    "The callable is called on a library thread, once per delivery, with the positional\n"                               \
    "arguments of the mode selected on the chip when it was registered (NumPy arrays, one\n"                              \
    "dimension, no copy of the library's buffers):\n\n"                                                                   \
    "- \"0:tpx3-seq-toa-tot\": f(hits), hits of dtype [('address', '<u4'), ('tot', '<u4'), ('toa', '<u8')]\n"           \
    "  (offsets 0, 4, 8; 16 bytes a hit).\n"                                                                                \
    "- \"0:tpx3-dd-toa-tot\", \"0:tpx3-sorted-dd-toa-tot\": f(hits, metadata), hits as above (sorted by ToA\n"           \
    "  in the sorted mode).\n"                                                                                            \
    "- \"0:tpx3-seq-itot-event\": f(hits), hits of dtype [('address', '<u4'), ('itot', '<u4'), ('event', '<u8')]\n"     \
    "  (offsets 0, 4, 8; 16 bytes a hit).\n"                                                                                \
    "- \"0:tpx3-seq-toa-tot-vec\": f(addresses, toas, tots): uint32, uint32, uint16, of one length.\n"                     \
    "- \"0:tpx3-dd-toa-tot-vec\": f(addresses, toas, tots, metadata): uint32, uint64, uint16, of one length.\n"            \
    "- \"0:tpx3-seq-itot-event-vec\": f(addresses, events, itots): uint32, uint16, uint16, of one length.\n"               \
    "- \"0:tpx-medipix\": f(frames): uint16, 65536 values per frame of a chip;\n"                                         \
    "  frames.reshape(-1, 256, 256)[k] is frame k, whose chip is k % 4 for a device of four chips.\n"                    \
    "- \"0:tpx3-binned-packets\": f(packets, bins, hits, itots): packets of dtype\n"                                     \
    "  [('address', '<u4'), ('count', '<u4'), ('itot', '<u4')] (offsets 0, 4, 8; 12 bytes), bin descriptors of\n"         \
    "  dtype [('offset', '<u4'), ('packet_count', '<u4')] (offsets 0, 4; 8 bytes), as the library fills them,\n"          \
    "  and per-bin hit counters and iToT sums, both uint64.\n"                                                             \
    "- \"0:tpx3-binned-count-sums\": f(hits), per-bin hit counters, uint64.\n"                                            \
    "- \"0:tpx3-binned-itot-sums\": f(itots), per-bin iToT sums, uint64.\n"                                               \
    "- \"0:raw-data\" (and every mode through setRawDataCallback): f(data), uint8, the device's bytes.\n\n"                \
    "metadata (data-driven modes) is a new dict per delivery: {\"shutterStart\": int, \"tdcs\": [t0, t1, t2]},\n"        \
    "the shutter's rising edge in ToA ticks and the ToAs (uint64 arrays) of the three TDC inputs.\n\n"                     \
    "Units: ToA in ticks of 1.5625 ns on the device clock, the same clock as \"shutterStart\": seconds\n"               \
    "since the rising edge are (toa - metadata[\"shutterStart\"]) * 1.5625e-9. ToT: 10-bit counts of\n"                   \
    "25 ns (the 40 MHz clock). Pixel address = y * width + x (512 x 512 on the simulated device, four chips\n"              \
    "of 256 x 256); the mask of config.getMask() is indexed [x, y], so a hit's pixel is\n"                                \
    "mask[address % width, address // width]. A chip frame element (y % 256) * 256 + x % 256 is pixel (x, y)\n"         \
    "of chip (y // 256) * 2 + x // 256.\n\n"                                                                               \
    "Lifetime: the arrays are views of the library's buffers, valid only while the callable runs;\n"                     \
    "to keep data, copy its bytes before returning: a.copy() or bytes(memoryview(a)) (a.view(np.uint8).copy()\n"       \
    "for the raw bytes). An empty delivery (no hits, or no buffer) still calls the callable, with\n"                     \
    "np.empty(0) (a float64 array of length 0) in place of each empty array. An exception raised by the\n"                \
    "callable is reported through sys.unraisablehook; the acquisition goes on."

PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getChannelIds"), "Returns the identifiers of all acquisition channels.", ChannelIds),
    KELO_DEF(KELO_SIG("begin", "channelId"),
             "Starts an acquisition on the channel and returns; the callable registered for the channel\n"
             "receives the data on a library thread (see setDataCallback) until end() or abort().\n"
             "Refused with KeloSdkInvalidOperationError when that callable was registered for another mode\n"
             "than the one selected now: register it again.",
             control, kelo_acq_begin, Begin),
    KELO_DEF(KELO_SIG("abort", "channelId"), "Aborts the acquisition on the channel.", control, kelo_acq_abort, Abort),
    KELO_DEF(End,
             "Waits until the acquisition begun on the channel has finished; data is delivered meanwhile.\n"
             "\n"
             "While the main thread waits, a signal handler that raises (Ctrl-C: KeyboardInterrupt) aborts the\n"
             "acquisition on the channel, and its exception propagates.\n"
             "timeout: seconds to wait at most, or None to wait until the end. When it passes, TimeoutError is\n"
             "raised and the acquisition goes on; a later end() on the channel waits for that same acquisition.",
             end),
    KELO_DEF(KELO_SIG("setDataCallback", "channelId", "func"),
             "Registers func for the data of the channel, in the form of the acquisition mode selected\n"
             "on the chip now; a later registration for the channel replaces it.\n\n" DATA_CONTRACT,
             set_callback, false),
    KELO_DEF(KELO_SIG("setRawDataCallback", "channelId", "func"),
             "Registers func for the raw data of the channel: f(data), data a uint8 array of the\n"
             "device's bytes, a view valid only while func runs (keep bytes(memoryview(data)) or\n"
             "data.copy()). An empty delivery passes np.empty(0). See setDataCallback.",
             set_callback, true),
    KELO_DEF(KELO_SIG("getDataCallback", "channelId"),
             "The callable registered for the channel through this object (by setDataCallback or\n"
             "setRawDataCallback), or None: a later registration replaces it.",
             get_callback),
    KELO_DEF(SetDataCallback,
             "Registers func for the channel.\n"
             "raw: True if raw data should be retrieved, False otherwise.",
             set_data_callback),
    KELO_NO_PICKLE,
    KELO_END,
};

// --------------------------------------------------------------- object

PyObject* acq_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"ctx", "chip", nullptr};
    PyObject *ctx, *chip;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:__cinit__", (char**)kwlist, &ctx, &chip) || !typed_or_none(ctx, g.context_type) ||
        !typed_or_none(chip, chip_type))
        return nullptr;
    auto* self = (AcquisitionObject*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->context = Ref::borrow(ctx).release();
    self->chip = Ref::borrow(chip).release();
    self->channels = new (std::nothrow) Channels();
    if (!self->channels) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject*)self;
}

int acq_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(((AcquisitionObject*)self)->chip);
    return functional_traverse(self, visit, arg);
}

int acq_clear(PyObject* self) {
    // The context owns the records and may go now: forget them.
    auto* acq = (AcquisitionObject*)self;
    acq->data_func_ref = nullptr;
    if (acq->channels) acq->channels->items.clear();
    Py_INCREF(Py_None);
    Py_XSETREF(((AcquisitionObject*)self)->chip, Py_None);
    return functional_clear(self);
}

void acq_dealloc(PyObject* self) {
    auto* acq = (AcquisitionObject*)self;
    PyObject_GC_UnTrack(self);
    endwait::drain(self);  // before the context can go
    delete std::exchange(acq->channels, nullptr);  // the records stay with the context
    Py_CLEAR(acq->chip);
    functional_dealloc(self);
}

PyType_Slot slots[] = {KELO_CLASS_SLOTS(acq_new, acq_dealloc, acq_traverse, acq_clear, methods, "Acquisitions of the device.")};
PyType_Spec spec = {"kelosdk.acquisition.__Acquisition", sizeof(AcquisitionObject), 0, KELO_TYPE_FLAGS, slots};

// ----------------------------------------------------------------- module

// Whether a library thread keeps one thread state for all its deliveries
// (the default) or gets a new one per delivery; for measurements.
template <class S>
KELO_METHOD(keep_thread_states) {
    PyObject* a[1];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    int keep = PyObject_IsTrue(a[0]);
    if (keep < 0) return nullptr;
    return PyBool_FromLong(g.keep_thread_states.exchange(keep != 0));
}

PyMethodDef module_methods[] = {
    KELO_DEF(KELO_SIG("_keepThreadStates", "keep"),
             "Keep one thread state per library thread (True) or make one per delivery (False).\n"
             "Returns the previous setting.",
             keep_thread_states),
    KELO_END,
};

int exec(PyObject* module) {
    // __Acquisition is published before chip is imported, which imports it back.
    PyTypeObject* type;
    if (!first_init(module, "acquisition") || !(type = add_type(module, &spec)) || !bind_context() ||
        !(chip_type = import_type("kelosdk.chip", "__Chip", sizeof(ChipObject))) || !bind_errors(module) || !remember_class(type, methods))
        return -1;
    if (!run_statements(module, "import time\nimport numpy as np\n") || PyArray_ImportNumPyAPI() < 0 || !make_constants() ||
        !register_exit_guard(module) || !endwait::init())
        return -1;
    return 0;
}
}  // namespace

KELO_MODULE(acquisition, exec, module_methods, "Acquisitions and data delivery.")
