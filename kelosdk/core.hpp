// Native core shared by every kelosdk extension module.
//
// Each module is one translation unit that includes this header; the module
// state below is therefore per module (the build hides every symbol, so no
// two modules ever share it).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <kelo/kelo.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <new>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

namespace kelo {

// ---------------------------------------------------------------- references

// Owned reference: the one way the core holds a PyObject*.
class Ref {
    PyObject* p_ = nullptr;

public:
    Ref() = default;
    explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(o.release()) {}
    Ref& operator=(Ref&& o) noexcept {
        PyObject* old = p_;
        p_ = o.release();
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
};

// Record that keeps a callable alive while the library holds a pointer to the
// record as callback user data. Records are linked into a list that the
// _Context they were registered with owns, so that a record the library may
// still deliver to outlives the object that registered it; a record is freed
// once no delivery can use it any more, at the latest with the context.
// Releasing a record only drops the callable.
struct PyRef {
    PyObject* obj = nullptr;
    PyRef* prev = this;
    PyRef* next = this;
    int pending = 0;      // registrations inside the library with it now
    bool taken = false;   // the library accepted it once
    bool native_only = false;  // no Python callable: only the channel's native taps see the data
    void* taps = nullptr;      // the native taps of the channel it was registered for
};

// Layout of kelosdk.context._Context, shared by every module.
struct ContextObject {
    PyObject_HEAD
    kelo_ctx_t* c_keloCtx;
    PyRef* records;  // head of the list of callback records, or null
    unsigned forks;  // forks survived when it was made (Shared::forks)
    long pid;        // the process that made it
};

// Callback state of the whole package, one for every module: made by
// kelosdk.context and reached by the others through its capsule.
struct Shared {
    // Callback guard: trampolines count themselves in; at exit the guard
    // closes the door and waits a while for those already in, so no library
    // thread ever tries to take the lock once the interpreter is finalizing.
    std::atomic<int> inflight{0};
    std::atomic<bool> closing{false};
    std::atomic<bool> abandoned{false};  // the guard stopped waiting with some still in
    std::atomic<unsigned> forks{0};      // forks survived: locks older than that are void
    std::atomic<long> records{0};        // callback records alive
    std::atomic<double> exit_wait{2.0};  // seconds the exit guard waits at most
};

// First fields of every functional object (Device.chip, Device.bias, ...).
struct FunctionalObject {
    PyObject_HEAD
    PyObject* context;  // _Context or None
};

// ------------------------------------------------------------- module state

// Statuses whose exception the binding also raises for failures it detects
// itself; the exception types come from kelosdk.errors' status table.
enum Status : int { Internal = -1, InvalidOperation = -2, InvalidArgument = -3, NoMemory = -4, Pointer = -5 };

struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the one initialised module object
    PyTypeObject* context_type = nullptr;
    // kelosdk.errors._BY_STATUS, read at import: every failure status and
    // its exception type; any other failure raises `base_exc`.
    static constexpr int kMaxStatuses = 16;
    struct {
        int status;
        PyObject* type;
    } by_status[kMaxStatuses] = {};
    int statuses = 0;
    PyObject* base_exc = nullptr;
    // Whether the table's positive statuses are failures of this module's
    // library functions: only the register-bus functions return them.
    bool positive_failures = false;
    // The module's functional class as built, and its method descriptors,
    // for the fast paths that may skip the lookup by name.
    PyTypeObject* cls = nullptr;
    std::vector<std::pair<PyObject*, PyObject*>>* cls_methods = nullptr;  // (name, descriptor)
    unsigned int cls_tag = 0;
    PyInterpreterState* interp = nullptr;
    Shared* shared = nullptr;  // set when the module binds to kelosdk.context
    std::atomic<bool> keep_thread_states{true};
    // What the repr of the module's functional object adds when a device is
    // open (ends with a space), or null.
    std::string (*repr_detail)(PyObject* self) = nullptr;
};
inline ModuleState g;

// ------------------------------------------------------------------ errors

inline bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Text from the library: null and empty give '', else strict UTF-8.
inline PyObject* str(const char* s) {
    if (!s || !*s) return PyUnicode_FromStringAndSize("", 0);
    return PyUnicode_DecodeUTF8(s, (Py_ssize_t)std::strlen(s), "strict");
}
inline PyObject* ascii_str(const char* s) {
    if (!s || !*s) return PyUnicode_FromStringAndSize("", 0);
    return PyUnicode_DecodeASCII(s, (Py_ssize_t)std::strlen(s), "strict");
}

// A status is a failure when it is negative, or in a module whose functions
// fail with positive statuses, when the status table lists it.
inline bool is_failure(int status) {
    if (status < 0) return true;
    if (status == 0 || !g.positive_failures) return false;
    for (int i = 0; i < g.statuses; ++i)
        if (g.by_status[i].status == status) return true;
    return false;
}

inline PyObject* exc_type(int status) {
    for (int i = 0; i < g.statuses; ++i)
        if (g.by_status[i].status == status) return g.by_status[i].type;
    return g.base_exc;
}

// One convention throughout: a helper returns true when all went well and
// false when it has set an exception.

// Raises the exception of failure `status` with the library's text; the
// exception carries the status as `status`. Always false. Needs the lock.
inline bool fail(int status, const char* msg) {
    Ref text(str(msg));
    if (!text) return false;  // the decoding error propagates instead
    Ref exc(PyObject_CallOneArg(exc_type(status), text.get()));
    if (!exc) return false;
    Ref code(PyLong_FromLong(status));
    if (!code || PyObject_SetAttrString(exc.get(), "status", code.get()) < 0) return false;
    PyErr_SetObject((PyObject*)Py_TYPE(exc.get()), exc.get());
    return false;
}

// True for a status that is no failure; else raises it.
inline bool status_ok(int status, const char* msg) { return !is_failure(status) || fail(status, msg); }

inline const char* ctx_error(kelo_ctx_t* h) {
    const char* msg = "";
    kelo_ctx_get_last_error(h, &msg);
    return msg;
}

// Raises an exception that the binding itself detects (no `status`).
inline std::nullptr_t raise(Status which, const char* msg) {
    PyErr_SetString(exc_type(which), msg);
    return nullptr;
}

inline int raise_saved(void* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException((PyObject*)exc);
#else
    auto* e = (PyObject*)exc;
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(e)), e, PyException_GetTraceback(e));
#endif
    return -1;
}

