// kelosdk.persist: non-volatile memory.
//
// Identifiers go to the library as ASCII and its texts come back as ASCII.
#include "core.hpp"

#include <numpy/arrayobject.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Python releases before 3.12 spell the member type and flag names differently and declare them in
// structmember.h; these aliases let the member tables below use the newer spellings on every
// version.
#define Py_T_UINT T_UINT
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

namespace {
using namespace kelo;

// Py_T_UINT reads an unsigned int at the member's offset, while SectorObject and RegionObject
// store uint32_t; the assertion keeps that read the same width as the field.
static_assert(sizeof(unsigned int) == sizeof(uint32_t), "Py_T_UINT members hold the library's uint32_t");

// Set by exec as each type is added; sector_of, retrieve_persist_regions and select_memory call
// these as constructors.
PyTypeObject* sector_type;
PyTypeObject* region_type;
PyTypeObject* memory_type;

// ------------------------------------------------------------- helpers

// A count as range() takes it.
bool as_count(PyObject* o, long* n) {
    // A null object means the call that should have produced it already failed with an exception
    // set, so returning false passes that exception on.
    if (!o) return false;
    *n = PyLong_AsLong(o);
    // PyLong_AsLong returns -1 both as a valid count and as its error signal; only a pending
    // exception tells them apart.
    return !(*n == -1 && PyErr_Occurred());
}

// Text argument of the memory functions.
bool ascii(Text& t, PyObject* o) { return t.set(o, Text::Ascii); }

// ---------------------------------------------------- layout record classes

struct MemoryObject {
    PyObject_HEAD
    PyObject* context;  // _Context or None: the handle of read and program
    // A str or None, as str_arg accepts; read and program convert it to ASCII on every call.
    PyObject* id;
    PyObject* part_number;
    // A list or None; after clear, memory_repr counts 0 regions.
    PyObject* regions;
};

// The sector size is copied in as a uint32_t; the sector list is shared with the caller, not
// copied.
struct RegionObject {
    PyObject_HEAD
    uint32_t sector_size;
    PyObject* sectors;
};

// Holds no references, so it uses Refs with an empty field list, whose dealloc only frees the
// object and its type reference.
struct SectorObject {
    PyObject_HEAD
    uint32_t start;
    uint32_t end;
};

// Collector support and destruction of an object holding the references `f`.
template <class T, PyObject* T::*... f>
struct Refs {
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        // Instances of a heap type own a reference to their type, so the collector is shown it
        // too.
        Py_VISIT(Py_TYPE(self));
        for (PyObject* o : {((T*)self)->*f...}) Py_VISIT(o);
        return 0;
    }
    // Replacing with None rather than null keeps the read-only members readable and the repr
    // working after the collector clears the object.
    static void to_none(PyObject*& p) { Py_XSETREF(p, Py_NewRef(Py_None)); }
    static void drop(PyObject*& p) { Py_CLEAR(p); }
    // A cleared object keeps None in its fields, so it stays usable.
    static int clear(PyObject* self) {
        (to_none(((T*)self)->*f), ...);
        return 0;
    }
    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        // SectorObject's type is created without the GC flag, so untracking is done only for types
        // that were tracked.
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
        (drop(((T*)self)->*f), ...);
        type->tp_free(self);
        // Releases the type reference each instance holds, after the memory is freed through the
        // type.
        Py_DECREF(type);
    }
};
using MemoryRefs = Refs<MemoryObject, &MemoryObject::context, &MemoryObject::id, &MemoryObject::part_number, &MemoryObject::regions>;
using RegionRefs = Refs<RegionObject, &RegionObject::sectors>;

