// The bench backend's device paths, driver control codes, WinUSB transfers and
// device notifications: handles that die with an unplug, the vendor request
// record read from this process's memory as the driver reads it.
#include "benchlink/bench_backend.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "bench/vendor_record.h"

namespace vk::benchlink {

// ---- device and driver paths ----

HANDLE BenchBackend::CreateFileW(PCWSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                                 HANDLE) {
  // Failures answer INVALID_HANDLE_VALUE, as in Windows, so a test for null would miss them. Of
  // the arguments, only the path and share mode reach the bench; disposition is checked here, and
  // access, security, flags and template are ignored.
  if (!path) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING) {
    Fail(ERROR_ACCESS_DENIED);  // device objects cannot be created
    return INVALID_HANDLE_VALUE;
  }
  const auto r = bench_().OpenPath(Narrow(path), share);
  if (r.error != 0) {
    Fail(r.error);
    return INVALID_HANDLE_VALUE;
  }
  t_lastError = ERROR_SUCCESS;
  return ToHandle<HANDLE>(r.handle);
}

BOOL BenchBackend::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                   PDWORD returned, LPOVERLAPPED overlapped) {
  if (device == INVALID_HANDLE_VALUE || !device) return Fail(ERROR_INVALID_HANDLE);
  // An overlapped structure only lifts the need for `returned`; the call still finishes before it
  // returns.
  if (!returned && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
  if ((inSize && !in) || (outSize && !out)) return Fail(b::winerr::kNoAccess);
  b::IoctlRequest q;
  q.handle = FromHandle(device);
  q.code = code;
  const auto* inBytes = static_cast<const std::uint8_t*>(in);
  q.input.assign(inBytes, inBytes + inSize);
  q.outputSize = outSize;
  // For other control codes these three keep their defaults, which turns off the copy into the
  // user's buffer at the end.
  std::uint8_t* userBuffer = nullptr;
  std::uint32_t userLength = 0;
  bool toDevice = false;
  if (code == b::kIoctlVendorRequest) {
    // Only the layout of this process's pointer width carries a usable address.
    auto rec = inSize == b::kNativeVendorRequestSize ? b::DecodeVendorRequest(q.input) : std::nullopt;
    // A record of another size, or one that does not decode, stops here, before its address is
    // used.
    if (!rec) return Fail(ERROR_INVALID_PARAMETER);
    // The address means something only in this process, and the bench may run in another, so the
    // bytes behind it travel in q.data on the way out and in r.data on the way back.
    userBuffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(rec->buffer));
    userLength = rec->length;
    // Any direction other than 1 is handled as a read from the device.
    toDevice = rec->direction == 1;
    if (toDevice && userBuffer && userLength) q.data.assign(userBuffer, userBuffer + userLength);
    if (toDevice && !userBuffer && userLength) q.data.assign(userLength, 0);  // the model refuses the null address
  }
  const auto r = bench_().DriverIoControl(q);
  // Written before the error check, so the caller gets the count of a failed call too.
  if (returned) *returned = r.bytesReturned;
  if (r.error != 0) return Fail(r.error);
  // Copies no more than the caller has room for: an 8-byte answer to a 4-byte buffer stores 4.
  if (!r.output.empty()) std::memcpy(out, r.output.data(), std::min<std::size_t>(r.output.size(), outSize));
  // Data read from the device goes to the buffer named in the record, apart from the ordinary
  // output above.
  if (!toDevice && userBuffer && !r.data.empty()) {
    std::memcpy(userBuffer, r.data.data(), std::min<std::size_t>(r.data.size(), userLength));
  }
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// Null and INVALID_HANDLE_VALUE are both refused before the bench is asked, because failed opens
// can leave either in a caller's hands.
BOOL BenchBackend::CloseHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || !handle) return Fail(ERROR_INVALID_HANDLE);
  const auto e = bench_().CloseHandle(FromHandle(handle));
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// ---- WinUSB ----

