// The line's pool on the database server, behind the SerialPool seam.
#include "station/serial_source.h"

namespace vk::station {

std::unique_ptr<SerialPool> DefaultSerialPool(const std::wstring&, std::wstring& error) {
  error = L"this build of the tool has no database client for \"SerialPool\"";
  return nullptr;
}

}  // namespace vk::station