// The pending exception as one object (with its traceback), cleared.
inline PyObject* take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *t, *exc, *tb;
    PyErr_Fetch(&t, &exc, &tb);
    PyErr_NormalizeException(&t, &exc, &tb);
    if (exc && tb) PyException_SetTraceback(exc, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return exc;
#endif
}

// Reports the pending exception to sys.unraisablehook and clears it. A
// KeyboardInterrupt or SystemExit is no error of the callback but a request
// to stop: it goes to the main thread, raised there as soon as it runs
// Python code again (for Ctrl-C through the SIGINT handler).
inline void unraisable(const char* where) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        PyErr_SetInterruptEx(SIGINT);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyObject* exc = take_raised();
        if (exc && Py_AddPendingCall(raise_saved, exc) == 0) return;
        raise_saved(exc);  // the queue is full: reported below
    }
    Ref ctx(PyUnicode_FromString(where));
    PyErr_WriteUnraisable(ctx.get());
    PyErr_Clear();
}

// Saves the thread's pending exception for the lifetime of the object.
class SavedError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc_ = PyErr_GetRaisedException();

public:
    SavedError() = default;
    ~SavedError() { PyErr_SetRaisedException(exc_); }
#else
    PyObject *t_, *v_, *tb_;

public:
    SavedError() { PyErr_Fetch(&t_, &v_, &tb_); }
    ~SavedError() { PyErr_Restore(t_, v_, tb_); }
#endif
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;
};

// --------------------------------------------------------------- call frame

// Makes exactly one library call with the lock released.
template <class R, class... P, class... A>
inline R invoke(R (*fn)(P...), A&&... a) {
    R r;
    Py_BEGIN_ALLOW_THREADS
    r = fn(std::forward<A>(a)...);
    Py_END_ALLOW_THREADS
    return r;
}

// Status test and last-error fetch, with the lock held.
inline bool check(kelo_ctx_t* h, int status) { return !is_failure(status) || fail(status, ctx_error(h)); }

// A context made before a fork(), seen in the child. The library state
// behind it belongs to the parent: its threads, locks and deliveries are
// not in this process, so any call on it may wait for ever.
inline bool inherited(PyObject* context) {
    return context && context != Py_None && ((ContextObject*)context)->forks != g.shared->forks.load();
}

inline bool refuse_inherited(PyObject* context) {
    PyErr_Format(exc_type(InvalidOperation),
                 "this Device was made by process %ld, and this process is a fork() of it: the library cannot be used "
                 "through it here; open a new Device in the child",
                 ((ContextObject*)context)->pid);
    return false;
}

// The library handle of a functional object; refuses an object without one
// and one inherited across fork().
inline bool handle(PyObject* self, kelo_ctx_t** h) {
    PyObject* c = ((FunctionalObject*)self)->context;
    if (c == Py_None || !c) {
        raise(InvalidOperation, "this object has no library context");
        return false;
    }
    if (inherited(c)) return refuse_inherited(c);
    *h = ((ContextObject*)c)->c_keloCtx;
    return true;
}

// The call frame: handle, one call with the lock released, status check.
template <class... P, class... A>
inline bool call(PyObject* self, int (*fn)(kelo_ctx_t*, P...), A&&... a) {
    kelo_ctx_t* h;
    return handle(self, &h) && check(h, invoke(fn, h, std::forward<A>(a)...));
}

// ------------------------------------------------------------ conversions

// C int (and uint32_t) through __int__, with the interpreter's messages.
inline PyObject* as_index(PyObject* o) {
    if (PyLong_Check(o)) return Ref::borrow(o).release();
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* r = nb->nb_int(o);
    if (r && !PyLong_Check(r)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r)->tp_name);
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

inline bool to_int(PyObject* o, int* out) {
    Ref v(as_index(o));
    if (!v) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (x == -1 && PyErr_Occurred()) return false;
    if (overflow || x < INT_MIN || x > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    *out = (int)x;
    return true;
}

// Unsigned C integers through __int__; `name` is the C type in the messages.
template <class T>
inline bool to_unsigned(PyObject* o, T* out, const char* name) {
    Ref v(as_index(o));
    if (!v) return false;
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
    if (s == -1 && !overflow && PyErr_Occurred()) return false;
    if (overflow < 0 || (!overflow && s < 0)) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", name);
        return false;
    }
    unsigned long long x = overflow ? PyLong_AsUnsignedLongLong(v.get()) : (unsigned long long)s;
    if ((overflow && x == (unsigned long long)-1 && PyErr_Occurred()) || x > (unsigned long long)std::numeric_limits<T>::max()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", name);
        return false;
    }
    *out = (T)x;
    return true;
}
inline bool to_u32(PyObject* o, uint32_t* out) { return to_unsigned(o, out, "uint32_t"); }
inline bool to_u64(PyObject* o, uint64_t* out) { return to_unsigned(o, out, "uint64_t"); }

// Rounds a double to single precision the way the hardware does, without
// the undefined behaviour of an out-of-range cast.
inline float narrow(double d) {
    if (std::isfinite(d) && std::fabs(d) > (double)FLT_MAX) {
        float big = std::fabs(d) < (double)FLT_MAX + 0x1p103 ? FLT_MAX : INFINITY;
        return d < 0 ? -big : big;
    }
    return (float)d;
}

inline bool to_float(PyObject* o, float* out) {
    double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = narrow(d);
    return true;
}

