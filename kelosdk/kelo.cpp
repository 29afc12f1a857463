// kelosdk.kelo: Device, enumeration, log forwarding and library versions.
#include "layouts.hpp"

namespace {
using namespace kelo;

// Every slot holds a strong reference. device_new sets all of them to None before anything can
// fail, and clear and del put None back, so member_get and each_field can rely on a non-null value
// until dealloc.
struct DeviceObject {
    PyObject_HEAD
    PyObject* context;  // __context: the _Context every member shares
    PyObject *bias, *board, *chip, *config, *monitor, *trigger, *tandem, *cooling, *acq, *revisions, *props, *regbus, *persist;
};

// The functional objects of a Device, one row each, in construction (and
// release) order. `rank` is the position of the module in the import order.
struct Member {
    const char* attr;
    // The pointer to member lets loops read and write a Device's slot by row, as each_field,
    // member_get and member_set do.
    PyObject* DeviceObject::*field;
    const char* module;
    const char* cls;
    Py_ssize_t size;  // the object layout the class must have
    // exec imports rows in ascending rank, so trigger (rank 0) is imported first and persist (rank
    // 12) last. Ranks 0 to 12 appear once each, so every row is imported exactly once.
    int rank;
    const char* doc;
};
// #attr becomes the Python attribute name, so the attributes are the C field names: device.acq,
// device.props, device.config. The module string gains the "kelosdk." prefix here.
#define MEMBER(attr, module, cls, layout, rank, doc) {#attr, &DeviceObject::attr, "kelosdk." module, cls, sizeof(layout), rank, doc}
// Row order is the order in which device_new builds the members and dealloc releases them. chip
// precedes acq, so self->chip already exists when the acquisition object is constructed.
constexpr Member members[] = {
    MEMBER(bias, "bias", "__Bias", FunctionalObject, 3, "__Bias object: gives access to the bias supplies."),
    MEMBER(board, "board", "__Board", FunctionalObject, 2, "__Board object: gives access to the boards and their power."),
    MEMBER(chip, "chip", "__Chip", ChipObject, 5, "__Chip object: gives access to the chips, DACs, thresholds and acquisition modes."),
    MEMBER(config, "configuration", "__Configuration", FunctionalObject, 1,
           "__Configuration object: gives access to configuration loading and the pixel mask."),
    MEMBER(monitor, "monitor", "__Monitor", MonitorObject, 6, "__Monitor object: gives access to the monitors."),
    MEMBER(trigger, "trigger", "__Trigger", FunctionalObject, 0, "__Trigger object: gives access to the trigger and the shutter."),
    MEMBER(tandem, "tandem", "__Tandem", FunctionalObject, 7, "__Tandem object: gives access to external synchronisation."),
    MEMBER(cooling, "cooling", "__Cooling", FunctionalObject, 8, "__Cooling object: gives access to the cooling units."),
    MEMBER(acq, "acquisition", "__Acquisition", AcquisitionObject, 4, "__Acquisition object: gives access to acquisitions and their data."),
    MEMBER(revisions, "revisions", "__Revisions", FunctionalObject, 9, "__Revisions object: gives access to the hardware revisions."),
    MEMBER(props, "identity", "__Identity", FunctionalObject, 10, "__Identity object: gives access to the properties of the opened device."),
    MEMBER(regbus, "regbus", "__Regbus", FunctionalObject, 11, "__Regbus object: gives access to the register bus."),
    MEMBER(persist, "persist", "__Persist", FunctionalObject, 12, "__Persist object: gives access to the non-volatile memories."),
};
#undef MEMBER
constexpr int kMembers = sizeof(members) / sizeof(members[0]);
// Filled by exec from import_type and indexed by row. member_set, finalize and device_new all look
// classes up here.
PyTypeObject* member_type[kMembers];

// Every reference field of a Device, the context first.
template <class F>
void each_field(PyObject* self, F f) {
    // The callback may take PyObject*&, which lets a caller replace each slot in place, as
    // device_new, clear and dealloc do.
    auto* dev = (DeviceObject*)self;
    f(dev->context);
    for (const Member& m : members) f(dev->*m.field);
}

PyObject* context_of(PyObject* self) { return ((DeviceObject*)self)->context; }

// Rows that Device itself looks into.
constexpr int row_of(PyObject* DeviceObject::*field) {
    for (int i = 0; i < kMembers; ++i)
        if (members[i].field == field) return i;
    return -1;
}
// These are evaluated at compile time: with the row order above, kAcq is 8 and kMonitor is 4. A
// field missing from members would give -1.
constexpr int kAcq = row_of(&DeviceObject::acq), kMonitor = row_of(&DeviceObject::monitor);

using SetLogger = KELO_SIG("_Device__setLogger");

// ------------------------------------------------------------ construction

PyObject* device_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = (DeviceObject*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // Filling with None first means a failure at any later step leaves a Device that dealloc,
    // traverse and the finalizer can walk without meeting null.
    each_field((PyObject*)self, [](PyObject*& f) { f = Py_NewRef(Py_None); });
    Ref guard((PyObject*)self);  // a failure below destroys the half-built object
    // From this point on, the guard's release of self runs dealloc and therefore the finalizer.
    // The finalizer returns early while the context is still None.
    PyObject* ctx = PyObject_CallNoArgs((PyObject*)g.context_type);
    if (!ctx) return nullptr;
    Py_SETREF(self->context, ctx);
    // This runs once the context exists, because set_logger takes its handle from self, and it
    // runs before any member is built.
    if (!Ref(call_method<SetLogger::key>((PyObject*)self))) return nullptr;
    for (int i = 0; i < kMembers; ++i) {
        PyObject* type_obj = (PyObject*)member_type[i];
        // The acquisition object reads the chip's selected mode.
        PyObject* obj = members[i].field == &DeviceObject::acq ? PyObject_CallFunctionObjArgs(type_obj, ctx, self->chip, nullptr)
                                                              : PyObject_CallOneArg(type_obj, ctx);
        if (!obj) return nullptr;
        // Py_SETREF drops the placeholder None, so a later failure still leaves every slot valid.
        Py_SETREF(self->*members[i].field, obj);
    }
    return guard.release();
}

// Finalizer: closes a device that is still open. Looks the methods up on the
// object, so subclasses' overrides are used.
void device_finalize(PyObject* self) {
    SavedError saved;
    if (context_of(self) == Py_None) return;  // construction failed before the context
    if (inherited(context_of(self))) return;  // the parent's to close
    // The finalizer looks isOpened and close up on the object, so a subclass's overrides are used.
    // If the isOpened lookup fails, truth becomes -1.
    Ref opened(PyObject_CallMethod(self, "isOpened", nullptr));
    int truth = opened ? PyObject_IsTrue(opened.get()) : -1;
    if (truth > 0) opened = Ref(PyObject_CallMethod(self, "close", nullptr));
    // This covers a failed isOpened, a result whose truth test fails, and a close that raises.
    // Each is reported as unraisable, because a finalizer cannot raise.
    if (truth < 0 || !opened) unraisable("kelosdk.kelo.Device.__del__");
}

// <Device sim://kelo-0 open>, <Device closed>.
PyObject* device_repr(PyObject* self) {
    // A context inherited through fork() is shown with the pid stored in its ContextObject and is
    // not queried.
    if (inherited(context_of(self)))
        return PyUnicode_FromFormat("<%s of process %ld, unusable after fork()>", shown_name(self), ((ContextObject*)context_of(self))->pid);
    try {
        // An empty locator means closed. Building the std::string can throw bad_alloc, which
        // becomes a Python MemoryError.
        std::string locator = open_locator(context_of(self));
        const char* name = shown_name(self);
        return locator.empty() ? PyUnicode_FromFormat("<%s closed>", name) : PyUnicode_FromFormat("<%s %s open>", name, locator.c_str());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Device is a heap type, so traverse visits the type as well as every non-null field. The first
// non-zero result from visit stops all later visits.
int device_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    int r = 0;
    each_field(self, [&](PyObject* f) {
        if (!r && f) r = visit(f, arg);
    });
    return r;
}

int device_clear(PyObject* self) {
    // Slots are reset to None instead of null, so member_get can keep returning Py_NewRef without
    // a null check.
    each_field(self, [](PyObject*& f) { Py_XSETREF(f, Py_NewRef(Py_None)); });
    return 0;
}

void device_dealloc(PyObject* self) {
    // A finalizer that stores self somewhere makes this call return a negative value, and the
    // object must then stay intact.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    each_field(self, [](PyObject*& f) { Py_CLEAR(f); });
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type, and it is released last, after
    // tp_free.
    Py_DECREF(type);
}

// -------------------------------------------------------------- attributes

// The closure of a member's attribute is its row.
PyObject* member_get(PyObject* self, void* closure) { return Py_NewRef(((DeviceObject*)self)->*((const Member*)closure)->field); }

int member_set(PyObject* self, PyObject* value, void* closure) {
    auto* m = (const Member*)closure;
    if (!value) value = Py_None;  // del sets None
    // The row is recovered from the closure's position in members, and a value that is neither
    // None nor an instance of that row's imported class is refused.
    if (!typed_or_none(value, member_type[m - members])) return -1;
    Py_INCREF(value);
    Py_SETREF(((DeviceObject*)self)->*m->field, value);
    return 0;
}

// There is one extra entry, which stays zeroed and ends the table.
PyGetSetDef getset[kMembers + 1] = {};  // filled at import from `members`

// ------------------------------------------------------------- log forward

void log_callback(const char* message, Severity severity, void*) {
    CallbackLock lock;
    if (!lock.ok()) return;
    // Any severity other than the four named ones is logged as critical.
    const char* level = severity == Debug ? "debug" : severity == Info ? "info" : severity == Warning ? "warning" : severity == Error ? "error" : "critical";
    // Each step runs only if the one before it succeeded. The message is stripped and then passed
    // to the "kelosdk" logger's method named by level, and any failure along the chain is reported
    // as unraisable.
    Ref text(str(message));
    Ref stripped(text ? PyObject_CallMethod(text.get(), "strip", nullptr) : nullptr);
    Ref logging(stripped ? global<"logging">() : nullptr);
    Ref logger(logging ? PyObject_CallMethod(logging.get(), "getLogger", "s", "kelosdk") : nullptr);
    Ref r(logger ? PyObject_CallMethod(logger.get(), level, "O", stripped.get()) : nullptr);
    if (!r) unraisable("kelosdk.kelo.__log_func_callback");
}

template <class S>
KELO_METHOD(set_logger) {
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>() || !handle(self, &h)) return nullptr;
    // Only the message part of each line; the library copies the format.
    kelo_log_frmt frmt = {false, false, false, true};
    kelo_log_set_func(h, log_callback, nullptr, &frmt);
    Py_RETURN_NONE;
}

// ------------------------------------------------------------- enumeration

// User data of one enumeration: the list being filled and the first failure.
struct Enumeration {
    PyObject* list;
    PyObject* error = nullptr;  // owned
};

// Only the first failure is kept: exceptions from later devices are taken off the error state and
// dropped, so the error state stays clear for the next callback.
void keep_first_error(Enumeration* e) {
    PyObject* exc = take_raised();
    if (!e->error)
        e->error = exc;
    else
        Py_XDECREF(exc);
}

void enum_callback(kelo_enum_t* en, void* userdata) {
    auto* e = (Enumeration*)userdata;
    const char *conn = "", *product = "", *manufacturer = "", *serial = "", *path = "";
    unsigned short vid = 0, pid = 0;
    int high = 0, super = 0;
    int status = 0;
    // Getters without the lock; the first failure ends this device.
    if ((status = kelo_enum_get_connection_string(en, &conn)) >= 0 && (status = kelo_enum_get_product(en, &product)) >= 0 &&
        (status = kelo_enum_get_manufacturer(en, &manufacturer)) >= 0 && (status = kelo_enum_get_serial_number(en, &serial)) >= 0 &&
        (status = kelo_enum_usb_get_vid_pid(en, &vid, &pid)) >= 0 && (status = kelo_enum_usb_get_instance_path(en, &path)) >= 0 &&
        (status = kelo_enum_usb_is_high_speed(en, &high)) >= 0)
        status = kelo_enum_usb_is_super_speed(en, &super);
    CallbackLock lock;
    if (!lock.ok()) return;
    // fail raises from the status and the library's last error text, and keep_first_error moves
    // that exception into e. Enumeration then continues with the next device.
    if (status < 0) {
        const char* msg = "";
        kelo_enum_get_last_error(en, &msg);
        fail(status, msg);
        keep_first_error(e);
        return;
    }
    Ref rec(record<"DeviceDescriptor">(str(conn), str(product), str(manufacturer), str(serial), PyLong_FromLong(vid),
                   PyLong_FromLong(pid), str(path), PyLong_FromLong(high), PyLong_FromLong(super)));
    bool ok = rec && (PyList_CheckExact(e->list) ? PyList_Append(e->list, rec.get()) == 0
                                                 : (bool)Ref(PyObject_CallMethod(e->list, "append", "O", rec.get())));
    if (!ok) keep_first_error(e);
}

template <class S>
KELO_METHOD(enumerate) {
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>() || !handle(self, &h)) return nullptr;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    Enumeration e{list.get()};
    int count = 0;
    bool ok = check(h, invoke(kelo_dev_enumerate, h, enum_callback, (void*)&e, &count));
    // If the library call itself failed, check has already set its exception, and the stored
    // callback error is dropped in its favour.
    if (e.error) {
        if (ok) {
#if PY_VERSION_HEX >= 0x030C0000
            // PyErr_SetRaisedException steals the reference. The older PyErr_SetObject does not,
            // hence the separate DECREF below.
            PyErr_SetRaisedException(e.error);
#else
            PyErr_SetObject((PyObject*)Py_TYPE(e.error), e.error);
            Py_DECREF(e.error);
#endif
        } else {
            Py_DECREF(e.error);
        }
        return nullptr;
    }
    return ok ? list.release() : nullptr;
}