BOOL BenchBackend::WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) {
  // `*iface` is written only on success, so after a failure the caller's variable keeps its old
  // value.
  if (!iface || file == INVALID_HANDLE_VALUE || !file) return Fail(ERROR_INVALID_HANDLE);
  const auto r = bench_().WinUsbInitialize(FromHandle(file));
  if (r.error != 0) return Fail(r.error);
  *iface = ToHandle<WINUSB_INTERFACE_HANDLE>(r.handle);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) {
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  const auto e = bench_().WinUsbFree(FromHandle(iface));
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index, USHORT languageId,
                                        PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred) {
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  if (!buffer && bufferLength) return Fail(ERROR_INVALID_PARAMETER);
  const auto r = bench_().WinUsbGetDescriptor(FromHandle(iface), type, index, languageId, bufferLength);
  if (r.error != 0) return Fail(r.error);
  // The count reported is what fits: a 32-byte descriptor read into 9 bytes gives its first 9 and
  // a length of 9.
  const ULONG n = static_cast<ULONG>(std::min<std::size_t>(r.data.size(), bufferLength));
  if (n) std::memcpy(buffer, r.data.data(), n);
  if (lengthTransferred) *lengthTransferred = n;
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup, PUCHAR buffer,
                                          ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED) {
  if (!iface) return Fail(ERROR_INVALID_HANDLE);
  // setup.Length governs the transfer and the buffer may only be larger: Length 64 is refused with
  // 32 bytes, while with 128 at most 64 are moved.
  if (bufferLength < setup.Length || (!buffer && setup.Length)) return Fail(ERROR_INVALID_PARAMETER);
  b::SetupPacket s{setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length};
  std::vector<std::uint8_t> outData;
  // Bit 7 of the request type is the USB direction: 0x40 sends to the device, 0xC0 reads from it.
  const bool toDevice = (setup.RequestType & 0x80) == 0;
  if (toDevice && setup.Length) outData.assign(buffer, buffer + setup.Length);
  const auto r = bench_().WinUsbControlTransfer(FromHandle(iface), s, outData);
  if (r.error != 0) return Fail(r.error);
  if (!toDevice && !r.data.empty()) std::memcpy(buffer, r.data.data(), std::min<std::size_t>(r.data.size(), setup.Length));
  // This is the bench's own count, since an outgoing transfer has no returned data to measure.
  if (lengthTransferred) *lengthTransferred = r.transferred;
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// ---- device notifications ----

HDEVNOTIFY BenchBackend::RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) {
  if (!filter || !recipient) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
    Fail(ERROR_INVALID_FLAGS);  // the bench delivers to windows only
    return nullptr;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W f;
  // Copies only the fixed part before dbcc_name; the name in `f` stays unset and must not be read.
  std::memcpy(&f, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
  if (f.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      f.dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    Fail(ERROR_INVALID_DATA);
    return nullptr;
  }
  b::BenchPort& bench = bench_();
  std::lock_guard<std::mutex> l(mu_);
  // One bench listener serves all registrations. It is added with the first and moved only when
  // bench_() yields another bench; the old one is removed first, while listenerBench_ and
  // listenerId_ still name it.
  if (listenerBench_ != &bench) {
    if (listenerBench_) listenerBench_->RemoveListener(listenerId_);
    listenerBench_ = &bench;
    listenerId_ = bench.AddListener([this](const b::DeviceChange& c) { Deliver(c); });
  }
  const std::uint64_t id = nextObject_++;
  // The recipient can be taken as a window because other flags were refused above. The id is both
  // the map key and the handle given out, which is how unregistering finds the entry.
  notify_[id] = Registration{reinterpret_cast<HWND>(recipient), GuidText(f.dbcc_classguid)};
  t_lastError = ERROR_SUCCESS;
  return ToHandle<HDEVNOTIFY>(id);
}

BOOL BenchBackend::UnregisterDeviceNotification(HDEVNOTIFY handle) {
  std::lock_guard<std::mutex> l(mu_);
  // Nothing is erased for an unknown handle or one already unregistered, so a second call fails.
  // The bench listener stays even when the map becomes empty, and the next registration on the
  // same bench uses it again.
  if (notify_.erase(FromHandle(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

}  // namespace vk::benchlink
