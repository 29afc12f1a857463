"""Cost of a method call against its limit, on the simulated device.

    python bench/bench_calls.py

Prints figures, asserts nothing. The limit of a method is a bare
METH_FASTCALL C function that makes the same library calls with the
interpreter lock released around each and returns the same Python value:
this script compiles one such function per method into a small extension
(with the host C++ compiler, against the installed libKeloSdk and the
interface header of this tree), binds it to the same library context as the
package's object, and times both side by side in one run. Each figure is the
median of 5 rounds of 50,000 calls; the ratio is package / limit.

The simulated device does real work in each call, which would hide the
binding's share; so the timed functions are answered by a null library
(compiled here too, put in front of libKeloSdk with LD_PRELOAD, the script
running itself again under it) that both sides call alike. `--simulated`
times against the simulated device instead.
"""

import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import timeit

import kelosdk.kelo as kelo
from kelosdk.standin import library_path, sim

ROUNDS, CALLS = 5, 50_000
HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = os.path.join(HERE, os.pardir, "include")

SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <kelo/kelo.h>

// The first fields of a functional object and of its _Context.
struct Functional { PyObject_HEAD PyObject* context; };
struct Context { PyObject_HEAD kelo_ctx_t* handle; };

static kelo_ctx_t* h;

static PyObject* failed(int status) {
    PyErr_Format(PyExc_RuntimeError, "status %d", status);
    return nullptr;
}
#define CALL(expr) do { int st_; Py_BEGIN_ALLOW_THREADS st_ = (expr); Py_END_ALLOW_THREADS if (st_ < 0) return failed(st_); } while (0)
#define TEXT(o, s) const char* s = PyUnicode_AsUTF8AndSize(o, nullptr); if (!s) return nullptr

static PyObject* bind(PyObject*, PyObject* obj) {
    h = ((Context*)((Functional*)obj)->context)->handle;
    Py_RETURN_NONE;
}

static PyObject* is_opened(PyObject*, PyObject* const*, Py_ssize_t) {
    int opened = 0;
    CALL(kelo_dev_is_opened(h, &opened));
    return PyBool_FromLong(opened);
}

static PyObject* get_bias(PyObject*, PyObject* const* a, Py_ssize_t) {
    TEXT(a[0], id);
    float v = 0;
    CALL(kelo_bias_get(h, id, &v));
    return PyFloat_FromDouble(v);
}

static PyObject* set_dac_value(PyObject*, PyObject* const* a, Py_ssize_t) {
    TEXT(a[0], id);
    int v = (int)PyLong_AsLong(a[1]);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    CALL(kelo_chip_dac_value_set(h, id, v));
    Py_RETURN_NONE;
}

static PyObject* get_dac_value(PyObject*, PyObject* const* a, Py_ssize_t) {
    TEXT(a[0], id);
    int v = 0;
    CALL(kelo_chip_dac_value_get(h, id, &v));
    return PyLong_FromLong(v);
}

static PyObject* get_threshold(PyObject*, PyObject* const* a, Py_ssize_t) {
    TEXT(a[0], id);
    float v = 0;
    CALL(kelo_chip_threshold_get(h, id, &v));
    return PyFloat_FromDouble(v);
}

static PyObject* regbus_read(PyObject*, PyObject* const* a, Py_ssize_t) {
    unsigned long address = PyLong_AsUnsignedLong(a[0]);
    if (address == (unsigned long)-1 && PyErr_Occurred()) return nullptr;
    uint32_t data = 0;
    CALL(kelo_regbus_read(h, (uint32_t)address, &data));
    return PyLong_FromUnsignedLong(data);
}

static PyObject* get_dac_ids(PyObject*, PyObject* const*, Py_ssize_t) {
    int n = 0;
    CALL(kelo_chip_dac_count(h, &n));
    PyObject* list = PyList_New(n > 0 ? n : 0);
    if (!list) return nullptr;
    for (int i = 0; i < n; ++i) {
        const char* name = "";
        int st;
        Py_BEGIN_ALLOW_THREADS st = kelo_chip_dac_name(h, i, &name); Py_END_ALLOW_THREADS
        PyObject* s = st < 0 ? failed(st) : PyUnicode_DecodeUTF8(name, (Py_ssize_t)strlen(name), "strict");
        if (!s) { Py_DECREF(list); return nullptr; }
        PyList_SET_ITEM(list, i, s);
    }
    return list;
}