// Text argument, kept alive for the call. An exact str hands over its own
// UTF-8 (the same strict errors and text as encoding it, without a copy);
// anything else goes through its encode method: Default calls encode() and
// wants exactly bytes; Utf8 calls encode("utf-8") and also takes a
// bytearray; Ascii calls encode("ascii").
class Text {
    Ref bytes_;
    const char* s_ = "";

public:
    enum Enc { Default, Utf8, Ascii };
    bool set(PyObject* o, Enc enc = Default) {
        if (PyUnicode_CheckExact(o) && (enc != Ascii || PyUnicode_IS_ASCII(o))) {
            Py_ssize_t n;
            const char* s = PyUnicode_AsUTF8AndSize(o, &n);
            if (!s) return false;
            bytes_ = Ref::borrow(o);
            s_ = s;
            return true;
        }
        if (PyUnicode_CheckExact(o)) {  // not ASCII: raises what encode("ascii") raises
            bytes_ = Ref(PyUnicode_AsASCIIString(o));
        } else {
            Ref meth(PyObject_GetAttrString(o, "encode"));
            if (!meth) return false;
            if (enc == Default) {
                bytes_ = Ref(PyObject_CallNoArgs(meth.get()));
            } else {
                Ref codec(PyUnicode_FromString(enc == Ascii ? "ascii" : "utf-8"));
                bytes_ = Ref(codec ? PyObject_CallOneArg(meth.get(), codec.get()) : nullptr);
            }
        }
        PyObject* b = bytes_.get();
        if (!b) return false;
        if (PyBytes_CheckExact(b)) {
            s_ = PyBytes_AS_STRING(b);
            return true;
        }
        if (enc == Utf8 && PyByteArray_CheckExact(b)) {
            // A private copy: another thread may resize the bytearray while
            // the library reads it without the interpreter lock.
            bytes_ = Ref(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(b), PyByteArray_GET_SIZE(b)));
            if (!bytes_) return false;
            s_ = PyBytes_AS_STRING(bytes_.get());
            return true;
        }
        if (b == Py_None)
            PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        else if (enc == Utf8)
            PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b)->tp_name);
        else
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(b)->tp_name);
        bytes_ = Ref();
        return false;
    }
    const char* c_str() const { return s_; }
    operator const char*() const { return s_; }
};

// ------------------------------------------------------- argument parsing

// Compile-time text, so that generic methods can carry their own names.
template <size_t N>
struct Name {
    char s[N];
    constexpr Name(const char (&v)[N]) { std::copy_n(v, N, s); }
};

// One parameter of a signature: "name", "name=default" (optional) or
// "*name=default" (keyword-only, and so are those after it).
template <Name p>
struct Param {
    static constexpr bool kwonly = p.s[0] == '*';
    static constexpr size_t begin = kwonly ? 1 : 0;
    static constexpr size_t end = [] {
        size_t i = begin;
        while (p.s[i] && p.s[i] != '=') ++i;
        return i;
    }();
    static constexpr bool optional = p.s[end] == '=';
    static constexpr auto name = [] {
        std::array<char, end - begin + 1> a{};
        for (size_t i = begin; i < end; ++i) a[i - begin] = p.s[i];
        return a;
    }();
};

// A method's name and parameters: the one source of its table entry, its
// text signature (what inspect.signature reads) and its argument errors.
template <Name fname, Name... params>
struct Sig {
    static constexpr const char* name = fname.s;
    static constexpr auto key = fname;  // the name as a template argument
    static constexpr size_t n = sizeof...(params);
    static constexpr const char* names[n + 1] = {Param<params>::name.data()..., nullptr};
    static constexpr size_t required = (0 + ... + (Param<params>::optional ? 0 : 1));
    static constexpr size_t positional = [] {
        constexpr bool kw[n + 1] = {Param<params>::kwonly..., true};
        size_t i = 0;
        while (!kw[i]) ++i;
        return i;
    }();
    // "name($self, a, b=None, *, c=None)\n--\n\n" followed by `doc`; with
    // out == nullptr only counts.
    static constexpr size_t write(char* out, const char* doc) {
        size_t k = 0;
        auto put = [&](const char* t) {
            for (; *t; ++t, ++k)
                if (out) out[k] = *t;
        };
        put(fname.s);
        put("($self");
        (
            [&] {
                put(", ");
                if constexpr (Param<params>::kwonly) put("*, ");
                put(params.s + Param<params>::begin);
            }(),
            ...);
        put(")\n--\n\n");
        put(doc);
        if (out) out[k] = 0;
        return k + 1;
    }
    static_assert(required <= positional, "required parameters come first and are positional");
};
#define KELO_SIG(...) ::kelo::Sig<__VA_ARGS__>

// The docstring of a method: its text signature, then `doc`.
template <class S, Name doc>
struct DocText {
    static constexpr auto text = [] {
        std::array<char, S::write(nullptr, doc.s)> a{};
        S::write(a.data(), doc.s);
        return a;
    }();
};

// Parameters of a METH_FASTCALL | METH_KEYWORDS method, parsed against its
// signature: positional-or-keyword, then keyword-only.
struct Args {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;

