// Lists the present interfaces of one class through the process's device API
// table, the way the device library enumerates them (size handshake, then the
// detail). With VARNOK_BENCH set, that table is the bench daemon's view.
//
// usage: devapi_probe {CLASS-GUID}
// Prints one interface path per line; exit 0 when the enumeration ended with
// ERROR_NO_MORE_ITEMS, 1 on any other failure, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchlink/devapi_bench.h"
#include "platform/devapi/devapi.h"

using namespace vk::platform;

namespace {

bool ParseGuid(const char* t, GUID& g) {
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, d4[8] = {};
  char close = 0;
  if (std::sscanf(t, "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2], &d4[3],
                  &d4[4], &d4[5], &d4[6], &d4[7], &close) != 12 ||
      close != '}') {
    return false;
  }
  g.Data1 = static_cast<decltype(g.Data1)>(d1);
  g.Data2 = static_cast<decltype(g.Data2)>(d2);
  g.Data3 = static_cast<decltype(g.Data3)>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(d4[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  GUID cls{};
  if (argc != 2 || !ParseGuid(argv[1], cls)) {
    std::fprintf(stderr, "usage: devapi_probe {CLASS-GUID}\n");
    return 2;
  }
  vk::benchlink::SelectDeviceApiFromEnvironment();
  DeviceApi& api = Api();
  HDEVINFO set = api.SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "SetupDiGetClassDevsW failed: %lu\n", static_cast<unsigned long>(api.GetLastError()));
    return 1;
  }
  int rc = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data)) {
      const DWORD e = api.GetLastError();
      if (e != ERROR_NO_MORE_ITEMS) {
        std::fprintf(stderr, "enumeration ended with %lu\n", static_cast<unsigned long>(e));
        rc = 1;
      }
      break;
    }
    DWORD need = 0;
    if (api.SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr) ||
        api.GetLastError() != ERROR_INSUFFICIENT_BUFFER || need == 0) {
      std::fprintf(stderr, "no size handshake at %lu\n", static_cast<unsigned long>(index));
      rc = 1;
      break;
    }
    std::vector<unsigned char> buf(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);  // the fixed part in this process
    if (!api.SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, nullptr)) {
      std::fprintf(stderr, "detail failed: %lu\n", static_cast<unsigned long>(api.GetLastError()));
      rc = 1;
      break;
    }
    std::string path;
    for (const WCHAR* p = detail->DevicePath; *p; ++p) path += *p < 0x80 ? static_cast<char>(*p) : '?';
    std::printf("%s\n", path.c_str());
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return rc;
}