// Constructor argument converters (PyArg "O&").
int u32_arg(PyObject* o, void* out) { return to_u32(o, (uint32_t*)out); }
// Stores a borrowed reference; memory_new takes its own with Py_NewRef once every argument has
// converted.
int context_arg(PyObject* o, void* out) { return typed_or_none(o, g.context_type) ? (*(PyObject**)out = o, 1) : 0; }
template <PyTypeObject* type, Name name>
int exact_arg(PyObject* o, void* out) {
    // Only the exact type or None passes; a str or list subclass is refused with a TypeError that
    // names the type received.
    if (o != Py_None && !Py_IS_TYPE(o, type)) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", name.s, Py_TYPE(o)->tp_name);
        return 0;
    }
    *(PyObject**)out = o;
    return 1;
}
constexpr auto str_arg = exact_arg<&PyUnicode_Type, "str">;
constexpr auto list_arg = exact_arg<&PyList_Type, "list">;

PyObject* sector_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"startingAddress", "endingAddress", nullptr};
    uint32_t start, end;
    // Both addresses are converted to uint32_t before anything is allocated, so a bad argument
    // leaves nothing to free.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&O&:__cinit__", (char**)kw, u32_arg, &start, u32_arg, &end)) return nullptr;
    auto* self = (SectorObject*)type->tp_alloc(type, 0);
    if (self) self->start = start, self->end = end;
    return (PyObject*)self;
}

PyObject* region_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"sectorSize", "sectors", nullptr};
    uint32_t size;
    PyObject* sectors;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&O&:__cinit__", (char**)kw, u32_arg, &size, list_arg, &sectors)) return nullptr;
    auto* self = (RegionObject*)type->tp_alloc(type, 0);
    // A failed allocation leaves self null, and null is returned with the allocator's exception.
    if (self) self->sector_size = size, self->sectors = Py_NewRef(sectors);
    return (PyObject*)self;
}

PyObject* memory_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"ctx", "id", "partNumber", "regions", nullptr};
    PyObject *ctx, *id, *part, *regions;
    // The four converters run in order and stop at the first failure; no reference is taken until
    // all four have passed.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&O&O&O&:__cinit__", (char**)kw, context_arg, &ctx, str_arg, &id, str_arg, &part,
                                     list_arg, &regions))
        return nullptr;
    auto* self = (MemoryObject*)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->context = Py_NewRef(ctx), self->id = Py_NewRef(id), self->part_number = Py_NewRef(part), self->regions = Py_NewRef(regions);
    return (PyObject*)self;
}

// The private methods, by signature.
using GetPartNumber = KELO_SIG("_Persist__getPartNumber", "persistId");
using GetRegionCount = KELO_SIG("_Persist__getRegionCount", "persistId");
using GetSectorCount = KELO_SIG("_Persist__getSectorCount", "persistId", "regionIdx");
using GetSectorSize = KELO_SIG("_Persist__getSectorSize", "persistId", "regionIdx");
using GetSectorAddressRange = KELO_SIG("_Persist__getSectorAddressRange", "persistId", "sectorIdx");
using RetrieveRegionSectors = KELO_SIG("_Persist__retrieveRegionSectors", "persistId", "regionIdx", "sectorOffset");
using RetrievePersistRegions = KELO_SIG("_Persist__retrievePersistRegions", "persistId");

// ------------------------------------------------------------------ reprs

// Sector(startingAddress=0x0, endingAddress=0xffff)
PyObject* sector_repr(PyObject* self) {
    auto* s = (SectorObject*)self;
    // The unsigned casts match the %x format; for example, start 0 and end 65535 show as 0x0 and
    // 0xffff.
    return PyUnicode_FromFormat("%s(startingAddress=0x%x, endingAddress=0x%x)", shown_name(self), (unsigned)s->start, (unsigned)s->end);
}

// Region(sectorSize=0x10000, sectors=[...]): the sectors as a list shows them.
PyObject* region_repr(PyObject* self) {
    auto* r = (RegionObject*)self;
    return PyUnicode_FromFormat("%s(sectorSize=0x%x, sectors=%R)", shown_name(self), (unsigned)r->sector_size, r->sectors);
}

