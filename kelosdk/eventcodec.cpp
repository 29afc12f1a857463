// kelosdk.eventcodec: hits -> event messages of the facilities' flatbuffer
// schema (ev44, or an44 with the ToT as weight), encoded without the
// interpreter lock.
#include "core.hpp"
#include "flatevents.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {
using namespace kelo;

// A one-dimensional buffer of unsigned integers of one of `widths` bytes.
class IntView {
    Py_buffer view_{};
    // held_ becomes true as soon as PyObject_GetBuffer succeeds, so the destructor releases the
    // view even when a later check in get rejects it.
    bool held_ = false;

public:
    IntView() = default;
    IntView(const IntView&) = delete;
    IntView& operator=(const IntView&) = delete;
    ~IntView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Takes any strided buffer but accepts only one dimension. After dropping a leading '@', '='
    // or '<', the format must be exactly one of H, I, L or Q, and the item size in bytes, as a
    // digit, must appear in widths. Example: with widths "48", an itemsize of 8 gives '8' and
    // passes, while an itemsize of 2 gives '2' and raises TypeError. A missing format counts as
    // 'B', which is always rejected.
    bool get(PyObject* o, const char* name, const char* widths, flat::Column* out) {
        if (PyObject_GetBuffer(o, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) return false;
        held_ = true;
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%s: expected a one-dimensional array, got %d dimensions", name, view_.ndim);
            return false;
        }
        const char* f = view_.format ? view_.format : "B";
        if (*f && std::strchr("@=<", *f)) ++f;
        if (!(f[0] && !f[1] && std::strchr("HILQ", f[0])) || !std::strchr(widths, '0' + (int)view_.itemsize)) {
            PyErr_Format(PyExc_TypeError, "%s: expected unsigned integers of %s bytes, got '%s' of %zd", name, widths, item_name(f),
                         view_.itemsize);
            return false;
        }
        *out = {(const uint8_t*)view_.buf, view_.strides ? view_.strides[0] : view_.itemsize, (int)view_.itemsize};
        return true;
    }
    // Meaningful only after get has succeeded, since shape is filled by the buffer request.
    size_t size() const { return (size_t)view_.shape[0]; }
};

bool to_i64(PyObject* o, int64_t* out, const char* name) {
    int overflow = 0;
    // The overflow flag separates a too-large value from a real -1. The check below catches the
    // case where o was not an integer at all.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) {
        PyErr_Format(PyExc_OverflowError, "%s does not fit a signed 64-bit integer", name);
        return false;
    }
    if (v == -1 && PyErr_Occurred()) return false;
    *out = v;
    return true;
}

template <class S>
KELO_METHOD(encode) {
    // The slots follow the signature order: source, address, toa, tot, message_id, reference_ns,
    // shutter_ticks, max_bytes. Optional ones that are not passed stay null.
    PyObject* a[8];
    for (auto& p : a) p = nullptr;
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    Py_ssize_t source_len = 0;
    // The UTF-8 pointer belongs to the str object, which the caller keeps alive for the whole
    // call. If a str can't be encoded, an error is already set, so TypeError is raised only for
    // non-str values.
    const char* source = PyUnicode_Check(a[0]) ? PyUnicode_AsUTF8AndSize(a[0], &source_len) : nullptr;
    if (!source) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "source must be str, not %.100s", Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    flat::Encoder enc;
    IntView addresses, toas, tots;
    // address must be 4-byte items and toa 4- or 8-byte items. tot is optional and, when given,
    // must be 2 or 4 bytes wide.
    if (!addresses.get(a[1], "address", "4", &enc.address) || !toas.get(a[2], "toa", "48", &enc.toa)) return nullptr;
    if (a[3] && a[3] != Py_None && !tots.get(a[3], "tot", "24", &enc.tot)) return nullptr;
    enc.n = addresses.size();
    // tot's length is compared only when the encoder reports itself weighted.
    if (toas.size() != enc.n || (enc.weighted() && tots.size() != enc.n)) {
        PyErr_SetString(PyExc_ValueError, "address, toa and tot differ in length");
        return nullptr;
    }
    // These defaults match the signature's defaults.
    int64_t message_id = 0, reference_ns = 0, max_bytes = 1000000;
    uint64_t shutter = 0;
    if ((a[4] && !to_i64(a[4], &message_id, "message_id")) || (a[5] && !to_i64(a[5], &reference_ns, "reference_ns")) ||
        (a[6] && !to_u64(a[6], &shutter)) || (a[7] && !to_i64(a[7], &max_bytes, "max_bytes")))
        return nullptr;
    if (max_bytes < 256) {
        PyErr_Format(PyExc_ValueError, "max_bytes must be at least 256, not %lld", (long long)max_bytes);
        return nullptr;
    }
    enc.shutter_ticks = shutter;
    enc.source_len = (size_t)source_len;

    flat::Plan plan;
    // Planning runs without the interpreter lock. The three views stay held until return, so their
    // memory stays mapped.
    Py_BEGIN_ALLOW_THREADS plan = enc.plan((size_t)max_bytes);
    Py_END_ALLOW_THREADS

    Ref out(PyList_New((Py_ssize_t)plan.messages.size()));
    if (!out) return nullptr;
    // Every output bytes object is created, and its address recorded, while the lock is held. That
    // lets the write loop below run without the lock.
    std::vector<uint8_t*> dest(plan.messages.size());
    for (size_t k = 0; k < plan.messages.size(); ++k) {
        PyObject* b = PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)plan.messages[k].bytes);
        if (!b) return nullptr;
        PyList_SET_ITEM(out.get(), (Py_ssize_t)k, b);
        dest[k] = (uint8_t*)PyBytes_AS_STRING(b);
    }
    Py_BEGIN_ALLOW_THREADS for (size_t k = 0; k < plan.messages.size(); ++k)
        enc.write(dest[k], plan, plan.messages[k], source, message_id + (int64_t)k, reference_ns);
    Py_END_ALLOW_THREADS
    return out.release();
}

