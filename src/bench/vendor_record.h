// The driver's request record and control codes, and the device's vendor
// request numbers, as the bench's driver and device models speak them: the
// wire format itself, under the bench's names.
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
using wire::kEraseChip;
using wire::kEraseSector;
using wire::kFirstVendorRequest;
using wire::kLastVendorRequest;
using wire::kNativeVendorRequestSize;
using wire::kRequestErase;
using wire::kRequestEraseStatus;
using wire::kRequestFlashRead;
using wire::kRequestFlashWrite;
using wire::kRequestRegisterRead;
using wire::kRequestRegisterWrite;
using wire::kRequestTypeVendorIn;
using wire::kRequestTypeVendorOut;
using wire::kVendorRequest32Size;
using wire::kVendorRequest64Size;
using wire::kVendorRequestKind;
using wire::VendorRequest;

}  // namespace vk::bench