    template <class S, size_t N>
    bool parse(PyObject* (&out)[N]) const {
        static_assert(N == S::n, "one slot per parameter");
        if (!kwnames && (size_t)nargs == S::positional && S::positional == N) {  // the common case
            for (size_t i = 0; i < N; ++i) out[i] = args[i];
            return true;
        }
        return parse_n(S::name, S::names, out, N, S::required, S::positional);
    }
    template <class S>
    bool parse() const {
        static_assert(S::n == 0, "a method without parameters");
        if (nargs == 0 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return true;
        if (kwnames && PyTuple_GET_SIZE(kwnames))
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", S::name, PyTuple_GET_ITEM(kwnames, 0));
        else
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", S::name, nargs);
        return false;
    }

private:
    bool count_error(const char* fname, size_t n, size_t required, Py_ssize_t given) const {
        const char* how = n == required ? "exactly" : (size_t)given < required ? "at least" : "at most";
        size_t bound = (size_t)given < required ? required : n;
        PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s (%zd given)", fname, how, bound, bound == 1 ? "" : "s", given);
        return false;
    }
    bool parse_n(const char* fname, const char* const* names, PyObject** out, size_t n, size_t required, size_t positional) const {
        if ((size_t)nargs > positional) return count_error(fname, positional, required, nargs);
        for (size_t i = 0; i < n; ++i) out[i] = i < (size_t)nargs ? args[i] : nullptr;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            size_t i = 0;
            while (i < n && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
                return false;
            }
            out[i] = args[nargs + k];
        }
        for (size_t i = 0; i < required; ++i)
            if (!out[i]) {
                if (nkw) {
                    PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", fname, names[i], i + 1);
                    return false;
                }
                return count_error(fname, positional, required, nargs);
            }
        return true;
    }
};

#define KELO_METHOD(name) \
    static PyObject* name([[maybe_unused]] PyObject* self, [[maybe_unused]] PyObject* const* args, [[maybe_unused]] Py_ssize_t nargs, [[maybe_unused]] PyObject* kwnames)
#define KELO_ARGS ::kelo::Args{args, nargs, kwnames}
#define KELO_FASTCALL(fn) (PyCFunction)(void (*)(void))(fn), METH_FASTCALL | METH_KEYWORDS
// One method table row: its signature (a KELO_SIG), its docstring after
// the signature, and the method template instantiated with the signature
// first, then the template's further arguments.
#define KELO_DEF(sig, doc, fn, ...) \
    {sig::name, KELO_FASTCALL((fn<sig __VA_OPT__(, ) __VA_ARGS__>)), ::kelo::DocText<sig, doc>::text.data()}

// ------------------------------------------------------------ shared idioms

// An interned str made once per text, for lookups by a fixed name.
template <Name text>
inline PyObject* interned() {
    static PyObject* s = PyUnicode_InternFromString(text.s);  // held for good; null after a failure
    return s;
}

// True when `self` is exactly this module's class and the class still holds
// the methods it was built with: then its private methods are the C ones and
// may be called directly. A subclass, or a class whose methods were replaced,
// goes the long way by name.
inline bool pristine(PyObject* self) {
    PyTypeObject* t = Py_TYPE(self);
    if (t != g.cls || !g.cls_methods) return false;
    unsigned int tag = t->tp_version_tag;
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) tag = 0;
#endif
    if (tag && tag == g.cls_tag) return true;
    // The class was changed (or not looked at since): compare its methods.
    PyObject* dict = t->tp_dict;
    for (auto& [name, descr] : *g.cls_methods)
        if (PyDict_GetItemWithError(dict, name) != descr) {
            PyErr_Clear();
            return false;
        }
    Ref any(PyObject_GetAttr((PyObject*)t, g.cls_methods->front().first));  // gives the class a version tag
    PyErr_Clear();
    g.cls_tag = t->tp_version_tag;
    return true;
}

// Remembers the module's functional class and its method descriptors.
inline bool remember_class(PyTypeObject* type, PyMethodDef* methods) {
    auto* list = new (std::nothrow) std::vector<std::pair<PyObject*, PyObject*>>();
    if (!list) {
        PyErr_NoMemory();
        return false;
    }
    g.cls_methods = list;  // held for good, like the class
    for (PyMethodDef* m = methods; m && m->ml_name; ++m) {
        PyObject* name = PyUnicode_InternFromString(m->ml_name);
        PyObject* descr = name ? PyDict_GetItemWithError(type->tp_dict, name) : nullptr;
        if (!descr) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "%s", m->ml_name);
            Py_XDECREF(name);
            return false;
        }
        try {
            list->emplace_back(name, Ref::borrow(descr).release());
        } catch (...) {
            PyErr_NoMemory();
            return false;
        }
    }
    g.cls = type;
    return true;
}

// self.<name>(args...), looked up on the object so that subclasses are honoured.
template <Name name, class... A>
inline PyObject* call_method(PyObject* self, A*... a) {
    PyObject* meth = interned<name>();
    PyObject* argv[] = {self, a...};
    return meth ? PyObject_VectorcallMethod(meth, argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr) : nullptr;
}

// __get…Count(): the library's count with the count preset to 0.
template <int (*fn)(kelo_ctx_t*, int*)>
inline PyObject* count_of(PyObject* self) {
    int n = 0;
    return call(self, fn, &n) ? PyLong_FromLong(n) : nullptr;
}

// __get…Id(index): the identifier of one index, decoded by `decode`.
template <int (*fn)(kelo_ctx_t*, int, const char**), PyObject* (*decode)(const char*)>
inline PyObject* id_at(PyObject* self, int index) {
    const char* id = "";
    return call(self, fn, index, &id) ? decode(id) : nullptr;
}

// The identifier list of a class: its private count and id methods and the
// C functions behind them. `count` makes the count as an int object.
template <Name count_name, PyObject* (*count)(PyObject*), Name id_name, Name param, int (*id_fn)(kelo_ctx_t*, int, const char**),
          PyObject* (*decode)(const char*) = str>
struct IdList {
    using CountSig = Sig<count_name>;
    using IdSig = Sig<id_name, param>;
    static PyObject* id(PyObject* self, int index) { return id_at<id_fn, decode>(self, index); }
    static PyObject* get_count(PyObject* self) { return count(self); }
};

template <class S, class L>
KELO_METHOD(count_method) {
    return KELO_ARGS.parse<S>() ? L::get_count(self) : nullptr;
}

template <class S, class L>
KELO_METHOD(id_method) {
    PyObject* a[1];
    int index;
    if (!KELO_ARGS.parse<S>(a) || !to_int(a[0], &index)) return nullptr;
    return L::id(self, index);
}

