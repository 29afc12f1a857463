// kelosdk.revisions: hardware revisions.
#include "core.hpp"

namespace {
using namespace kelo;

using Components = IdList<"_Revisions__getCount", count_of<kelo_revisions_count>, "_Revisions__getId", "revisionIdx", kelo_revisions_id>;

// {identifier: version} in the library's index order.
template <class S>
KELO_METHOD(get) {
    // get calls the count method through the object, then looks up the id method by its interned
    // name and calls it once per index.
    if (!KELO_ARGS.parse<S>()) return nullptr;
    long n;
    Ref count(call_method<Components::CountSig::key>(self));
    // PyLong_AsLong returns -1 both for a real -1 and on error, so PyErr_Occurred tells the two
    // apart. A count of 0 or less yields an empty dict.
    if (!count || ((n = PyLong_AsLong(count.get())) == -1 && PyErr_Occurred())) return nullptr;
    Ref dict(PyDict_New());
    Ref get_id(PyObject_GetAttr(self, interned<Components::IdSig::key>()));
    if (!dict || !get_id) return nullptr;
    for (long i = 0; i < n; ++i) {
        Ref idx(PyLong_FromLong(i));
        // If idx could not be made, the call is skipped, so the single null check below covers
        // both failures.
        Ref identifier(idx ? PyObject_CallOneArg(get_id.get(), idx.get()) : nullptr);
        Text id;
        const char* version = "";
        if (!identifier || !id.set(identifier.get()) || !call(self, kelo_revisions_string, id.c_str(), &version)) return nullptr;
        Ref value(str(version));
        Ref key(value ? str(id) : nullptr);
        // If two indices return the same identifier, PyDict_SetItem overwrites the entry. For
        // example, with ids a, b, a, the version of index 2 is kept under a.
        if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // release passes the dict's reference to the caller. Every other Ref drops its own reference
    // on return.
    return dict.release();
}

PyMethodDef methods[] = {
    KELO_DEF(Components::CountSig, "Number of the hardware components.", count_method, Components),
    KELO_DEF(Components::IdSig, "Identifier of a hardware component by index.", id_method, Components),
    KELO_DEF(KELO_SIG("get"), "Returns the hardware versions as a dict from component identifier to version text, in the library's order.",
             get),
    KELO_NO_PICKLE,
    KELO_END,
};
}  // namespace

KELO_FUNCTIONAL_MODULE(revisions, __Revisions, methods, "Hardware revisions of the device.", nullptr, "Hardware revisions.")