// <NonVolatileMemory 'flash0' partNumber='...', 2 regions>
PyObject* memory_repr(PyObject* self) {
    auto* m = (MemoryObject*)self;
    Py_ssize_t n = PyList_Check(m->regions) ? PyList_GET_SIZE(m->regions) : 0;
    // The plural follows the count: 1 gives "1 region", 0 or 2 give "0 regions" or "2 regions".
    return PyUnicode_FromFormat("<%s %R partNumber=%R, %zd region%s>", shown_name(self), m->id, m->part_number, n, n == 1 ? "" : "s");
}

// ------------------------------------------------------ read and program

// read(startingAddress, dataLen): bytes of exactly dataLen. The buffer is
// zeroed first, so a short read leaves zeros, never stale memory.
template <class S>
KELO_METHOD(memory_read) {
    PyObject* a[2];
    Text id;
    if (!KELO_ARGS.parse<S>(a) || !ascii(id, ((MemoryObject*)self)->id)) return nullptr;
    // Any object with an integer index is accepted as the length; -1 with an exception set is the
    // failure case.
    npy_intp n = PyArray_PyIntAsIntp(a[1]);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    Ref data(PyArray_ZEROS(1, &n, NPY_UINT8, 0));  // NumPy refuses a negative length
    if (!data) return nullptr;
    // A zero dataLen is refused only after the array exists, with the same IndexError as a buffer
    // access at index 0.
    if (n == 0) return PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", 0);
    auto* bytes = (uint8_t*)PyArray_DATA((PyArrayObject*)data.get());
    uint32_t address;
    // The library gets the length by pointer; the value it leaves there is not read back, and the
    // result is always n bytes of the zeroed buffer.
    size_t len = (size_t)n;
    if (!to_u32(a[0], &address) || !call(self, kelo_flash_read, id.c_str(), address, bytes, &len)) return nullptr;
    return PyBytes_FromStringAndSize((const char*)bytes, n);
}

template <class S>
KELO_METHOD(memory_program) {
    PyObject* a[2];
    Text id;
    ByteView data;
    uint32_t address;
    // The parse stops at the first failing step, so the buffer is checked before the address is
    // converted.
    if (!KELO_ARGS.parse<S>(a) || !ascii(id, ((MemoryObject*)self)->id) || !data.get(a[1]) || !data.first() ||
        !to_u32(a[0], &address))
        return nullptr;
    size_t len = data.size();
    // The length goes in by pointer as well; whatever the library writes back is not used.
    if (!call(self, kelo_flash_program, id.c_str(), address, data.first(), &len)) return nullptr;
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ __Persist

// (persistId) -> the library's one answer about the memory.
PyObject* result(int v) { return PyLong_FromLong(v); }
PyObject* result(const char* s) { return ascii_str(s); }

template <class S, class Out, int (*fn)(kelo_ctx_t*, const char*, Out*)>
KELO_METHOD(memory_query) {
    PyObject* a[1];
    Text id;
    Out out{};  // a count of 0, a null text read as ''
    if (!KELO_ARGS.parse<S>(a) || !ascii(id, a[0]) || !call(self, fn, id.c_str(), &out)) return nullptr;
    return result(out);
}

// (persistId, regionIdx) -> an int about the region.
template <class S, int (*fn)(kelo_ctx_t*, const char*, int, int*)>
KELO_METHOD(region_query) {
    PyObject* a[2];
    Text id;
    // out starts at 0, so a library call that succeeds without writing still yields a defined int.
    int region, out = 0;
    if (!KELO_ARGS.parse<S>(a) || !ascii(id, a[0]) || !to_int(a[1], &region) ||
        !call(self, fn, id.c_str(), region, &out))
        return nullptr;
    return PyLong_FromLong(out);
}

template <class S>
KELO_METHOD(get_sector_address_range) {
    PyObject* a[2];
    Text id;
    int sector;
    uint32_t start = 0, end = 0;
    if (!KELO_ARGS.parse<S>(a) || !ascii(id, a[0]) || !to_int(a[1], &sector) ||
        !call(self, kelo_flash_sector_address_range, id.c_str(), sector, &start, &end))
        return nullptr;
    // The "k" format converts unsigned long, so addresses up to 0xffffffff come out as
    // non-negative Python ints.
    return Py_BuildValue("(kk)", (unsigned long)start, (unsigned long)end);
}

// Sector(*pair), the pair unpacked into exactly two values.
PyObject* sector_of(PyObject* pair) {
    // Mirrors Python's own unpacking: a 3-tuple raises "too many values", a 1-tuple "not enough
    // values (got 1)".
    Ref seq(PySequence_Fast(pair, "cannot unpack a non-iterable address range"));
    if (!seq) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n != 2)
        return PyErr_Format(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got %zd)" : "too many values to unpack (expected 2)", n);
    // The two items go to the Sector constructor as positional arguments, so sector_new's uint32_t
    // conversion checks them.
    return PyObject_Vectorcall((PyObject*)sector_type, PySequence_Fast_ITEMS(seq.get()), 2, nullptr);
}