// A writable, C-contiguous buffer of n unsigned integers of `width` bytes.
class OutView {
    Py_buffer view_{};
    bool held_ = false;

public:
    OutView() = default;
    OutView(const OutView&) = delete;
    OutView& operator=(const OutView&) = delete;
    ~OutView() {
        if (held_) PyBuffer_Release(&view_);
    }
    void* get(PyObject* o, const char* name, Py_ssize_t width, size_t n) {
        // Unlike IntView, this requires a writable, C-contiguous buffer with exactly one item
        // width. Extra room is allowed, so a large preallocated array can be reused.
        if (PyObject_GetBuffer(o, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return nullptr;
        held_ = true;
        const char* f = view_.format ? view_.format : "B";
        if (*f && std::strchr("@=<", *f)) ++f;
        if (!(f[0] && !f[1] && std::strchr("HILQ", f[0])) || view_.itemsize != width) {
            PyErr_Format(PyExc_TypeError, "%s: expected unsigned integers of %zd bytes, got '%s' of %zd", name, width, item_name(f),
                         view_.itemsize);
            return nullptr;
        }
        // Example: a 40-byte buffer of 8-byte items has room for 5. A message with 6 hits then
        // raises ValueError.
        if ((size_t)(view_.len / width) < n) {
            PyErr_Format(PyExc_ValueError, "%s: room for %zd items, the message has %zu", name, view_.len / width, n);
            return nullptr;
        }
        return view_.buf;
    }
};

template <class S>
KELO_METHOD(decode) {
    // The slots are message, address, toa, tot, rise_ns and shutter_ticks.
    PyObject* a[6];
    for (auto& p : a) p = nullptr;
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    Py_buffer msg;
    if (PyObject_GetBuffer(a[0], &msg, PyBUF_SIMPLE) < 0) return nullptr;
    // This guard releases the message buffer on every return path, including after Py_BuildValue.
    struct Release {
        Py_buffer* b;
        ~Release() { PyBuffer_Release(b); }
    } release{&msg};
    flat::Reader r((const uint8_t*)msg.buf, (size_t)msg.len);
    // The reader checks the message when it is constructed and leaves a description in error.
    if (r.error) {
        PyErr_Format(PyExc_ValueError, "unreadable event message: %s", r.error);
        return nullptr;
    }
    // Arrays are filled only when address is given. toa is then required, and tot stays optional.
    bool fill = a[1] && a[1] != Py_None;
    if (fill) {
        int64_t rise = 0;
        uint64_t shutter = 0;
        if ((a[4] && !to_i64(a[4], &rise, "rise_ns")) || (a[5] && !to_u64(a[5], &shutter))) return nullptr;
        size_t n = r.tof.n;
        OutView addresses, toas, tots;
        void* pa = addresses.get(a[1], "address", 4, n);
        // toa is looked at only when address succeeded. If toa was simply not passed, no error is
        // set yet, so the TypeError below names the missing argument.
        void* pt = pa && a[2] ? toas.get(a[2], "toa", 8, n) : nullptr;
        if (!pa || !pt) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "decode() needs toa with address");
            return nullptr;
        }
        void* pw = nullptr;
        if (a[3] && a[3] != Py_None && !(pw = tots.get(a[3], "tot", 2, n))) return nullptr;
        // A null tot pointer is passed on when tot is absent.
        Py_BEGIN_ALLOW_THREADS r.hits((uint32_t*)pa, (uint64_t*)pt, (uint16_t*)pw, rise, shutter);
        Py_END_ALLOW_THREADS
    }
    // Format 'O' takes a new reference to True or False, so the borrowed constants are not
    // over-released.
    return Py_BuildValue("(s#LnO)", r.source.data(), (Py_ssize_t)r.source.size(), (long long)r.message_id, (Py_ssize_t)r.tof.n,
                         r.weighted ? Py_True : Py_False);
}

