// kelosdk.configuration: configuration documents and the pixel mask.
#include "core.hpp"

#include <numpy/arrayobject.h>

namespace {
using namespace kelo;

using GetMaskSize = KELO_SIG("getMaskSize");

// self.getMaskSize() and its width and height, as Python ints.
bool mask_size(PyObject* self, Ref& width, Ref& height) {
    // getMaskSize is called through self, so an override is honoured. width and height are read as
    // attributes of whatever it returns, and height stays empty when width failed.
    Ref size(call_method<GetMaskSize::key>(self));
    if (!size) return false;
    width = Ref(PyObject_GetAttrString(size.get(), "width"));
    height = width ? Ref(PyObject_GetAttrString(size.get(), "height")) : Ref();
    return (bool)height;
}

template <class S>
KELO_METHOD(load) {
    PyObject* a[2];
    Text type, content;
    // Both texts use Utf8: an exact str gives its own UTF-8, a bytearray result is copied, and
    // anything else must encode("utf-8") to bytes or bytearray.
    if (!KELO_ARGS.parse<S>(a) || !type.set(a[0], Text::Utf8) || !content.set(a[1], Text::Utf8) ||
        !call(self, kelo_load_configuration, type.c_str(), content.c_str()))
        return nullptr;
    Py_RETURN_NONE;
}

template <class S>
KELO_METHOD(get_mask_size) {
    pixel_mask_size size{0, 0};  // a failure never returns what the library left unset
    if (!KELO_ARGS.parse<S>() || !call(self, kelo_get_pixel_mask_size, &size)) return nullptr;
    // record takes both new references and returns null if either conversion failed.
    return record<"PixelMaskDimensions">( PyLong_FromSize_t(size.width), PyLong_FromSize_t(size.height));
}

template <class S>
KELO_METHOD(get_mask) {
    Ref width, height;
    if (!KELO_ARGS.parse<S>() || !mask_size(self, width, height)) return nullptr;
    // The product is taken on Python ints, so it cannot wrap. PyLong_AsSsize_t then raises
    // OverflowError if it exceeds Py_ssize_t. For example, 256 × 256 gives a 65536-byte buffer.
    Ref expected(PyNumber_Multiply(width.get(), height.get()));
    if (!expected) return nullptr;
    npy_intp len = PyLong_AsSsize_t(expected.get());
    if (len == -1 && PyErr_Occurred()) return nullptr;
    Ref zeros(PyArray_ZEROS(1, &len, NPY_UINT8, 0));
    ByteView b;
    uint8_t* data;
    // ByteView insists on a writable one-dimensional uint8 run. first() raises IndexError when
    // width or height is zero, because an empty buffer has no element 0.
    if (!zeros || !b.get(zeros.get()) || !(data = b.first())) return nullptr;
    pixel_mask mask{data, b.size()};
    size_t retrieved = 0;
    // The library fills the zeroed array in place. Any reported count other than len raises the
    // Internal status's exception rather than returning a partly filled mask.
    if (!call(self, kelo_get_pixel_mask, &mask, &retrieved)) return nullptr;
    if (retrieved != (size_t)len) {
        PyErr_Format(exc_type(Internal), "Pixel mask real size (== %zu) !=                 expected size (== %S)", retrieved, expected.get());
        return nullptr;
    }
    if (!mask_size(self, width, height)) return nullptr;  // read again, as the shape of the view
    return PyObject_CallMethod(zeros.get(), "reshape", "((OO))", width.get(), height.get());
}

template <class S>
KELO_METHOD(set_mask) {
    PyObject* a[1];
    if (!KELO_ARGS.parse<S>(a)) return nullptr;
    // flatten() is called on the argument, so any object whose flatten yields a writable 1-D uint8
    // buffer is accepted. For a numpy array the copy, not the caller's array, is exported.
    Ref flat(PyObject_CallMethod(a[0], "flatten", nullptr));
    ByteView b;
    Ref width, height;
    if (!flat || !b.get(flat.get()) || !mask_size(self, width, height)) return nullptr;
    Ref expected(PyNumber_Multiply(width.get(), height.get()));
    Ref given(expected ? PyLong_FromSize_t(b.size()) : nullptr);
    // For example, a 3 × 4 mask expects 12: a 12-byte flattened buffer passes, and 11 bytes raises
    // MaskSizeError.
    int same = given ? PyObject_RichCompareBool(expected.get(), given.get(), Py_EQ) : -1;
    if (same < 0) return nullptr;
    if (!same) {
        // A ValueError that is still the documented internal exception.
        Ref errors(global<"errors">());
        // MaskSizeError is looked up on the module's errors global at each failure, so a rebinding
        // of errors is honoured.
        Ref type(errors ? PyObject_GetAttrString(errors.get(), "MaskSizeError") : nullptr);
        if (!type) return nullptr;
        PyErr_Format(type.get(), "Provided mask size (== %zu) !=                 expected mask size (== %S): give a uint8 array of shape (%S, %S), indexed [x, y]",
                     b.size(), expected.get(), width.get(), height.get());
        return nullptr;
    }
    // data is null only for an empty buffer, which passes the size check only when width × height
    // is 0. first() has then set IndexError.
    uint8_t* data = b.first();
    pixel_mask mask{data, b.size()};
    if (!data || !call(self, kelo_set_pixel_mask, &mask)) return nullptr;
    Py_RETURN_NONE;
}

// getMask and setMask reach getMaskSize through self by name, so an overriding subclass changes
// the size both of them check and shape.
PyMethodDef methods[] = {
    KELO_DEF(KELO_SIG("load", "configType", "content"),
             "Loads a configuration document into the device. configType names the kind of\n"
             "document, for example \"xml\" or \"yml\"; content is the whole document as str.",
             load),
    KELO_DEF(GetMaskSize, "Returns the size of the pixel mask as PixelMaskDimensions(width, height).", get_mask_size),
    KELO_DEF(KELO_SIG("getMask"),
             "Returns the pixel mask as a uint8 array of shape (width, height), indexed [x, y]; nonzero is masked.\n\n"
             "The library exchanges the mask in column-major order: element [x, y] is byte x * height + y.",
             get_mask),
    KELO_DEF(KELO_SIG("setMask", "mask"),
             "Writes the pixel mask: a uint8 array of width * height elements, sent in the order of\n"
             "mask.flatten(). For an array of shape (width, height) that is the column-major order getMask() returns.",
             set_mask),
    KELO_NO_PICKLE,
    KELO_END,
};

PyType_Slot slots[] = {KELO_FUNCTIONAL_SLOTS(methods, "Configuration documents and the pixel mask.")};
// This class keeps no state beyond the context, so its instances are plain FunctionalObject.
PyType_Spec spec = {"kelosdk.configuration.__Configuration", sizeof(FunctionalObject), 0, KELO_TYPE_FLAGS, slots};

// get_mask_size finds PixelMaskDimensions by name as a module global, so it must be defined before
// the first call.
const char statements[] = R"(
from typing import NamedTuple
import numpy as np

class PixelMaskDimensions(NamedTuple):
    """Contains dimensions of pixel mask.

    Args:
        width: width of the pixel mask, in pixels
        height: height of the pixel mask, in pixels
    """
    width: "int"
    height: "int"
)";

int exec(PyObject* module) {
    if (exec_functional(module, "configuration", &spec, methods, statements) < 0) return -1;
    // numpy's C API must be imported before PyArray_ZEROS is used in getMask. On failure the
    // pending exception is replaced by this ImportError.
    if (_import_array() < 0) {
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return -1;
    }
    return 0;
}
}  // namespace

// Multi-phase module definition that runs exec and has no module-level functions.
KELO_MODULE(configuration, exec, nullptr, "Configuration documents and the pixel mask.")