// The sectors of one region; sector indices count across all regions, from
// sectorOffset.
template <class S>
KELO_METHOD(retrieve_region_sectors) {
    PyObject* a[3];
    long n;
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    Ref list(PyList_New(0));
    // The sector count comes from the private method looked up on self, so an override in a
    // subclass is honoured here.
    if (!list || !as_count(Ref(call_method<GetSectorCount::key>(self, a[0], a[1])).get(), &n)) return nullptr;
    for (long i = 0; i < n; ++i) {
        Ref idx(PyLong_FromLong(i));
        // For example, sectorOffset 4 and a count of 3 ask for the address ranges of sectors 4, 5
        // and 6; PyNumber_Add accepts any int-like offset.
        Ref sector_idx(idx ? PyNumber_Add(a[2], idx.get()) : nullptr);
        Ref pair(sector_idx ? call_method<GetSectorAddressRange::key>(self, a[0], sector_idx.get()) : nullptr);
        Ref sector(pair ? sector_of(pair.get()) : nullptr);
        // Each step runs only if the one before it succeeded, so the first failure ends the loop
        // with its exception.
        if (!sector || PyList_Append(list.get(), sector.get()) < 0) return nullptr;
    }
    return list.release();
}

// The regions in index order; the running sector offset adds each region's
// sector count, asked of the library once more after its sectors.
template <class S>
KELO_METHOD(retrieve_persist_regions) {
    PyObject* a[1];
    long n;
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    Ref list(PyList_New(0));
    // The offset is kept as a Python int and grown with PyNumber_Add, so no C integer overflow can
    // occur here.
    Ref offset(PyLong_FromLong(0));
    if (!list || !offset || !as_count(Ref(call_method<GetRegionCount::key>(self, a[0])).get(), &n)) return nullptr;
    for (long r = 0; r < n; ++r) {
        Ref idx(PyLong_FromLong(r));
        // The size object is passed to Region unconverted; region_new converts it to uint32_t.
        Ref size(idx ? call_method<GetSectorSize::key>(self, a[0], idx.get()) : nullptr);
        Ref sectors(size ? call_method<RetrieveRegionSectors::key>(self, a[0], idx.get(), offset.get()) : nullptr);
        if (!sectors) return nullptr;
        PyObject* argv[] = {size.get(), sectors.get()};
        Ref region(PyObject_Vectorcall((PyObject*)region_type, argv, 2, nullptr));
        if (!region || PyList_Append(list.get(), region.get()) < 0) return nullptr;
        // For example, with regions of 4 and 2 sectors, region 0 is read from offset 0 and region
        // 1 from offset 4.
        Ref count(call_method<GetSectorCount::key>(self, a[0], idx.get()));
        // The assignment releases the old offset only after the sum exists; a failed sum leaves a
        // null Ref and returns with the error.
        if (!count || !(offset = Ref(PyNumber_Add(offset.get(), count.get())))) return nullptr;
    }
    return list.release();
}

