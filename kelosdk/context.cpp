// kelosdk.context: _Context, the one owner of a library context handle.
#include "core.hpp"

#include <unistd.h>

namespace {
using namespace kelo;

Shared shared;

PyObject* context_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = (ContextObject*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->c_keloCtx = invoke(kelo_ctx_new);
    self->records = nullptr;
    self->forks = shared.forks.load();
    self->pid = (long)getpid();
    return (PyObject*)self;
}

// The callables of the records: a Device whose callable refers back to it
// makes a cycle through here.
int context_traverse(PyObject* obj, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(obj));
    if (PyRef* head = ((ContextObject*)obj)->records)
        for (PyRef* rec = head->next; rec != head; rec = rec->next) Py_VISIT(rec->obj);
    return 0;
}

// Deliveries to a record without a callable are dropped.
int context_clear(PyObject* obj) {
    std::vector<PyObject*> objs;  // dropped last: that may run any code
    if (PyRef* head = ((ContextObject*)obj)->records)
        for (PyRef* rec = head->next; rec != head; rec = rec->next)
            if (rec->obj) objs.push_back(std::exchange(rec->obj, nullptr));
    for (PyObject* o : objs) Py_DECREF(o);
    return 0;
}

void context_dealloc(PyObject* obj) {
    auto* self = (ContextObject*)obj;
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    {
        SavedError saved;
        kelo_ctx_t* h = std::exchange(self->c_keloCtx, nullptr);
        // At exit, after the exit guard gave up on a callable that does not
        // return, the library would wait for it: the process ends instead.
        bool stuck = shared.abandoned.load() && finalizing();
        // A fork()ed child abandons what it inherited: deleting it would
        // wait for the parent's library threads, which the child lacks.
        // Nothing in the child delivers to the records, so they may go.
        bool foreign = inherited(obj);
        if (h && !stuck && !foreign) {
            // The library delivers no callback once this returns, so the
            // records it was handed may go afterwards, not before.
            if (!check(h, invoke(kelo_ctx_delete, h))) unraisable("kelosdk.context._Context.__dealloc__");
        }
        if (PyRef* head = std::exchange(self->records, nullptr)) {
            if (stuck) {
                // a delivery may still hold one: they stay
            } else {
                while (head->next != head) free_record(head->next);
                delete head;
            }
        }
    }
    type->tp_free(obj);
    Py_DECREF(type);
}

PyMethodDef context_methods[] = {KELO_NO_PICKLE, KELO_END};

PyType_Slot context_slots[] = {
    {Py_tp_new, (void*)context_new},
    {Py_tp_dealloc, (void*)context_dealloc},
    {Py_tp_traverse, (void*)context_traverse},
    {Py_tp_clear, (void*)context_clear},
    {Py_tp_methods, (void*)context_methods},
    {Py_tp_doc, (void*)PyDoc_STR("Owner of a library context. Created by Device; not meant to be used directly.")},
    {0, nullptr},
};

PyType_Spec context_spec = {"kelosdk.context._Context", sizeof(ContextObject), 0, KELO_TYPE_FLAGS, context_slots};

// A child of fork() has none of the parent's other threads: no callback is
// in flight there, and no registration holds a lock.
void after_fork_in_child() {
    shared.inflight.store(0);
    shared.closing.store(false);
    shared.abandoned.store(false);
    shared.forks.fetch_add(1);
}

template <class S>
KELO_METHOD(live_records) {
    if (!KELO_ARGS.parse<S>()) return nullptr;
    return PyLong_FromLong(shared.records.load());
}

// The exit guard's bound, for programs (and tests) that need another.
template <class S>
KELO_METHOD(set_exit_wait) {
    PyObject* a[1];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    double seconds = PyFloat_AsDouble(a[0]);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (!(seconds >= 0 && seconds <= 86400)) {
        PyErr_SetString(PyExc_ValueError, "the exit wait must be from 0 to 86400 seconds");
        return nullptr;
    }
    shared.exit_wait.store(seconds);
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    KELO_DEF(KELO_SIG("_liveRecords"), "The number of callback records alive in the process, for diagnostics.", live_records),
    KELO_DEF(KELO_SIG("_setExitWait", "seconds"), "Sets how long the exit waits for callbacks still running (2 s by default).",
             set_exit_wait),
    KELO_END,
};

int exec(PyObject* module) {
    if (!first_init(module, "context")) return -1;
    g.shared = &shared;
    Ref capsule(PyCapsule_New(&shared, "kelosdk.context._shared", nullptr));
    if (!capsule || PyModule_AddObjectRef(module, "_shared", capsule.get()) < 0) return -1;
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler");
        return -1;
    }
    if (!(g.context_type = add_type(module, &context_spec))) return -1;
    return bind_errors(module) && register_exit_guard(module) ? 0 : -1;
}
}  // namespace

KELO_MODULE(context, exec, module_methods, "Library context handle.")