// get…Ids(): the count, then the identifier per index, through the private
// methods looked up on self so that subclasses are honoured; directly when
// nothing can have replaced them.
template <class S, class L>
KELO_METHOD(ids_method) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    bool direct = pristine(self);
    Ref count(direct ? L::get_count(self) : call_method<L::CountSig::key>(self));
    if (!count) return nullptr;
    long n = PyLong_AsLong(count.get());
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (direct) {
        Ref list(PyList_New(n > 0 ? n : 0));
        if (!list) return nullptr;
        for (long i = 0; i < n; ++i) {
            PyObject* id = L::id(self, (int)i);
            if (!id) return nullptr;
            PyList_SET_ITEM(list.get(), i, id);
        }
        return list.release();
    }
    Ref list(PyList_New(0));
    Ref meth(PyObject_GetAttr(self, interned<L::IdSig::key>()));
    if (!list || !meth) return nullptr;
    for (long i = 0; i < n; ++i) {
        Ref idx(PyLong_FromLong(i));
        Ref id(idx ? PyObject_CallOneArg(meth.get(), idx.get()) : nullptr);
        if (!id || PyList_Append(list.get(), id.get()) < 0) return nullptr;
    }
    return list.release();
}

// The three rows of an identifier list: get…Ids() and its two private methods.
#define KELO_IDS(sig, doc, L)                                                                                        \
    KELO_DEF(sig, doc, ::kelo::ids_method, L), KELO_DEF(L::CountSig, "Number of the identifiers.", ::kelo::count_method, L), \
        KELO_DEF(L::IdSig, "Identifier by index.", ::kelo::id_method, L)

// Looks up a module global (then the built-ins), as module-level code would.
template <Name name>
inline PyObject* global() {
    PyObject* key = interned<name>();
    if (!key) return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(g.module), key);
    if (v) return Ref::borrow(v).release();
    if (PyErr_Occurred()) return nullptr;
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
    if (v) return Ref::borrow(v).release();
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.s);
    return nullptr;
}

// Calls a module-global record class (a NamedTuple) with positional values;
// takes ownership of the values, any of which may be null after an error.
template <Name cls, class... V>
inline PyObject* record(V*... values) {
    Ref vals[] = {Ref(values)...};
    for (auto& v : vals)
        if (!v) return nullptr;
    Ref type(global<cls>());
    if (!type) return nullptr;
    PyObject* argv[sizeof...(V) + 1] = {nullptr};
    for (size_t i = 0; i < sizeof...(V); ++i) argv[i + 1] = vals[i].get();
    return PyObject_Vectorcall(type.get(), argv + 1, sizeof...(V) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// ------------------------------------------------------ item methods
// The shapes of most methods: one library call about the context or about
// one identified item, its out values preset and turned into Python.

inline PyObject* py(int v) { return PyLong_FromLong(v); }
inline PyObject* py(unsigned short v) { return PyLong_FromLong(v); }
inline PyObject* py(float v) { return PyFloat_FromDouble(v); }  // widened exactly
inline PyObject* py(const char* v) { return str(v); }
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* truth(int v) { return PyBool_FromLong(v != 0); }
template <class T>
inline PyObject* value(T v) { return py(v); }
template <Name cls, class... T>
inline PyObject* as_record(T... v) { return record<cls>(py(v)...); }
// The value type that a converter bool(PyObject*, T*) fills.
template <class T>
T convert_target(bool (*)(PyObject*, T*));

// fn(ctx, [id,] &outs...) with every out preset, then result(outs...).
template <class... T>
inline PyObject* query(PyObject* self, int (*fn)(kelo_ctx_t*, T*...), PyObject* (*result)(T...)) {
    std::tuple<T...> out{};
    bool ok = std::apply([&](T&... o) { return call(self, fn, &o...); }, out);
    return ok ? std::apply(result, out) : nullptr;
}
template <class... T>
inline PyObject* query(PyObject* self, int (*fn)(kelo_ctx_t*, const char*, T*...), PyObject* (*result)(T...), const char* id) {
    std::tuple<T...> out{};
    bool ok = std::apply([&](T&... o) { return call(self, fn, id, &o...); }, out);
    return ok ? std::apply(result, out) : nullptr;
}

// get…(): a value of the context.
template <class S, auto fn, auto result>
KELO_METHOD(get_method) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    return query(self, fn, result);
}

// get…(id) and actions on an item: a value of the identified item (none
// for an action), the identifier encoded with encode().
template <class S, auto fn, auto result = none>
KELO_METHOD(query_method) {
    PyObject* a[1];
    Text id;
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0])) return nullptr;
    return query(self, fn, result, id.c_str());
}

// set…(id, value): the identifier is encoded before the value is converted.
template <class S, auto fn, auto convert>
KELO_METHOD(assign_method) {
    PyObject* a[2];
    Text id;
    decltype(convert_target(convert)) v{};
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0]) || !convert(a[1], &v) || !call(self, fn, id.c_str(), v)) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ byte buffers

// Name of a buffer item type, for the mismatch message.
inline const char* item_name(const char* format) {
    static const char* const names[][2] = {
        {"c", "char"},  {"b", "signed char"}, {"h", "short"},         {"H", "unsigned short"}, {"i", "int"},
        {"I", "unsigned int"}, {"l", "long"}, {"L", "unsigned long"}, {"q", "long long"},      {"Q", "unsigned long long"},
        {"f", "float"}, {"d", "double"},      {"g", "long double"},   {"?", "bool"},           {"e", "half"},
    };
    for (auto& n : names)
        if (std::strcmp(format, n[0]) == 0) return n[1];
    return format;
}