// A layout snapshot of one memory; the library keeps no selection.
template <class S>
KELO_METHOD(select_memory) {
    PyObject* a[1];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    Ref part(call_method<GetPartNumber::key>(self, a[0]));
    Ref regions(part ? call_method<RetrievePersistRegions::key>(self, a[0]) : nullptr);
    if (!regions) return nullptr;
    // The context is borrowed from the functional object; memory_new takes its own reference,
    // which read and program later use as their handle.
    PyObject* argv[] = {((FunctionalObject*)self)->context, a[0], part.get(), regions.get()};
    return PyObject_Vectorcall((PyObject*)memory_type, argv, 4, nullptr);
}

// ------------------------------------------------------------------ types

using Memories = IdList<"_Persist__getCount", count_of<kelo_flash_count>, "_Persist__getId", "persistIdx", kelo_flash_id, ascii_str>;

// The trailing KELO_DEF arguments select the template's result type and library function, so one
// template serves several methods.
PyMethodDef methods[] = {
    KELO_IDS(KELO_SIG("getIds"), "Returns the identifiers of the non-volatile memories.", Memories),
    KELO_DEF(KELO_SIG("selectMemory", "persistId"),
             "Returns the layout of the memory as a NonVolatileMemory, through which it is read and programmed.", select_memory),
    KELO_DEF(GetPartNumber, "Ordering part number of a memory.", memory_query, const char*, kelo_flash_part_nr),
    KELO_DEF(GetRegionCount, "Number of regions of a memory.", memory_query, int, kelo_flash_regions),
    KELO_DEF(GetSectorCount, "Number of sectors of a region.", region_query, kelo_flash_sector_count),
    KELO_DEF(GetSectorSize, "Size of the sectors of a region.", region_query, kelo_flash_sector_size),
    KELO_DEF(GetSectorAddressRange, "First and last address of a sector, as a pair.", get_sector_address_range),
    KELO_DEF(RetrievePersistRegions, "The regions of a memory, as a list of Region.", retrieve_persist_regions),
    KELO_DEF(RetrieveRegionSectors, "The sectors of a region, as a list of Sector.", retrieve_region_sectors),
    KELO_NO_PICKLE,
    KELO_END,
};

PyType_Slot slots[] = {KELO_FUNCTIONAL_SLOTS(methods, "Non-volatile (flash) memories of the device.")};
PyType_Spec spec = {"kelosdk.persist.__Persist", sizeof(FunctionalObject), 0, KELO_TYPE_FLAGS, slots};

// These record classes carry only the pickle refusal as methods; their data is read through the
// member tables.
PyMethodDef record_methods[] = {KELO_NO_PICKLE, KELO_END};

