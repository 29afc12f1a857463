// kelosdk.tandem: external synchronisation.
#include "core.hpp"

namespace {
using namespace kelo;

using Options = IdList<"_Tandem__getOptionCount", count_of<kelo_tandem_option_count>, "_Tandem__getOptionId", "optionIdx", kelo_tandem_option_id>;

// getOptionIds lists identifiers through the Options count and id functions. selectOption hands
// its optionId to query_method together with kelo_tandem_option_select.
PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getOptionIds"), "Returns the identifiers of the external synchronisation options.", Options),
    KELO_DEF(KELO_SIG("selectOption", "optionId"), "Selects an external synchronisation option.", query_method, kelo_tandem_option_select),
    KELO_NO_PICKLE,
    KELO_END,
};
}  // namespace

KELO_FUNCTIONAL_MODULE(tandem, __Tandem, methods, "External synchronisation options.", nullptr, "External synchronisation.")
