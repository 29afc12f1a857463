// kelosdk.monitor: monitor values and monitor events.
#include "layouts.hpp"

namespace {
using namespace kelo;

PyObject* monitor_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    auto* self = (MonitorObject*)functional_new(type, args, kwds);
    if (!self) return nullptr;
    self->onValueChanged = new (std::nothrow) RecordMap();
    self->onAvailChanged = new (std::nothrow) RecordMap();
    if (!self->onValueChanged || !self->onAvailChanged) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return (PyObject*)self;
}

// The context owns the records and may go now: forget them.
int monitor_clear(PyObject* self) {
    auto* mon = (MonitorObject*)self;
    if (mon->onValueChanged) mon->onValueChanged->forget();
    if (mon->onAvailChanged) mon->onAvailChanged->forget();
    return functional_clear(self);
}

void monitor_dealloc(PyObject* self) {
    auto* mon = (MonitorObject*)self;
    PyObject_GC_UnTrack(self);
    // The records stay with the context: the library may still deliver to them.
    delete std::exchange(mon->onValueChanged, nullptr);
    delete std::exchange(mon->onAvailChanged, nullptr);
    functional_dealloc(self);
}

// --------------------------------------------------------------- values

using GetDataType = KELO_SIG("_Monitor__getDataType", "monId");

template <class S>
KELO_METHOD(get_data_type) {
    PyObject* a[1];
    Text id;
    const char* type = "";
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0], Text::Utf8) || !call(self, kelo_mon_datatype, id.c_str(), &type)) return nullptr;
    return str(type);
}

// The value after the monitor's data type: "float" and "int" give a value,
// any other type None. The type comes from the private method, looked up on
// self, unless nothing can have replaced it: then straight from the library.
template <class S>
KELO_METHOD(fetch_value) {
    PyObject* a[1];
    Text id;
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0], Text::Utf8)) return nullptr;
    bool is_float, is_int;
    if (pristine(self) && PyUnicode_CheckExact(a[0])) {
        const char* type = "";
        if (!call(self, kelo_mon_datatype, id.c_str(), &type)) return nullptr;
        is_float = type && std::strcmp(type, "float") == 0;
        is_int = type && std::strcmp(type, "int") == 0;
        if (!is_float && !is_int && !Ref(str(type))) return nullptr;  // text the private method could not decode
    } else {
        Ref type(call_method<GetDataType::key>(self, a[0]));
        if (!type) return nullptr;
        int same = PyObject_RichCompareBool(type.get(), interned<"float">(), Py_EQ);
        if (same < 0) return nullptr;
        is_float = same;
        if (!is_float && (same = PyObject_RichCompareBool(type.get(), interned<"int">(), Py_EQ)) < 0) return nullptr;
        is_int = !is_float && same;
    }
    if (is_float) return query(self, kelo_mon_fetch_value_float, value<float>, id.c_str());
    if (is_int) return query(self, kelo_mon_fetch_value_int, value<int>, id.c_str());
    Py_RETURN_NONE;
}

// --------------------------------------------------------------- events

// One event as the getters report it, read without the lock. The first
// failing getter ends the reading, so nothing it left unset is used.
struct Event {
    kelo_mon_t* mon;
    int status = 0;
    const char* id = "";
    const char* type = "";
    int available = 0, ivalue = 0, warning = 0, error = 0;
    float fvalue = 0.0f;

    template <class T>
    bool get(int (*fn)(kelo_mon_t*, T*), T* out) {
        if ((status = fn(mon, out)) < 0) return false;
        if constexpr (std::is_same_v<T, const char*>)
            if (!*out) *out = "";
        return true;
    }
    bool is(const char* name) const { return std::strcmp(type, name) == 0; }
    bool type_and_value() {
        return get(kelo_mon_event_datatype, &type) &&
               (is("float") ? get(kelo_mon_event_get_value_as_float, &fvalue) : get(kelo_mon_event_get_value_as_int, &ivalue));
    }
    // The value as Python sees it; null without an exception for another type.
    PyObject* value() const { return is("float") ? PyFloat_FromDouble(fvalue) : is("int") ? PyLong_FromLong(ivalue) : nullptr; }
};

// Delivers an event read into `e` to the record `userdata`, with the lock.
// `build` makes the argument of the callable; null without an exception
// means there is nothing to deliver. Any exception is reported and cleared.
template <class Build>
void deliver(const Event& e, void* userdata, const char* where, Build build) {
    CallbackLock lock;
    if (!lock.ok()) return;
    auto* rec = (PyRef*)userdata;
    if (!rec || !rec->obj) return;  // released by finalize() or a newer registration
    Ref func = Ref::borrow(rec->obj);  // the callable may drop the record's reference
    if (e.status < 0) {
        const char* msg = "";
        kelo_mon_get_last_error(e.mon, &msg);
        fail(e.status, msg);
    } else if (Ref arg{build()}) {
        Ref(PyObject_CallOneArg(func.get(), arg.get()));
    }
    if (PyErr_Occurred()) unraisable(where);
}

void on_monitor_changed_cb(kelo_mon_t* mon, void* userdata) {
    Event e{mon};
    e.get(kelo_mon_event_id, &e.id) && e.type_and_value() && e.get(kelo_mon_event_is_warning_condition_met, &e.warning) &&
        e.get(kelo_mon_event_is_error_condition_met, &e.error);
    deliver(e, userdata, "kelosdk.monitor.on_monitor_changed_cb", [&]() -> PyObject* {
        PyObject* v = e.value();
        return v ? record<"MonitorDataOnValueChanged">(str(e.id), v, PyLong_FromLong(e.warning), PyLong_FromLong(e.error)) : nullptr;
    });
}