PyMemberDef sector_members[] = {
    {"startingAddress", Py_T_UINT, offsetof(SectorObject, start), Py_READONLY, PyDoc_STR("First address of the sector.")},
    {"endingAddress", Py_T_UINT, offsetof(SectorObject, end), Py_READONLY, PyDoc_STR("Last address of the sector, as the library reports it.")},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot sector_slots[] = {
    {Py_tp_new, (void*)sector_new},
    {Py_tp_dealloc, (void*)Refs<SectorObject>::dealloc},
    {Py_tp_members, (void*)sector_members},
    {Py_tp_repr, (void*)sector_repr},
    {Py_tp_methods, (void*)record_methods},
    {Py_tp_doc, (void*)PyDoc_STR("Sector(startingAddress, endingAddress)\n\nSector information: its address range.")},
    {0, nullptr},
};
// No GC flag, since a sector holds no references; Py_TPFLAGS_BASETYPE lets Python code subclass
// it.
PyType_Spec sector_spec = {"kelosdk.persist.Sector", sizeof(SectorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, sector_slots};

PyMemberDef region_members[] = {
    {"sectorSize", Py_T_UINT, offsetof(RegionObject, sector_size), Py_READONLY, PyDoc_STR("Size of every sector of the region.")},
    {"sectors", Py_T_OBJECT_EX, offsetof(RegionObject, sectors), Py_READONLY, PyDoc_STR("The sectors (list of Sector), in order.")},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot region_slots[] = {
    {Py_tp_new, (void*)region_new},
    {Py_tp_dealloc, (void*)RegionRefs::dealloc},
    {Py_tp_traverse, (void*)RegionRefs::traverse},
    {Py_tp_clear, (void*)RegionRefs::clear},
    {Py_tp_members, (void*)region_members},
    {Py_tp_repr, (void*)region_repr},
    {Py_tp_methods, (void*)record_methods},
    {Py_tp_doc, (void*)PyDoc_STR("Region(sectorSize, sectors)\n\nRegion information: equally sized sectors.")},
    {0, nullptr},
};
// Regions hold a list, so traverse and clear are supplied for cycles through that list.
PyType_Spec region_spec = {"kelosdk.persist.Region", sizeof(RegionObject), 0, KELO_TYPE_FLAGS, region_slots};

PyMethodDef memory_methods[] = {
    KELO_DEF(KELO_SIG("read", "startingAddress", "dataLen"), "Reads dataLen bytes from the memory, starting at the address; returns bytes.",
             memory_read),
    KELO_DEF(KELO_SIG("program", "startingAddress", "data"),
             "Programs the bytes of data (a writable, one-dimensional buffer of unsigned bytes, such as a "
             "bytearray) into the memory, starting at the address.",
             memory_program),
    KELO_NO_PICKLE,
    KELO_END,
};
PyMemberDef memory_members[] = {
    {"id", Py_T_OBJECT_EX, offsetof(MemoryObject, id), Py_READONLY, PyDoc_STR("Identifier of the memory.")},
    {"partNumber", Py_T_OBJECT_EX, offsetof(MemoryObject, part_number), Py_READONLY, PyDoc_STR("Ordering part number of the memory.")},
    {"regions", Py_T_OBJECT_EX, offsetof(MemoryObject, regions), Py_READONLY, PyDoc_STR("The regions (list of Region), in index order.")},
    {nullptr, 0, 0, 0, nullptr},
};
PyType_Slot memory_slots[] = {
    {Py_tp_new, (void*)memory_new},
    {Py_tp_dealloc, (void*)MemoryRefs::dealloc},
    {Py_tp_traverse, (void*)MemoryRefs::traverse},
    {Py_tp_clear, (void*)MemoryRefs::clear},
    {Py_tp_members, (void*)memory_members},
    {Py_tp_repr, (void*)memory_repr},
    {Py_tp_methods, (void*)memory_methods},
    {Py_tp_doc, (void*)PyDoc_STR("NonVolatileMemory(ctx, id, partNumber, regions)\n\nNon-volatile memory information: its layout, "
                                 "and reading and programming it. Made by Device.persist.selectMemory().")},
    {0, nullptr},
};
// Made by select_memory with the functional object's context, so read and program go through the
// same handle.
PyType_Spec memory_spec = {"kelosdk.persist.NonVolatileMemory", sizeof(MemoryObject), 0, KELO_TYPE_FLAGS, memory_slots};

int exec(PyObject* module) {
    PyTypeObject* type;
    // The short-circuit stops at the first failure, so the three type globals are set in order and
    // a later failure leaves the earlier ones in place.
    if (!first_init(module, "persist") || !(type = add_type(module, &spec)) || !(sector_type = add_type(module, &sector_spec)) ||
        !(region_type = add_type(module, &region_spec)) || !(memory_type = add_type(module, &memory_spec)) || !bind_core(module) ||
        !remember_class(type, methods))
        return -1;
    // The NumPy C API must be imported before memory_read can call PyArray_ZEROS; its result
    // becomes exec's result.
    return PyArray_ImportNumPyAPI();
}
}  // namespace

// exec runs as the module's execution step, so the types and the NumPy API are ready before any
// method of this module is called.
KELO_MODULE(persist, exec, nullptr, "Non-volatile memory.")