PyMethodDef methods[] = {
    KELO_DEF(KELO_SIG("encode", "source", "address", "toa", "tot=None", "*message_id=0", "reference_ns=0", "shutter_ticks=0",
                      "max_bytes=1000000"),
             "Encodes hits as event messages; returns a list of bytes, one message each.\n\n"
             "address: uint32 pixel addresses; toa: uint32 or uint64 ToA ticks of 1.5625 ns; tot: uint16 or\n"
             "uint32 ToT counts, or None. Without tot the messages are ev44, with it an44 with the ToT\n"
             "(saturated at 32767) as weight. Message k has message_id + k. Each message holds at most\n"
             "max_bytes bytes. time_of_flight is the ToA since shutter_ticks in whole ns, rounded down\n"
             "(ceil(ns * 16 / 25) gives the ticks back), less the message's reference time, which is\n"
             "reference_ns (host ns of the shutter's rising edge) plus the earliest of them: a message\n"
             "whose hits span more than 2**31 - 1 ns gets more reference times.",
             encode),
    KELO_DEF(KELO_SIG("decode", "message", "address=None", "toa=None", "tot=None", "*rise_ns=0", "shutter_ticks=0"),
             "Reads an ev44 or an44 message; returns (source, message_id, hits, weighted).\n\n"
             "Every offset and length is checked: a damaged message raises ValueError. With address\n"
             "(uint32) and toa (uint64) arrays of room for its hits, fills them: toa in ticks,\n"
             "shutter_ticks plus ceil(ns * 16 / 25) of the ns since rise_ns (the inverse of encode);\n"
             "and tot (uint16) with the weights, zeros for ev44.",
             decode),
    KELO_END,
};

// ============================================================ Growable

// Bytes that grow without being cleared or copied: the consumer decodes
// each message straight into the end of its hit arrays. On Linux the
// memory is mapped and grown with mremap, so its pages move and are never
// copied or cleared twice, and no huge pages are asked for (their first
// fault compacts memory, seconds on a busy machine). Elsewhere: realloc.
struct GrowableObject {
    PyObject_HEAD
    uint8_t* data;
    size_t capacity;
    // Counts live buffer exports. Any nonzero value blocks every resize.
    Py_ssize_t exports;
};

