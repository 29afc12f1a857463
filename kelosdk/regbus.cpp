// kelosdk.regbus: register bus.
#include "core.hpp"

namespace {
using namespace kelo;

// read takes one argument, converts it to a uint32 address and passes it to kelo_regbus_read
// through call(); if any step fails, the Python exception stays set and the method returns null.
template <class S>
KELO_METHOD(read) {
    PyObject* a[1];
    uint32_t address, data = 0;
    if (!KELO_ARGS.parse<S>(a) || !to_u32(a[0], &address) || !call(self, kelo_regbus_read, address, &data)) return nullptr;
    // PyLong_FromUnsignedLong keeps bit 31 unsigned, so a word of 0x80000000 comes back as
    // 2147483648 rather than a negative number.
    return PyLong_FromUnsignedLong(data);
}

// Both the address and the data are converted before the library is called, so a data argument
// that fails to convert never reaches the bus.
template <class S>
KELO_METHOD(write) {
    PyObject* a[2];
    uint32_t address, data;
    if (!KELO_ARGS.parse<S>(a) || !to_u32(a[0], &address) || !to_u32(a[1], &data) || !call(self, kelo_regbus_write, address, data))
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    KELO_DEF(KELO_SIG("read", "address"), "Reads the 32-bit word at the address; returns it as a non-negative int.", read),
    KELO_DEF(KELO_SIG("write", "address", "data"), "Writes the 32-bit word data at the address.", write),
    KELO_NO_PICKLE,
    KELO_END,
};
PyType_Slot slots[] = {KELO_FUNCTIONAL_SLOTS(methods, "AXI4 register bus access.")};
PyType_Spec spec = {"kelosdk.regbus.__Regbus", sizeof(FunctionalObject), 0, KELO_TYPE_FLAGS, slots};

int exec(PyObject* module) {
    // This is set before exec_functional creates the type, so it is already in place for the first
    // call made through the module.
    g.positive_failures = true;  // the bus statuses 102 and 103
    return exec_functional(module, "regbus", &spec, methods, nullptr);
}
}  // namespace

KELO_MODULE(regbus, exec, nullptr, "Register bus.")