static PyObject* fetch_value(PyObject*, PyObject* const* a, Py_ssize_t) {
    TEXT(a[0], id);
    const char* type = "";
    CALL(kelo_mon_datatype(h, id, &type));
    if (strcmp(type, "float") == 0) {
        float v = 0;
        CALL(kelo_mon_fetch_value_float(h, id, &v));
        return PyFloat_FromDouble(v);
    }
    if (strcmp(type, "int") == 0) {
        int v = 0;
        CALL(kelo_mon_fetch_value_int(h, id, &v));
        return PyLong_FromLong(v);
    }
    Py_RETURN_NONE;
}

#define FAST(name) {#name, (PyCFunction)(void (*)(void))name, METH_FASTCALL, nullptr}
static PyMethodDef methods[] = {
    {"bind", bind, METH_O, nullptr},
    FAST(is_opened), FAST(get_bias), FAST(set_dac_value), FAST(get_dac_value), FAST(get_threshold),
    FAST(regbus_read), FAST(get_dac_ids), FAST(fetch_value),
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_kelo_limit", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__kelo_limit(void) { return PyModule_Create(&def); }
"""


# The timed functions, answering at once.
NULL_SOURCE = r"""
#include <kelo/kelo.h>
#include <cstring>
static const char* const names[] = {"dac0", "dac1", "dac2", "dac3", "dac4", "dac5", "dac6", "dac7"};
extern "C" {
KELO_API int kelo_dev_is_opened(kelo_ctx_t*, int* opened) { *opened = 1; return 0; }
KELO_API int kelo_bias_get(kelo_ctx_t*, const char*, float* v) { *v = 1.5f; return 0; }
KELO_API int kelo_chip_dac_value_set(kelo_ctx_t*, const char*, int) { return 0; }
KELO_API int kelo_chip_dac_value_get(kelo_ctx_t*, const char*, int* v) { *v = 5; return 0; }
KELO_API int kelo_chip_threshold_get(kelo_ctx_t*, const char*, float* v) { *v = 2.5f; return 0; }
KELO_API int kelo_regbus_read(kelo_ctx_t*, uint32_t address, uint32_t* data) { *data = address; return 0; }
KELO_API int kelo_chip_dac_count(kelo_ctx_t*, int* n) { *n = 8; return 0; }
KELO_API int kelo_chip_dac_name(kelo_ctx_t*, int i, const char** name) { *name = i >= 0 && i < 8 ? names[i] : ""; return i >= 0 && i < 8 ? 0 : -3; }
KELO_API int kelo_mon_datatype(kelo_ctx_t*, const char*, const char** type) { *type = "float"; return 0; }
KELO_API int kelo_mon_fetch_value_float(kelo_ctx_t*, const char*, float* v) { *v = 36.5f; return 0; }
}
"""


def compiler():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        sys.exit("bench_calls: no C++ compiler (set CXX)")
    return cxx


def build_null(folder):
    src, out = os.path.join(folder, "null.cpp"), os.path.join(folder, "libkelonull.so")
    with open(src, "w") as f:
        f.write(NULL_SOURCE)
    subprocess.run([compiler(), "-std=c++20", "-O2", "-shared", "-fPIC", "-I", INCLUDE, src, "-o", out], check=True)
    return out


def build_limit(folder):
    """Compiles and imports the limit module."""
    src = os.path.join(folder, "limit.cpp")
    with open(src, "w") as f:
        f.write(SOURCE)
    libdir = os.path.dirname(library_path())
    out = os.path.join(folder, "_kelo_limit" + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [compiler(), "-std=c++20", "-O2", "-shared", "-fPIC", "-I", INCLUDE, "-I", sysconfig.get_paths()["include"], src,
           "-o", out, "-L", libdir, "-l:" + os.path.basename(library_path()), "-Wl,-rpath," + libdir]
    subprocess.run(cmd, check=True)
    spec = importlib.util.spec_from_file_location("_kelo_limit", out)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


CHUNKS = 25


def round_ns(package, limit, best):
    """One round: CALLS calls of each, interleaved in chunks so that a load
    that comes and goes hits both alike; ns a call of each. `best` keeps the
    fastest chunk of each, which other processes can only have slowed."""
    tp, tq, n = 0.0, 0.0, CALLS // CHUNKS
    for _ in range(CHUNKS):
        a, b = package.timeit(n), limit.timeit(n)
        tp, tq = tp + a, tq + b
        best[0], best[1] = min(best[0], a / n * 1e9), min(best[1], b / n * 1e9)
    return tp / CALLS * 1e9, tq / CALLS * 1e9


def main():
    if "--simulated" not in sys.argv and "KELOSDK_BENCH_NULL" not in os.environ:
        with tempfile.TemporaryDirectory() as folder:
            env = dict(os.environ, KELOSDK_BENCH_NULL="1")
            env["LD_PRELOAD"] = " ".join(filter(None, [build_null(folder), env.get("LD_PRELOAD")]))
            print("null library in front of libKeloSdk (--simulated: the simulated device alone)")
            sys.exit(subprocess.run([sys.executable, "-P", os.path.abspath(__file__)], env=env).returncode)
    s = sim()
    s.reset()
    s.record(False)
    dev = kelo.Device()
    dev.open(dev.enumerate()[0].connectionString)
    chip, bias, regbus, monitor = dev.chip, dev.bias, dev.regbus, dev.monitor
    b0 = bias.getBiasIds()[0]
    dac = chip.getDacIds()[0]
    th = chip.getThresholdIds()[0]
    mon = next(m for m in monitor.getIds() if isinstance(monitor.fetchValue(m), float))
    cases = [
        ("dev.isOpened()", "dev.isOpened()", "lim.is_opened()"),
        (f'bias.getBias("{b0}")', "bias.getBias(b0)", "lim.get_bias(b0)"),
        (f'chip.setDacValue("{dac}", 5)', "chip.setDacValue(dac, 5)", "lim.set_dac_value(dac, 5)"),
        (f'chip.getDacValue("{dac}")', "chip.getDacValue(dac)", "lim.get_dac_value(dac)"),
        (f'chip.getThreshold("{th}")', "chip.getThreshold(th)", "lim.get_threshold(th)"),
        ("regbus.read(16)", "regbus.read(16)", "lim.regbus_read(16)"),
        (f"chip.getDacIds() (count + {len(chip.getDacIds())} names)", "chip.getDacIds()", "lim.get_dac_ids()"),
        ('monitor.fetchValue(...) (type + value)', "monitor.fetchValue(mon)", "lim.fetch_value(mon)"),
    ]
    with tempfile.TemporaryDirectory() as folder:
        lim = build_limit(folder)
        lim.bind(chip)
        names = dict(dev=dev, chip=chip, bias=bias, regbus=regbus, monitor=monitor, lim=lim, b0=b0, dac=dac, th=th, mon=mon)
        print(f"{'method':44} {'package':>10} {'limit':>10} {'ratio':>7} {'best':>7}   (ns a call, median of {ROUNDS} x {CALLS:,}; best: of the fastest {CALLS // CHUNKS:,})")
        for label, package, limit in cases:
            p, q = [], []
            tp, tq = timeit.Timer(package, globals=names), timeit.Timer(limit, globals=names)
            best = [float("inf")] * 2
            for _ in range(ROUNDS):
                a, b = round_ns(tp, tq, best)
                p.append(a)
                q.append(b)
            mp, mq = statistics.median(p), statistics.median(q)
            print(f"{label:44} {mp:10.1f} {mq:10.1f} {mp / mq:6.2f}x {best[0] / best[1]:6.2f}x")
    if "KELOSDK_BENCH_NULL" in os.environ:
        # The null library says a device is open whatever the simulated one
        # thinks: no closing, which would ask it.
        sys.stdout.flush()
        os._exit(0)
    dev.close()
    dev.finalize()


if __name__ == "__main__":
    main()