// ------------------------------------------------------------- open, close

template <class S>
KELO_METHOD(open) {
    PyObject* a[1];
    Text locator;
    if (!KELO_ARGS.parse<S>(a) || !locator.set(a[0]) || !call(self, kelo_dev_open, locator.c_str())) return nullptr;
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(close) {
    if (!KELO_ARGS.parse<S>() || !call(self, kelo_dev_close)) return nullptr;
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(is_opened) {
    int opened = 0;
    if (!KELO_ARGS.parse<S>() || !call(self, kelo_dev_is_opened, &opened)) return nullptr;
    return PyBool_FromLong(opened != 0);
}

// Releases the callables that the library still refers to, each once.
template <class S>
KELO_METHOD(finalize) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    auto* dev = (DeviceObject*)self;
    // A slot can hold None after del or assignment, so only an instance of the row's own class is
    // finalized.
    if (PyObject_TypeCheck(dev->acq, member_type[kAcq])) finalize_acquisition((AcquisitionObject*)dev->acq);
    if (PyObject_TypeCheck(dev->monitor, member_type[kMonitor])) finalize_monitor((MonitorObject*)dev->monitor);
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(enter) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    // __enter__ returns the device itself, with a new reference.
    return Ref::borrow(self).release();
}

using IsOpened = KELO_SIG("isOpened");
using Close = KELO_SIG("close");
using Finalize = KELO_SIG("finalize");

// Closes the device if it is open, then finalizes; never swallows the
// exception that ended the block. A fork()ed child leaving the block of
// its parent's device only lets go of its callables.
template <class S>
KELO_METHOD(exit) {
    // A fork()ed child only finalizes and returns False, so the exception that ended the block, if
    // any, propagates.
    if (inherited(context_of(self))) return Ref(call_method<Finalize::key>(self)) ? Py_NewRef(Py_False) : nullptr;
    Ref opened(call_method<IsOpened::key>(self));
    int truth = opened ? PyObject_IsTrue(opened.get()) : -1;
    // A failed isOpened or close raises in place of returning False.
    if (truth < 0 || (truth && !Ref(call_method<Close::key>(self)))) return nullptr;
    if (!Ref(call_method<Finalize::key>(self))) return nullptr;
    Py_RETURN_FALSE;
}

PyMethodDef device_methods[] = {
    KELO_DEF(SetLogger, "Installs the log forwarding for this device's context.", set_logger),
    KELO_DEF(KELO_SIG("open", "locator"), "Opens the device with the given connection string.", open),
    KELO_DEF(Close, "Closes the device.", close),
    KELO_DEF(IsOpened, "Returns True when a device is open.", is_opened),
    KELO_DEF(KELO_SIG("enumerate"), "Lists the attached devices as DeviceDescriptor records.", enumerate),
    KELO_DEF(Finalize, "Releases the callables registered with the library. Call it once at the end of the work.", finalize),
    KELO_DEF(KELO_SIG("__enter__"), "", enter),
    {"__exit__", KELO_FASTCALL(exit<void>), "__exit__($self, *args)\n--\n\n"},
    KELO_NO_PICKLE,
    KELO_END,
};

const char device_doc[] =
    "A readout device and its library context.\n\n"
    "Workflow: create a Device, call enumerate(), open() the connectionString of one of\n"
    "the returned records, do the work through the attributes (chip, acq, monitor, ...),\n"
    "then close() and finally finalize(). finalize() must be called explicitly at the end\n"
    "of the work; no Device method may be used after it. As a context manager, the\n"
    "device is closed if open and finalized when the block ends.";

PyType_Slot device_slots[] = {
    {Py_tp_new, (void*)device_new},
    {Py_tp_dealloc, (void*)device_dealloc},
    {Py_tp_finalize, (void*)device_finalize},
    {Py_tp_traverse, (void*)device_traverse},
    {Py_tp_clear, (void*)device_clear},
    {Py_tp_methods, (void*)device_methods},
    {Py_tp_getset, (void*)getset},
    {Py_tp_repr, (void*)device_repr},
    {Py_tp_doc, (void*)device_doc},
    {0, nullptr},
};
// The basic size is DeviceObject, so the context and the thirteen slots are part of every
// instance.
PyType_Spec device_spec = {"kelosdk.kelo.Device", sizeof(DeviceObject), 0, KELO_TYPE_FLAGS, device_slots};

// ----------------------------------------------------------------- module

template <class S>
KELO_METHOD(get_runtime_version) {
    int major = 0, minor = 0, patch = 0;
    if (!KELO_ARGS.parse<S>()) return nullptr;
    // The comment is kept as written; it says the version is queried with the lock held because no
    // context is involved.
    kelo_version(&major, &minor, &patch);  // with the lock held: no context
    return record<"SdkVersion">( PyLong_FromLong(major), PyLong_FromLong(minor), PyLong_FromLong(patch));
}

template <class S>
KELO_METHOD(get_compile_time_version) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    return record<"SdkVersion">( PyLong_FromLong(KELO_VERSION_MAJOR), PyLong_FromLong(KELO_VERSION_MINOR), PyLong_FromLong(KELO_VERSION_PATCH));
}

