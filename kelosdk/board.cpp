// kelosdk.board: board power.
#include "core.hpp"

namespace {
using namespace kelo;

// A failed count is reported by errors._throwKeloError, looked up when it
// fails so that a rebinding is honoured; if that returns, so does the count.
PyObject* board_count(PyObject* self) {
    kelo_ctx_t* h;
    int n = 0;
    if (!handle(self, &h)) return nullptr;
    if (int status = invoke(kelo_board_count, h, &n); status < 0) {
        Ref errors(global<"errors">());
        if (!errors || !Ref(PyObject_CallMethod(errors.get(), "_throwKeloError", "is", status, "getBoardCount"))) return nullptr;
    }
    return PyLong_FromLong(n);
}

using Boards = IdList<"_Board__getCount", board_count, "_Board__getId", "boardIdx", kelo_board_id>;

PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getBoardIds"), "Returns the identifiers of the boards.", Boards),
    KELO_DEF(KELO_SIG("powerOn", "boardId"), "Powers a board.", query_method, kelo_board_power_on),
    KELO_DEF(KELO_SIG("powerOff", "boardId"), "Removes the power of a board. Not to be called before the corresponding powerOn().", query_method,
             kelo_board_power_off),
    KELO_DEF(KELO_SIG("isPowered", "boardId"), "Returns True when the board is powered.", query_method, kelo_board_is_powered, truth),
    KELO_NO_PICKLE,
    KELO_END,
};
}  // namespace

KELO_FUNCTIONAL_MODULE(board, __Board, methods, "Boards of the device and their power.", nullptr, "Board power.")