// A writable, one-dimensional, C-contiguous run of unsigned bytes, exported for the life of the object. Taken through a memoryview,
// so that every exporter's refusal is the same BufferError.
class ByteView {
    Ref memory_;
    Py_buffer view_{};

public:
    ByteView() = default;
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }  // nothing to release after a failed export
    bool get(PyObject* o) {
        memory_ = Ref(PyMemoryView_FromObject(o));
        if (!memory_ || PyObject_GetBuffer(memory_.get(), &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 1, view_.ndim);
            return false;
        }
        const char* f = view_.format ? view_.format : "B";
        if (*f && std::strchr("@=<>!", *f)) ++f;
        if (std::strcmp(f, "B") != 0) {
            PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got '%s'", "'", "unsigned char", "'", item_name(f));
            return false;
        }
        return true;
    }
    // Address of element 0: an empty view has none.
    uint8_t* first() const {
        if (view_.len > 0) return (uint8_t*)view_.buf;
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
        return nullptr;
    }
    size_t size() const { return (size_t)view_.len; }
};

// --------------------------------------------------------------- pickling

[[maybe_unused]] KELO_METHOD(refuse_pickle) {  // a module without classes has no use for it
    (void)self, (void)args, (void)nargs, (void)kwnames;
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}
#define KELO_NO_PICKLE                                                                              \
    {"__reduce__", KELO_FASTCALL(::kelo::refuse_pickle), "__reduce__($self)\n--\n\n"},                 \
    {                                                                                               \
        "__setstate__", KELO_FASTCALL(::kelo::refuse_pickle), "__setstate__($self, state)\n--\n\n" \
    }
#define KELO_END {nullptr, nullptr, 0, nullptr}

// --------------------------------------------------- functional object base

// Checks that `o` is an instance of `type` or None.
inline bool typed_or_none(PyObject* o, PyTypeObject* type) {
    if (o == Py_None || PyObject_TypeCheck(o, type)) return true;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, type->tp_name);
    return false;
}

// Constructor contract: one argument `ctx`, a _Context or None.
inline PyObject* functional_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"ctx", nullptr};
    PyObject* ctx;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:__cinit__", (char**)kwlist, &ctx) || !typed_or_none(ctx, g.context_type))
        return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self) ((FunctionalObject*)self)->context = Ref::borrow(ctx).release();
    return self;
}

inline int functional_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((FunctionalObject*)self)->context);
    return 0;
}

inline int functional_clear(PyObject* self) {
    Py_INCREF(Py_None);
    Py_XSETREF(((FunctionalObject*)self)->context, Py_None);
    return 0;
}

// ------------------------------------------------------------------ reprs
// Reprs ask the library only what cannot fail loudly: whether a device is
// open, then, if it is, about that device. Anything else shows as unknown.

// The connection string of the device open on `context`, or "" when there
// is none (no context, closed, or the library would not say).
inline std::string open_locator(PyObject* context) {
    if (!context || context == Py_None || inherited(context)) return "";
    kelo_ctx_t* h = ((ContextObject*)context)->c_keloCtx;
    int opened = 0;
    const char* locator = nullptr;
    if (!h || invoke(kelo_dev_is_opened, h, &opened) < 0 || !opened) return "";
    if (invoke(kelo_dev_prop_get_connection_string, h, &locator) < 0 || !locator || !*locator) return "?";
    return locator;
}

// The class name as a user sees it: __Chip shows as Chip.
inline const char* shown_name(PyObject* self) {
    const char* name = Py_TYPE(self)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    return std::strncmp(name, "__", 2) == 0 ? name + 2 : name;
}

// <Bias of sim://kelo-0>, <Bias, no device open>; `detail` (may be null)
// adds what the module knows of its open device.
inline PyObject* functional_repr(PyObject* self) {
    std::string locator;
    PyObject* context = ((FunctionalObject*)self)->context;
    if (inherited(context))
        return PyUnicode_FromFormat("<%s of process %ld, unusable after fork()>", shown_name(self), ((ContextObject*)context)->pid);
    try {
        locator = open_locator(((FunctionalObject*)self)->context);
        if (locator.empty()) return PyUnicode_FromFormat("<%s, no device open>", shown_name(self));
        std::string detail = g.repr_detail ? g.repr_detail(self) : std::string();
        return PyUnicode_FromFormat("<%s %sof %s>", shown_name(self), detail.c_str(), locator.c_str());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

inline void functional_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((FunctionalObject*)self)->context);
    type->tp_free(self);
    Py_DECREF(type);
}

// Slots of a functional class: its life cycle functions, methods and doc.
#define KELO_CLASS_SLOTS(new_fn, dealloc_fn, traverse_fn, clear_fn, methods, doc)                                      \
    {Py_tp_new, (void*)(new_fn)}, {Py_tp_dealloc, (void*)(dealloc_fn)}, {Py_tp_traverse, (void*)(traverse_fn)},         \
        {Py_tp_clear, (void*)(clear_fn)}, {Py_tp_methods, (void*)(methods)}, {Py_tp_repr, (void*)::kelo::functional_repr}, \
        {Py_tp_doc, (void*)PyDoc_STR(doc "\n\nReach it through a Device; not meant to be created directly.")}, {0, nullptr}
// ... with no state beyond the context.
#define KELO_FUNCTIONAL_SLOTS(methods, doc)                                                                             \
    KELO_CLASS_SLOTS(::kelo::functional_new, ::kelo::functional_dealloc, ::kelo::functional_traverse, ::kelo::functional_clear, \
                     methods, doc)

#define KELO_TYPE_FLAGS (Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC)

// Creates a class from its spec and publishes it under its short name. A
// private class (`__Chip`) is published once more without the underscores
// (`Chip`), so that users can name it in annotations; its __name__ stays.
inline PyTypeObject* add_type(PyObject* module, PyType_Spec* spec) {
    PyObject* type = PyType_FromModuleAndSpec(module, spec, nullptr);
    if (!type) return nullptr;
    const char* name = ((PyTypeObject*)type)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    if (PyModule_AddType(module, (PyTypeObject*)type) < 0 ||
        (std::strncmp(name, "__", 2) == 0 && PyModule_AddObjectRef(module, name + 2, type) < 0)) {
        Py_DECREF(type);
        return nullptr;
    }
    Py_DECREF(type);  // the module keeps it
    return (PyTypeObject*)type;
}

