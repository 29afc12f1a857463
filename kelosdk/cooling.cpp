// kelosdk.cooling: cooling units.
#include "core.hpp"

namespace {
using namespace kelo;

using Units = IdList<"_Cooling__getCount", count_of<kelo_cooling_count>, "_Cooling__getId", "coolingIdx", kelo_cooling_id>;

// getValueUnit decodes through str(): a null or empty text gives '', and anything else must be
// strict UTF-8 or raises UnicodeDecodeError. The temperature getters preset their float to 0, and
// setDesiredTemperature narrows out-of-range doubles to ±FLT_MAX or infinity.
PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getIds"), "Returns the identifiers of the cooling units.", Units),
    KELO_DEF(KELO_SIG("getValueUnit", "coolingId"), "Returns the unit of the unit's temperatures (\"DegreeCelsius\").", query_method,
             kelo_cooling_value_unit, value<const char*>),
    KELO_DEF(KELO_SIG("getActualTemperature", "coolingId"), "Returns the measured temperature of a cooling unit.", query_method,
             kelo_cooling_get_actual, value<float>),
    KELO_DEF(KELO_SIG("getDesiredTemperature", "coolingId"), "Returns the set point of a cooling unit.", query_method,
             kelo_cooling_get_desired, value<float>),
    KELO_DEF(KELO_SIG("setDesiredTemperature", "coolingId", "temperature"),
             "Sets the set point of a cooling unit (passed as a 32-bit float).", assign_method, kelo_cooling_set_desired, to_float),
    KELO_DEF(KELO_SIG("getLimits", "coolingId"), "Returns the lowest and highest temperature of a cooling unit as CoolingLimits.",
             query_method, kelo_cooling_limits, as_record<"CoolingLimits", float, float>),
    KELO_NO_PICKLE,
    KELO_END,
};

// CoolingLimits is looked up by name on each getLimits call, and both floats widen to Python
// floats exactly. The statements run after the class is published.
const char statements[] = R"(
from typing import NamedTuple

class CoolingLimits(NamedTuple):
    """The lowest and highest temperature of a cooling unit."""
    min: "float"
    max: "float"

from kelosdk._records import document
document(CoolingLimits, min="lowest settable temperature, in degrees Celsius, the unit that getValueUnit names",
         max="highest settable temperature, in degrees Celsius, the unit that getValueUnit names")
del document
)";
}  // namespace

// Builds kelosdk.cooling.__Cooling, also published as Cooling, with the plain FunctionalObject
// layout and this module's statements.
KELO_FUNCTIONAL_MODULE(cooling, __Cooling, methods, "Cooling units of the device.", statements, "Cooling units.")
