// kelosdk.identity: device properties.
#include "core.hpp"

namespace {
using namespace kelo;

// text_method fixes get_method's conversion to value<const char*>, so each text row below only
// names the library getter. flag_method does the same with truth for the two speed flags.
template <class S, auto fn>
constexpr auto text_method = get_method<S, fn, value<const char*>>;
// The speed flags as bool, unlike the enumeration record.
template <class S, auto fn>
constexpr auto flag_method = get_method<S, fn, truth>;

// Each row pairs a Python name and docstring with a method template and the library function it
// wraps. getUsbVidPid uses get_method directly and adds as_record, which builds the VidPid record
// from the two unsigned short ids.
PyMethodDef methods[] = {
    KELO_DEF(KELO_SIG("getManufacturer"), "Returns the manufacturer of the open device.", text_method, kelo_dev_prop_get_manufacturer),
    KELO_DEF(KELO_SIG("getProduct"), "Returns the product name of the open device.", text_method, kelo_dev_prop_get_product),
    KELO_DEF(KELO_SIG("getSerialNumber"), "Returns the serial number of the open device.", text_method, kelo_dev_prop_get_serial_number),
    KELO_DEF(KELO_SIG("getConnectionString"), "Returns the connection string (locator) of the open device.", text_method,
             kelo_dev_prop_get_connection_string),
    KELO_DEF(KELO_SIG("getUsbVidPid"), "Returns the USB vendor and product ids of the open device as a VidPid.", get_method,
             kelo_dev_prop_usb_get_vid_pid, as_record<"VidPid", unsigned short, unsigned short>),
    KELO_DEF(KELO_SIG("getUsbInstancePath"), "Returns the USB instance path of the open device.", text_method,
             kelo_dev_prop_usb_get_instance_path),
    KELO_DEF(KELO_SIG("isUsbHighSpeed"), "Returns True when the open device runs at USB high speed.", flag_method,
             kelo_dev_prop_usb_is_high_speed),
    KELO_DEF(KELO_SIG("isUsbSuperSpeed"), "Returns True when the open device runs at USB super speed.", flag_method,
             kelo_dev_prop_usb_is_super_speed),
    KELO_NO_PICKLE,
    KELO_END,
};

// VidPid's field order, vendorId then productId, follows the order of the two values in
// getUsbVidPid's record. document is deleted after use so the name does not stay in the module
// namespace.
const char statements[] = R"(
from typing import NamedTuple

class VidPid(NamedTuple):
    """USB ids of the device.

    vendorId: the vendor id of the USB device
    productId: the product id of the USB device
    """
    vendorId: "int"
    productId: "int"

from kelosdk._records import document
document(VidPid)
del document
)";
}  // namespace

// kelo.cpp imports __Identity from kelosdk.identity at rank 10 and requires it to have the
// FunctionalObject layout.
KELO_FUNCTIONAL_MODULE(identity, __Identity, methods, "Properties of the opened device.", statements, "Device properties.")