// ------------------------------------------------------ import-time binding

// Imports a type object and checks its instance size against the layout
// this module was built with: smaller fails the import, larger warns.
inline PyTypeObject* import_type(const char* module, const char* name, Py_ssize_t size) {
    Ref mod(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    Ref obj(PyObject_GetAttrString(mod.get(), name));
    if (!obj) return nullptr;
    if (!PyType_Check(obj.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
        return nullptr;
    }
    auto* type = (PyTypeObject*)obj.get();
    if (type->tp_basicsize < size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                     module, name, size, type->tp_basicsize);
        return nullptr;
    }
    if (type->tp_basicsize > size &&
        PyErr_WarnFormat(nullptr, 0, "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd from PyObject",
                         module, name, size, type->tp_basicsize) < 0)
        return nullptr;
    return (PyTypeObject*)obj.release();  // held by this module for good
}

// Binds the module to kelosdk.context: the _Context type and the package's
// callback state.
inline bool bind_context() {
    if (!(g.context_type = import_type("kelosdk.context", "_Context", sizeof(ContextObject)))) return false;
    return (g.shared = (Shared*)PyCapsule_Import("kelosdk.context._shared", 0)) != nullptr;
}

// Binds the module to kelosdk.errors: its status table (_BY_STATUS) and
// base exception, then the module attribute `errors`.
inline bool bind_errors(PyObject* module) {
    Ref errors(PyImport_ImportModule("kelosdk.errors"));
    if (!errors) return false;
    if (!(g.base_exc = (PyObject*)import_type("kelosdk.errors", "KeloSdkError", sizeof(PyBaseExceptionObject)))) return false;
    Ref table(PyObject_GetAttrString(errors.get(), "_BY_STATUS"));
    if (!table) return false;
    if (!PyDict_Check(table.get())) {
        PyErr_SetString(PyExc_TypeError, "kelosdk.errors._BY_STATUS is not a dict");
        return false;
    }
    PyObject *key, *type;
    Py_ssize_t pos = 0;
    g.statuses = 0;
    while (PyDict_Next(table.get(), &pos, &key, &type)) {
        int status;
        if (!to_int(key, &status)) return false;
        if (!PyType_Check(type) || !PyType_IsSubtype((PyTypeObject*)type, (PyTypeObject*)g.base_exc) ||
            ((PyTypeObject*)type)->tp_basicsize < (Py_ssize_t)sizeof(PyBaseExceptionObject) || g.statuses == ModuleState::kMaxStatuses) {
            PyErr_Format(PyExc_TypeError, "kelosdk.errors._BY_STATUS: no exception type for status %d", status);
            return false;
        }
        g.by_status[g.statuses++] = {status, Ref::borrow(type).release()};  // held for good
    }
    return PyModule_AddObjectRef(module, "errors", errors.get()) == 0;
}

inline bool bind_core(PyObject* module) { return bind_context() && bind_errors(module); }

// Runs Python source as module-level statements of this module.
inline bool run_statements(PyObject* module, const char* source) {
    PyObject* dict = PyModule_GetDict(module);
    Ref code(Py_CompileString(source, PyModule_GetName(module), Py_file_input));
    Ref r(code ? PyEval_EvalCode(code.get(), dict, dict) : nullptr);
    return (bool)r;
}

// Refuses a second initialisation of the module in the same process.
// Only the main interpreter may import it: the library's callbacks reach
// one interpreter.
inline bool first_init(PyObject* module, const char* short_name) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, "kelosdk.%s can only be imported in the main interpreter, not in a subinterpreter", short_name);
        return false;
    }
    if (g.module) {
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.", short_name);
        return false;
    }
    g.module = module;
    g.interp = PyInterpreterState_Get();
    return true;
}

// ---------------------------------------------------------- callback lock

// The lock for a trampoline on any thread. A native thread that Python has
// never seen gets one thread state, kept for the thread's life, instead of a
// new one per call. After the exit guard has run, ok() is false and the
// trampoline drops its item instead of waiting for a lock it never gets.
struct NativeThread {
    PyThreadState* ts = nullptr;
    ~NativeThread() {
        if (!ts) return;
        Shared& sh = *g.shared;
        sh.inflight.fetch_add(1);
        if (!sh.closing.load() && !finalizing()) {
            PyEval_RestoreThread(ts);
            PyThreadState_Clear(ts);
            PyThreadState_DeleteCurrent();
        }  // else the interpreter frees it when it finalizes
        sh.inflight.fetch_sub(1);
    }
};
inline thread_local NativeThread t_native;

class CallbackLock {
    enum { None, Own, Ensured } mode_ = None;
    PyGILState_STATE st_{};

public:
    CallbackLock() {
        Shared& sh = *g.shared;
        sh.inflight.fetch_add(1);
        if (sh.closing.load() || finalizing()) {
            sh.inflight.fetch_sub(1);
            return;
        }
        if (!t_native.ts && g.keep_thread_states.load(std::memory_order_relaxed) && !PyGILState_GetThisThreadState())
            t_native.ts = PyThreadState_New(g.interp);
        if (t_native.ts && PyGILState_GetThisThreadState() == t_native.ts && !PyGILState_Check()) {
            PyEval_RestoreThread(t_native.ts);
            mode_ = Own;
        } else {
            st_ = PyGILState_Ensure();
            mode_ = Ensured;
        }
    }
    ~CallbackLock() {
        if (mode_ == Own)
            PyEval_SaveThread();
        else if (mode_ == Ensured)
            PyGILState_Release(st_);
        if (mode_ != None) g.shared->inflight.fetch_sub(1);
    }
    CallbackLock(const CallbackLock&) = delete;
    CallbackLock& operator=(const CallbackLock&) = delete;
    bool ok() const { return mode_ != None; }
};