PyMethodDef module_methods[] = {
    KELO_DEF(KELO_SIG("getRuntimeVersion"), "Returns the version of the loaded device library as an SdkVersion.", get_runtime_version),
    KELO_DEF(KELO_SIG("getCompileTimeVersion"), "Returns the device library version the package was built for.", get_compile_time_version),
    KELO_END,
};

const char statements[] = R"(
from typing import NamedTuple
import logging

class DeviceDescriptor(NamedTuple):
    """An attached device as enumeration reports it.

    connectionString: unique locator of the device, what Device.open() takes
    product: product name
    manufacturer: manufacturer name
    serialNumber: serial number
    usbVid: USB vendor id
    usbPid: USB product id
    usbInstancePath: USB instance path
    isHighSpeed: the library's high-speed flag (an int)
    isSuperSpeed: the library's super-speed flag (an int)
    """
    connectionString: "str"
    product: "str"
    manufacturer: "str"
    serialNumber: "str"
    usbVid: "int"
    usbPid: "int"
    usbInstancePath: "str"
    isHighSpeed: "bool"
    isSuperSpeed: "bool"

class SdkVersion(NamedTuple):
    """A version of the device library."""
    major: "int"
    minor: "int"
    patch: "int"
)";

int exec(PyObject* module) {
    // getset must be complete before add_type, because the type is created from device_slots,
    // which refers to it. Each closure points at its own row.
    for (int i = 0; i < kMembers; ++i) getset[i] = {members[i].attr, member_get, member_set, members[i].doc, (void*)&members[i]};
    if (!first_init(module, "kelo") || !add_type(module, &device_spec) || !bind_core(module)) return -1;
    // Each pass looks for the row of one rank. A failed import leaves the module unusable and
    // stops exec.
    for (int rank = 0; rank < kMembers; ++rank)
        for (int i = 0; i < kMembers; ++i)
            if (members[i].rank == rank && !(member_type[i] = import_type(members[i].module, members[i].cls, members[i].size))) return -1;
    if (!register_exit_guard(module)) return -1;
    return run_statements(module, statements) ? 0 : -1;
}
}  // namespace

KELO_MODULE(kelo, exec, module_methods, "Device entry point: Device, enumeration, log forwarding and library versions.")
