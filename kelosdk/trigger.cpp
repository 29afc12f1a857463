// kelosdk.trigger: trigger modes, software trigger and shutter duration.
#include "core.hpp"

#include <cstdio>

namespace {
using namespace kelo;

// A failed trigger's report needs a moment to reach the last error: read it
// after 10 ms, slept through the module's `time` like any Python call (the
// sleep releases the lock while it waits).
template <class S>
KELO_METHOD(fire) {
    kelo_ctx_t* h;
    if (!KELO_ARGS.parse<S>() || !handle(self, &h)) return nullptr;
    int status = invoke(kelo_trigger, h);
    if (status >= 0) Py_RETURN_NONE;
    Ref time(global<"time">());
    if (!time || !Ref(PyObject_CallMethod(time.get(), "sleep", "d", 0.01))) return nullptr;
    check(h, status);
    return nullptr;
}

// Seconds, unchanged, as a C float. A duration that single precision
// turns into 0 would reach the library as 0, "until aborted": refused.
template <class S>
KELO_METHOD(set_shutter_duration) {
    PyObject* a[1];
    double d;
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    if ((d = PyFloat_AsDouble(a[0])) == -1.0 && PyErr_Occurred()) return nullptr;
    float seconds = narrow(d);
    if (d != 0 && seconds == 0) {
        char least[32];
        std::snprintf(least, sizeof least, "%g", (double)FLT_TRUE_MIN);
        PyErr_Format(exc_type(InvalidArgument), "shutter duration %R s is too short for a 32-bit float: give 0 (until aborted) or at least %s s",
                     a[0], least);
        return nullptr;
    }
    if (!call(self, kelo_trigger_set_shutter_duration, seconds)) return nullptr;
    Py_RETURN_NONE;
}

using Modes = IdList<"_Trigger__getModeCount", count_of<kelo_trigger_mode_count>, "_Trigger__getModeId", "modeIdx", kelo_trigger_mode_id>;

PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getModeIds"), "Returns the identifiers of the trigger modes.", Modes),
    KELO_DEF(KELO_SIG("selectMode", "modeId"), "Selects a trigger mode.", query_method, kelo_trigger_mode_select),
    KELO_DEF(KELO_SIG("trigger"), "Fires one trigger from software.", fire),
    KELO_DEF(KELO_SIG("setShutterDuration", "duration"), "Sets the shutter duration, in seconds (passed as a 32-bit float); 0 keeps the shutter open until the acquisition is aborted.",
             set_shutter_duration),
    KELO_NO_PICKLE,
    KELO_END,
};
}  // namespace

KELO_FUNCTIONAL_MODULE(trigger, __Trigger, methods, "Trigger modes, software trigger and shutter duration.", "import time\n", "Trigger.")