// At exit, before the interpreter finalizes: close the door to trampolines
// and let those already in finish, with the lock released so they can. A
// callable that never returns (blocked on a full queue, say) is given
// a bounded wait (2 s unless changed), and Ctrl-C ends the wait; then the interpreter goes on without
// it, and nothing that could wait for it (the context's deletion) is done.
// The first module's guard does the work, the others find the door closed.
inline PyObject* exit_guard(PyObject*, PyObject*) {
    Shared& sh = *g.shared;
    if (sh.closing.exchange(true)) Py_RETURN_NONE;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(sh.exit_wait.load()));
    while (sh.inflight.load() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            sh.abandoned.store(true);
            break;
        }
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Py_END_ALLOW_THREADS
        if (PyErr_CheckSignals() < 0) {
            sh.abandoned.store(sh.inflight.load() > 0);
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

inline bool register_exit_guard(PyObject* module) {
    static PyMethodDef def = {"_exit_guard", (PyCFunction)exit_guard, METH_NOARGS, nullptr};
    Ref fn(PyCFunction_NewEx(&def, nullptr, module));
    Ref atexit(PyImport_ImportModule("atexit"));
    Ref r(fn && atexit ? PyObject_CallMethod(atexit.get(), "register", "O", fn.get()) : nullptr);
    return (bool)r;
}

// Orders the registrations of one object, so that the record the library
// holds is the one the binding keeps. Taken with the interpreter lock
// released, so that a thread holding it can always get the interpreter lock
// back; a fork() voids a lock that a thread the child lacks may hold.
class RegistrationLock {
    std::mutex m_;
    unsigned forks_ = 0;

public:
    // With the interpreter lock held; returns with both held.
    void acquire() {
        unsigned forks = g.shared->forks.load();
        if (forks_ != forks) {
            new (&m_) std::mutex();
            forks_ = forks;
        }
        if (m_.try_lock()) return;
        Py_BEGIN_ALLOW_THREADS
        m_.lock();
        Py_END_ALLOW_THREADS
    }
    void release() { m_.unlock(); }
};

class Registering {
    RegistrationLock& lock_;

public:
    explicit Registering(RegistrationLock& lock) : lock_(lock) { lock_.acquire(); }
    ~Registering() { lock_.release(); }
    Registering(const Registering&) = delete;
    Registering& operator=(const Registering&) = delete;
};

// A callback record for `callable` (may be null), owned by the _Context
// `context`.
inline PyRef* new_record(PyObject* context, PyObject* callable) {
    auto* ctx = (ContextObject*)context;
    if (!ctx->records && !(ctx->records = new (std::nothrow) PyRef())) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto* rec = new (std::nothrow) PyRef();
    if (!rec) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyRef* head = ctx->records;
    rec->next = head;
    rec->prev = head->prev;
    head->prev->next = rec;
    head->prev = rec;
    rec->obj = Ref::borrow(callable).release();
    g.shared->records.fetch_add(1, std::memory_order_relaxed);
    return rec;
}

// Drops the record's callable; the record stays where it is.
inline void release_record(PyRef* rec) {
    if (rec) Py_CLEAR(rec->obj);
}

// Unlinks and frees a record no delivery can use any more. The callable
// goes last, as dropping it may run any code.
inline void free_record(PyRef* rec) {
    PyObject* obj = std::exchange(rec->obj, nullptr);
    rec->prev->next = rec->next;
    rec->next->prev = rec->prev;
    delete rec;
    g.shared->records.fetch_sub(1, std::memory_order_relaxed);
    Py_XDECREF(obj);
}

}  // namespace kelo

#if PY_VERSION_HEX >= 0x030C0000
#define KELO_MODULE_EXTRA_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define KELO_MODULE_EXTRA_SLOTS
#endif

// Module definition with multi-phase initialisation; exec_fn fills the module.
#define KELO_MODULE(name, exec_fn, methods, doc)                                                                 \
    static PyModuleDef_Slot module_slots[] = {{Py_mod_exec, (void*)(exec_fn)}, KELO_MODULE_EXTRA_SLOTS{0, nullptr}}; \
    static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kelosdk." #name, PyDoc_STR(doc), 0, methods,            \
                                     module_slots, nullptr, nullptr, nullptr};                                      \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&module_def); }

namespace kelo {
// Import of a module whose one class is a functional class: first_init,
// the class published, the core bound, the class remembered, then the
// module's own Python statements (may be null).
inline int exec_functional(PyObject* module, const char* short_name, PyType_Spec* spec, PyMethodDef* methods, const char* statements) {
    PyTypeObject* type;
    if (!first_init(module, short_name) || !(type = add_type(module, spec)) || !bind_core(module) || !remember_class(type, methods))
        return -1;
    return !statements || run_statements(module, statements) ? 0 : -1;
}
}  // namespace kelo

// A module with one functional class, kelosdk.<name>.<cls>, of layout
// FunctionalObject; `statements` is Python run in the module (or nullptr).
#define KELO_FUNCTIONAL_MODULE(name, cls, methods, class_doc, statements, doc)                                         \
    namespace {                                                                                                          \
    PyType_Slot functional_slots[] = {KELO_FUNCTIONAL_SLOTS(methods, class_doc)};                                        \
    PyType_Spec functional_spec = {"kelosdk." #name "." #cls, sizeof(::kelo::FunctionalObject), 0, KELO_TYPE_FLAGS,       \
                                   functional_slots};                                                                    \
    int functional_exec(PyObject* module) {                                                                              \
        return ::kelo::exec_functional(module, #name, &functional_spec, methods, statements);                             \
    }                                                                                                                    \
    }                                                                                                                    \
    KELO_MODULE(name, functional_exec, nullptr, doc)
