// The Windows numbers the bench answers with. The bench models what Windows
// does, so it speaks Windows error codes itself; they come from the wire
// format's single list, and no Windows header is included.
#pragma once

#include "wire/win_codes.h"

namespace vk::bench {

namespace winerr = wire::winerr;

using wire::kAudioClassGuid;
using wire::kUsbDeviceClassGuid;
using wire::kWinUsbClassGuid;

using wire::kServiceAutoStart;
using wire::kServiceBootStart;
using wire::kServiceDemandStart;
using wire::kServiceDisabled;
using wire::kServiceErrorNormal;
using wire::kServiceKernelDriver;
using wire::kServiceSystemStart;

using wire::kFileShareRead;
using wire::kFileShareWrite;

}  // namespace vk::bench
