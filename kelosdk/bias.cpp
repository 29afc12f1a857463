// kelosdk.bias: bias supplies.
#include "core.hpp"

namespace {
using namespace kelo;

using Supplies = IdList<"_Bias__getSupplyCount", count_of<kelo_bias_supply_count>, "_Bias__getSupplyId", "biasIdx", kelo_bias_supply_id>;

// The KELO_IDS row expands to three rows: getBiasIds plus the private _Bias__getSupplyCount and
// _Bias__getSupplyId(biasIdx) it calls. getBias and getBiasRange preset their outputs to zero and
// convert them only after the library succeeds. setBias narrows a double beyond float range to
// ±FLT_MAX or infinity.
PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getBiasIds"), "Returns the identifiers of the bias supplies.", Supplies),
    KELO_DEF(KELO_SIG("getBias", "biasId"), "Returns the present bias of a supply, in volts.", query_method, kelo_bias_get, value<float>),
    KELO_DEF(KELO_SIG("setBias", "biasId", "volts"), "Sets the bias of a supply, in volts (passed as a 32-bit float).", assign_method,
             kelo_bias_set, to_float),
    KELO_DEF(KELO_SIG("getBiasRange", "biasId"), "Returns the settable voltages of a supply as a BiasRange.", query_method, kelo_bias_range,
             as_record<"BiasRange", float, float>),
    KELO_NO_PICKLE,
    KELO_END,
};

// These statements run as module code once the class is published. BiasRange must exist then,
// because as_record looks it up by name as a module global on every getBiasRange call.
const char statements[] = R"(
from typing import NamedTuple

class BiasRange(NamedTuple):
    """The settable voltages of a bias supply, in volts."""
    min: "float"
    max: "float"

from kelosdk._records import document
document(BiasRange, min="lowest settable voltage, in volts", max="highest settable voltage, in volts")
del document
)";
}  // namespace

// Builds kelosdk.bias.__Bias, also published as Bias, of the plain FunctionalObject layout.
KELO_FUNCTIONAL_MODULE(bias, __Bias, methods, "Bias supplies of the device.", statements, "Bias supplies.")