void on_monitor_available_cb(kelo_mon_t* mon, void* userdata) {
    Event e{mon};
    e.get(kelo_mon_event_id, &e.id) && e.get(kelo_mon_event_is_available, &e.available) && (!e.available || e.type_and_value());
    deliver(e, userdata, "kelosdk.monitor.on_monitor_available_cb", [&]() -> PyObject* {
        PyObject* v = e.available ? e.value() : Ref::borrow(Py_None).release();
        return v ? record<"MonitorDataOnAvailabilityChanged">(str(e.id), v) : nullptr;
    });
}

// Registers `func` for one event kind of a monitor. The library is handed
// the same record for every registration of the monitor and kind, owned by
// the context so that it stays valid for as long as the library may
// deliver; an accepted registration puts its callable in the record, so an
// event already on its way reaches the newest callable, and concurrent
// registrations cannot leave the library with a record the binding let go.
// A refused registration leaves the previous one in force.
template <class S, RecordMap* MonitorObject::*map, class F, int (*set)(kelo_ctx_t*, const char*, F, void*), F trampoline>
KELO_METHOD(set_callback) {
    PyObject* a[2];
    Text id;
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0], Text::Utf8) || !handle(self, &h)) return nullptr;
    RecordMap* records = ((MonitorObject*)self)->*map;
    std::string key(id.c_str());  // cut at a NUL, as the library's text
    PyRef* rec = records->get(key);
    if (!rec) {
        if (!(rec = new_record(((FunctionalObject*)self)->context, nullptr))) return nullptr;
        try {
            records->put(key, rec);
        } catch (const std::bad_alloc&) {
            free_record(rec);
            return PyErr_NoMemory();
        }
    }
    ++rec->pending;
    int status = invoke(set, h, id.c_str(), trampoline, (void*)rec);
    --rec->pending;
    if (status < 0) {
        if (!rec->taken && !rec->pending) {
            records->erase(rec);  // never the library's
            free_record(rec);
        }
        check(h, status);
        return nullptr;
    }
    rec->taken = true;
    Py_XSETREF(rec->obj, Ref::borrow(a[1]).release());
    Py_RETURN_NONE;
}

using Monitors = IdList<"_Monitor__getCount", count_of<kelo_mon_count>, "_Monitor__getId", "monIdx", kelo_mon_id>;

PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getIds"), "Returns the identifiers of the monitors, in index order.", Monitors),
    KELO_DEF(GetDataType, "Returns the data type of a monitor's values (\"float\", \"int\", ...).", get_data_type),
    KELO_DEF(KELO_SIG("fetchValue", "monId"),
             "Returns the current value of a monitor: a float for data type \"float\", an int for \"int\",\n"
             "None for any other data type.",
             fetch_value),
    KELO_DEF(KELO_SIG("setOnValueChangedCallback", "monitorId", "func"),
             "func(MonitorDataOnValueChanged) is called, on a library thread, whenever the\n"
             "monitor's value changes. A later registration for the same monitor replaces this one.\n"
             "An exception raised by func is reported through sys.unraisablehook.",
             set_callback, &MonitorObject::onValueChanged, kelo_mon_valuechanged_func, kelo_mon_event_set_onvaluechanged,
             on_monitor_changed_cb),
    KELO_DEF(KELO_SIG("setOnAvailabilityChangedCallback", "monitorId", "func"),
             "func(MonitorDataOnAvailabilityChanged) is called, on a library thread,\n"
             "whenever the monitor becomes available (value set) or unavailable (value None). A later\n"
             "registration for the same monitor replaces this one.",
             set_callback, &MonitorObject::onAvailChanged, kelo_mon_availabilitychanged_func, kelo_mon_event_set_onavailabilitychanged,
             on_monitor_available_cb),
    KELO_NO_PICKLE,
    KELO_END,
};

PyType_Slot slots[] = {KELO_CLASS_SLOTS(monitor_new, monitor_dealloc, functional_traverse, monitor_clear, methods, "Monitors of the device.")};
PyType_Spec spec = {"kelosdk.monitor.__Monitor", sizeof(MonitorObject), 0, KELO_TYPE_FLAGS, slots};

const char statements[] = R"(
from typing import NamedTuple

class MonitorDataOnValueChanged(NamedTuple):
    """Information about a monitor, delivered on a value change.

    Args:
        id: identifier of the monitor
        value: the new value (float or int, after the monitor's data type)
        isWarningConditionMet: the library's warning flag (an int)
        isErrorConditionMet: the library's error flag (an int)
    """
    id: "str"
    value: "int | float"
    isWarningConditionMet: "bool"
    isErrorConditionMet: "bool"

class MonitorDataOnAvailabilityChanged(NamedTuple):
    """Information about a monitor, delivered on an availability change.

    Args:
        id: identifier of the monitor
        value: the current value while the monitor is available; None when it became unavailable
    """
    id: "str"
    value: "int | float | None"

from kelosdk._records import document
document(MonitorDataOnValueChanged)
document(MonitorDataOnAvailabilityChanged)
del document
)";

int exec(PyObject* module) { return exec_functional(module, "monitor", &spec, methods, statements) < 0 || !register_exit_guard(module) ? -1 : 0; }
}  // namespace

KELO_MODULE(monitor, exec, nullptr, "Monitors of the device: values and value and availability events.")
