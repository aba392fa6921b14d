// The driver's request record and control codes, as the bench's driver model
// speaks them: the wire format itself, under the bench's names.
#pragma once

#include "wire/vendor_record.h"

namespace vk::bench {

using wire::DecodeVendorRequest;
using wire::EncodeVendorRequest32;
using wire::EncodeVendorRequest64;
using wire::kIoctlBusyQuery;
using wire::kIoctlOpenDevice;
using wire::kIoctlReleaseDevice;
using wire::kIoctlVendorRequest;
using wire::kNativeVendorRequestSize;
using wire::kVendorRequest32Size;
using wire::kVendorRequest64Size;
using wire::kVendorRequestKind;
using wire::VendorRequest;

}  // namespace vk::bench