// Creates an anonymous private mapping on first use and otherwise lets mremap move the pages.
// MAP_FAILED becomes null, so callers test only for null. On a failed move the old block is left
// in place.
uint8_t* remap(uint8_t* p, size_t old_size, size_t new_size) {
#ifdef __linux__
    void* q = !p ? mmap(nullptr, new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                 : mremap(p, old_size, new_size, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : (uint8_t*)q;
#else
    (void)old_size;
    return (uint8_t*)std::realloc(p, new_size);
#endif
}

// Must be given the current capacity, because munmap unmaps by length.
void unmap(uint8_t* p, size_t size) {
    if (!p) return;
#ifdef __linux__
    munmap(p, size);
#else
    (void)size;
    std::free(p);
#endif
}

// Capacity exactly `size` bytes (0 frees), the first bytes kept.
bool set_capacity(GrowableObject* g, size_t size) {
    // This is checked before the no-op case, so even a resize to the current size fails while
    // exported.
    if (g->exports) {
        PyErr_SetString(PyExc_BufferError, "Growable: cannot resize while its memory is exported (an array views it)");
        return false;
    }
    if (size == g->capacity) return true;
    // Zero is handled by freeing, since a mapping cannot have zero length.
    if (!size) {
        unmap(g->data, g->capacity);
        g->data = nullptr, g->capacity = 0;
        return true;
    }
    uint8_t* p;
    // The mapping may move, and data is updated only after success. A failure leaves the old bytes
    // and capacity intact.
    Py_BEGIN_ALLOW_THREADS p = remap(g->data, g->capacity, size);
    Py_END_ALLOW_THREADS
    if (!p) {
        PyErr_NoMemory();
        return false;
    }
    g->data = p, g->capacity = size;
    return true;
}

bool to_size(PyObject* o, size_t* out) {
    uint64_t v;
    // Sizes are capped at PY_SSIZE_T_MAX so that capacity always fits the Py_ssize_t returned by
    // len() and given to the buffer.
    if (!to_u64(o, &v)) return false;
    if (v > (uint64_t)PY_SSIZE_T_MAX) {
        PyErr_SetString(PyExc_OverflowError, "size too large");
        return false;
    }
    *out = (size_t)v;
    return true;
}

// The one argument of a method of signature S, a size in bytes.
template <class S>
bool size_arg(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, size_t* out) {
    PyObject* a[1] = {nullptr};
    return KELO_ARGS.parse<S>(a) && to_size(a[0], out);
}

template <class S>
KELO_METHOD(growable_reserve) {
    auto* g = (GrowableObject*)self;
    size_t want;
    if (!size_arg<S>(args, nargs, kwnames, &want)) return nullptr;
    // Only grows. Example: at capacity 0, reserve(100) gives 1 MiB. At 1 MiB, reserve(1.5 MiB)
    // gives 2 MiB. reserve(5 MiB) gives exactly 5 MiB. A request within capacity does nothing.
    if (want > g->capacity && !set_capacity(g, std::max({want, 2 * g->capacity, (size_t)1 << 20}))) return nullptr;
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(growable_trim) {
    auto* g = (GrowableObject*)self;
    size_t size;
    if (!size_arg<S>(args, nargs, kwnames, &size)) return nullptr;
    // trim never grows, so a larger size is rejected rather than mapped.
    if (size > g->capacity) {
        PyErr_Format(PyExc_ValueError, "trim to %zu bytes: only %zu held", size, g->capacity);
        return nullptr;
    }
    if (!set_capacity(g, size)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* growable_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "Growable() takes no arguments");
        return nullptr;
    }
    auto* g = (GrowableObject*)type->tp_alloc(type, 0);
    // The fields are set explicitly so that dealloc and getbuffer see a consistent empty state.
    if (g) g->data = nullptr, g->capacity = 0, g->exports = 0;
    return (PyObject*)g;
}

void growable_dealloc(PyObject* o) {
    auto* g = (GrowableObject*)o;
    // The type is read before the instance is freed. The instance's reference to its heap type is
    // dropped last.
    PyTypeObject* type = Py_TYPE(o);
    unmap(g->data, g->capacity);
    type->tp_free(o);
    Py_DECREF(type);
}

int growable_getbuffer(PyObject* o, Py_buffer* view, int flags) {
    auto* g = (GrowableObject*)o;
    // An empty Growable still exports a non-null pointer, with length 0.
    static uint8_t none[1];
    // Readonly 0 makes the view writable. FillInfo keeps a reference to o in the view, so the
    // object outlives its exports.
    if (PyBuffer_FillInfo(view, o, g->data ? g->data : none, (Py_ssize_t)g->capacity, 0, flags) < 0) return -1;
    // Counted only after the export succeeded, so a failed request leaves exports unchanged.
    ++g->exports;
    return 0;
}

void growable_releasebuffer(PyObject* o, Py_buffer*) { --((GrowableObject*)o)->exports; }

// len() is the capacity, not a count of bytes written.
Py_ssize_t growable_len(PyObject* o) { return (Py_ssize_t)((GrowableObject*)o)->capacity; }

PyMethodDef growable_methods[] = {
    KELO_DEF(KELO_SIG("reserve", "nbytes"),
             "Room for at least nbytes: grows to the larger of nbytes and twice the capacity (1 MiB at\n"
             "least), keeping the bytes held and clearing nothing. BufferError while exported.",
             growable_reserve),
    KELO_DEF(KELO_SIG("trim", "nbytes"), "Capacity exactly nbytes (at most the capacity), the first kept. BufferError while exported.",
             growable_trim),
    KELO_NO_PICKLE,
    KELO_END,
};

PyType_Slot growable_slots[] = {
    {Py_tp_new, (void*)growable_new},
    {Py_tp_dealloc, (void*)growable_dealloc},
    {Py_tp_methods, (void*)growable_methods},
    {Py_bf_getbuffer, (void*)growable_getbuffer},
    {Py_bf_releasebuffer, (void*)growable_releasebuffer},
    {Py_sq_length, (void*)growable_len},
    {Py_tp_doc, (void*)PyDoc_STR("Growable()\n--\n\n"
                                 "Writable bytes (a buffer of len() bytes, its capacity) that grow without being cleared\n"
                                 "or copied; np.frombuffer views them. Resized only while nothing views them.")},
    {0, nullptr},
};
// The flags carry no garbage-collection support, since the object holds no Python references.
PyType_Spec growable_spec = {"kelosdk.eventcodec.Growable", sizeof(GrowableObject), 0, Py_TPFLAGS_DEFAULT, growable_slots};

int exec(PyObject* m) { return add_type(m, &growable_spec) ? 0 : -1; }
}  // namespace

KELO_MODULE(eventcodec, exec, methods, "Event messages in the facilities' flatbuffer schema (ev44, an44), encoded natively.")
