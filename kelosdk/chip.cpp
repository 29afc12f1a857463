// kelosdk.chip: chips, polarity, sense DACs, DACs, thresholds and modes.
#include "layouts.hpp"

#include <string_view>

namespace {
using namespace kelo;

// ------------------------------------------------------------ chips, refresh

template <class S>
KELO_METHOD(refresh) {
    // parse<S>() raises TypeError for any positional or keyword argument before the library is
    // reached.
    if (!KELO_ARGS.parse<S>() || !call(self, kelo_chip_refresh)) return nullptr;
    Py_RETURN_NONE;
}

// The polarity is preset, so a value is defined even if the library writes none. It is only used
// after the call succeeds.
template <class S>
KELO_METHOD(get_polarity) {
    PyObject* a[1];
    int chip;
    kelo_chip_polarity_t polarity = positive_polarity;
    if (!KELO_ARGS.parse<S>(a) || !to_int(a[0], &chip) || !call(self, kelo_chip_get_polarity, chip, &polarity)) return nullptr;
    Ref cls(global<"ChipPolarity">());
    // The library's integer goes through ChipPolarity(value), so a number that is no member's
    // value raises the Enum's ValueError instead of returning.
    Ref v(PyLong_FromUnsignedLong((unsigned)polarity));
    return cls && v ? PyObject_CallOneArg(cls.get(), v.get()) : nullptr;
}

// Only an object equal to ChipPolarity.positive selects positive polarity.
template <class S>
KELO_METHOD(set_polarity) {
    PyObject* a[2];
    int chip;
    if (!KELO_ARGS.parse<S>(a) || !to_int(a[0], &chip)) return nullptr;
    Ref cls(global<"ChipPolarity">());
    Ref positive(cls ? PyObject_GetAttrString(cls.get(), "positive") : nullptr);
    Ref eq(positive ? PyObject_RichCompare(a[1], positive.get(), Py_EQ) : nullptr);
    // This is -1 when the class lookup, the attribute, the comparison or the truth test failed.
    // The pending exception is then returned and the library is not called.
    int is_positive = eq ? PyObject_IsTrue(eq.get()) : -1;
    if (is_positive < 0 || !call(self, kelo_chip_set_polarity, chip, is_positive ? positive_polarity : negative_polarity)) return nullptr;
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(select_sense_dac) {
    PyObject* a[1];
    Text id;
    // Default encoding: an exact str hands over its own UTF-8, and any other object's encode()
    // must return exactly bytes.
    if (!KELO_ARGS.parse<S>(a) || !id.set(a[0]) || !call(self, kelo_chip_sense_dac_sel, id.c_str())) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------------------- modes

// Reads one attribute of the parameters object and converts it.
template <class T>
bool param(PyObject* params, const char* name, bool (*convert)(PyObject*, T*), T* out) {
    // A missing attribute raises AttributeError here, and the converter's TypeError or
    // OverflowError passes through unchanged.
    Ref v(PyObject_GetAttrString(params, name));
    return v && convert(v.get(), out);
}

// Selects a mode, with parameters when `params` is given, and records the
// identifier in __mode once the library has taken it.
PyObject* select(PyObject* self, PyObject* mode_id, PyObject* params) {
    Text id;
    if (!id.set(mode_id)) return nullptr;
    size_t len = std::strlen(id);
    // The identifier plus its terminator must fit in kModeSize bytes, so kModeSize - 1 bytes is
    // the longest accepted. This keeps the copy into the mode field in bounds.
    if (len >= kModeSize)
        return PyErr_Format(exc_type(InvalidArgument), "mode identifier of %zu bytes is too long: at most %zu bytes", len, kModeSize - 1);
    // The fields are converted in a fixed order, width and height as uint32 and dwellTime as
    // uint64, and the first failure stops the selection. Without params the struct stays zeroed
    // and unused.
    scan_params sp{};
    if (params && !(param(params, "width", to_u32, &sp.width_) && param(params, "height", to_u32, &sp.height_) &&
                    param(params, "dwellTime", to_u64, &sp.dwell_time_)))
        return nullptr;
    if (params ? !call(self, kelo_chip_mode_select_ex, id.c_str(), (const void*)&sp) : !call(self, kelo_chip_mode_select, id.c_str()))
        return nullptr;
    // The mode is recorded only after the library accepted it, so a failed selection leaves the
    // previous mode in the repr. The terminator is copied too.
    std::memcpy(((ChipObject*)self)->mode, id.c_str(), len + 1);
    Py_RETURN_NONE;
}

using SelectWithoutParams = KELO_SIG("_Chip__selectModeWithoutParams", "modeId");
using SelectWithParams = KELO_SIG("_Chip__selectModeWithParams", "modeId", "modeParams");

// Private entry point taking only modeId. selectMode reaches it by name, so a subclass may
// override it.
template <class S>
KELO_METHOD(select_mode_without_params) {
    PyObject* a[1];
    return KELO_ARGS.parse<S>(a) ? select(self, a[0], nullptr) : nullptr;
}

// Private entry point taking modeId and modeParams, reached by name from selectMode.
template <class S>
KELO_METHOD(select_mode_with_params) {
    PyObject* a[2];
    return KELO_ARGS.parse<S>(a) ? select(self, a[0], a[1]) : nullptr;
}

template <class S>
KELO_METHOD(select_mode) {
    PyObject* a[2];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    // Both paths go through self's attribute lookup, so a subclass override is honoured. A missing
    // or None modeParams takes the default-parameter path, and the private method's result is
    // discarded.
    Ref r(!a[1] || a[1] == Py_None ? call_method<SelectWithoutParams::key>(self, a[0]) : call_method<SelectWithParams::key>(self, a[0], a[1]));
    if (!r) return nullptr;
    Py_RETURN_NONE;
}

// The chips and the selected mode, for the repr.
std::string detail(PyObject* self) {
    // functional_repr calls this only after open_locator found an open device on a context not
    // inherited across fork(). Library failures are never raised here: a failed count lists no
    // chips, and a failed id ends the list.
    kelo_ctx_t* h = ((ContextObject*)((FunctionalObject*)self)->context)->c_keloCtx;
    std::string out;
    int n = 0;
    if (invoke(kelo_chip_count, h, &n) >= 0)
        for (int i = 0; i < n; ++i) {
            const char* id = nullptr;
            if (invoke(kelo_chip_id, h, i, &id) < 0) break;
            // For example, chips "A" and an empty id plus mode "m" give "A ? mode m ", ending in
            // the space the repr format expects.
            out += (id && *id ? id : "?") + std::string(" ");
        }
    const char* mode = ((ChipObject*)self)->mode;
    // strnlen stops at kModeSize, so the read stays inside the field even without a terminator. An
    // empty mode adds nothing.
    std::string_view selected(mode, strnlen(mode, kModeSize));
    if (!selected.empty()) out += "mode " + std::string(selected) + " ";
    return out;
}

// ------------------------------------------------------------------- table

using Chips = IdList<"_Chip__getChipCount", count_of<kelo_chip_count>, "_Chip__getChipId", "chipIdx", kelo_chip_id>;
using SenseDacs = IdList<"_Chip__getSenseDacCount", count_of<kelo_chip_sense_dac_count>, "_Chip__getSenseDacName", "senseDacIdx",
                         kelo_chip_sense_dac_name>;
using Dacs = IdList<"_Chip__getDacCount", count_of<kelo_chip_dac_count>, "_Chip__getDacName", "dacIdx", kelo_chip_dac_name>;
using Thresholds =
    IdList<"_Chip__getThresholdCount", count_of<kelo_chip_threshold_count>, "_Chip__getThresholdId", "threshIdx", kelo_chip_threshold_id>;
using Modes = IdList<"_Chip__getModeCount", count_of<kelo_chip_mode_count>, "_Chip__getModeId", "modeIdx", kelo_chip_mode_id>;

// Each KELO_IDS row also adds its private count and id methods. The two private selection rows
// must stay, as selectMode calls them by name.
PyMethodDef methods[] = {
    KELO_DEF(KELO_SIG("refresh"), "Brings the chips into their default state, DACs and configuration matrix included.", refresh),
    KELO_IDS(KELO_SIG("getChipIds"), "Returns the identifiers of the chips as a list of str.", Chips),
    KELO_DEF(KELO_SIG("getPolarity", "chipIdx"), "Returns the polarity of a chip as a ChipPolarity.", get_polarity),
    KELO_DEF(KELO_SIG("setPolarity", "chipIdx", "chipPolarity"),
             "Sets the polarity of a chip: positive for ChipPolarity.positive, negative for anything else.", set_polarity),
    KELO_IDS(KELO_SIG("getSenseDacIds"), "Returns the names of the sense DACs as a list of str.", SenseDacs),
    KELO_DEF(KELO_SIG("selectSenseDac", "senseDacId"), "Selects the sense DAC.", select_sense_dac),
    KELO_IDS(KELO_SIG("getDacIds"), "Returns the names of the DACs as a list of str.", Dacs),
    KELO_DEF(KELO_SIG("getDacValue", "dacId"), "Returns the value of a DAC.", query_method, kelo_chip_dac_value_get, value<int>),
    KELO_DEF(KELO_SIG("setDacValue", "dacId", "dacValue"), "Sets the value of a DAC.", assign_method, kelo_chip_dac_value_set, to_int),
    KELO_DEF(KELO_SIG("getDacLimits", "dacId"), "Returns the bounds of a DAC as DacLimits.", query_method, kelo_chip_dac_limits,
             as_record<"DacLimits", int, int>),
    KELO_IDS(KELO_SIG("getThresholdIds"), "Returns the identifiers of the thresholds as a list of str.", Thresholds),
    KELO_DEF(KELO_SIG("isThresholdCalibrated", "threshId"), "Returns True when the threshold is calibrated in keV.", query_method,
             kelo_chip_threshold_is_calibrated, truth),
    KELO_DEF(KELO_SIG("getThreshold", "threshId"), "Returns the threshold in keV.", query_method, kelo_chip_threshold_get, value<float>),
    KELO_DEF(KELO_SIG("setThreshold", "threshId", "threshValue"), "Sets the threshold in keV (rounded to single precision).", assign_method,
             kelo_chip_threshold_set, to_float),
    KELO_DEF(KELO_SIG("getThresholdRange", "threshId"), "Returns the range and noise of the threshold in keV as ThresholdRange.",
             query_method, kelo_chip_threshold_range, as_record<"ThresholdRange", float, float, float>),
    KELO_DEF(KELO_SIG("getRawThreshold", "threshId"), "Returns the raw setting of the threshold.", query_method, kelo_chip_threshold_raw_get,
             value<int>),
    KELO_DEF(KELO_SIG("setRawThreshold", "threshId", "threshValue"), "Sets the raw setting of the threshold.", assign_method,
             kelo_chip_threshold_raw_set, to_int),
    KELO_DEF(KELO_SIG("getRawThresholdRange", "threshId"), "Returns the raw bounds of the threshold as RawThresholdRange.", query_method,
             kelo_chip_threshold_raw_range, as_record<"RawThresholdRange", int, int>),
    KELO_IDS(KELO_SIG("getModeIds"), "Returns the identifiers of the acquisition modes as a list of str.", Modes),
    KELO_DEF(KELO_SIG("selectMode", "modeId", "modeParams=None"),
             "Selects the acquisition mode, with the library's default parameters or with modeParams (a BinningParams or any\n"
             "object with width, height and dwellTime).",
             select_mode),
    KELO_DEF(SelectWithoutParams, "Selects a mode with the library's default parameters.", select_mode_without_params),
    KELO_DEF(SelectWithParams, "Selects a mode with the given binning parameters.", select_mode_with_params),
    KELO_NO_PICKLE,
    KELO_END,
};

// This uses the generic functional life cycle. The spec's size is sizeof(ChipObject), so each
// instance carries the mode field that select and detail use.
PyType_Slot slots[] = {KELO_FUNCTIONAL_SLOTS(methods, "Chips of the device.")};
PyType_Spec spec = {"kelosdk.chip.__Chip", sizeof(ChipObject), 0, KELO_TYPE_FLAGS, slots};

// DacLimits, ThresholdRange and RawThresholdRange are found by name by as_record on every call.
// get_polarity builds ChipPolarity members from the library's integer, and BinningParams is one
// object selectMode accepts.
const char statements[] = R"(
from typing import NamedTuple
from enum import Enum

class DacLimits(NamedTuple):
    """Minimum and maximum value of a DAC."""
    min: int
    max: int

class ThresholdRange(NamedTuple):
    """Minimum, maximum and noise of a threshold, in keV."""
    min: float
    max: float
    noise: float

class RawThresholdRange(NamedTuple):
    """Minimum and maximum raw setting of a threshold."""
    min: int
    max: int

class ChipPolarity(Enum):
    """Contains polarity of a chip."""
    positive = 0
    negative = 1

class BinningParams(NamedTuple):
    """Contains binning parameters."""
    width: int
    height: int
    dwellTime: int

from kelosdk._records import document
document(DacLimits, min="lowest value of the DAC, in DAC steps", max="highest value of the DAC, in DAC steps")
document(ThresholdRange, min="lowest threshold, in keV", max="highest threshold, in keV",
         noise="noise of the threshold, in keV")
document(RawThresholdRange, min="lowest raw threshold setting, in raw steps", max="highest raw threshold setting, in raw steps")
document(BinningParams, width="number of bins across the pixel matrix", height="number of bins down the pixel matrix",
         dwellTime="time spent in each bin, in nanoseconds")
del document
)";

// repr_detail is set before anything can fail. remember_class records the built methods for the
// pristine() fast path of the id lists. The statements run last. Any failure returns -1 with its
// exception set.
int exec(PyObject* module) {
    // __Chip is published before acquisition is imported, which imports it back.
    PyTypeObject* type;
    g.repr_detail = detail;
    if (!first_init(module, "chip") || !(type = add_type(module, &spec)) || !bind_context() ||
        !import_type("kelosdk.acquisition", "__Acquisition", sizeof(AcquisitionObject)) || !bind_errors(module) || !remember_class(type, methods))
        return -1;
    return run_statements(module, statements) ? 0 : -1;
}
}  // namespace

// Multi-phase module definition that runs exec and has no module-level functions.
KELO_MODULE(chip, exec, nullptr, "Chips of the device.")
