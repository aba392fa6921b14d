// WinUSB on a ROM-code interface opened by path.
#include "bench/bench.h"

#include "bench/bench_impl.h"

namespace vk::bench {

// Checks the handle kind, then that the device is still live, then the interface class, each with
// its own error code. The new handle is a copy of the file's entry under a new ID.
OpenResult Bench::WinUsbInitialize(HandleId file) {
  Guard g(*impl_);
  auto it = impl_->handles.find(file);
  if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::File) return {winerr::kInvalidHandle, 0};
  if (!impl_->Live(it->second)) return {winerr::kBadCommand, 0};
  const DevInterface* i = impl_->FindInterface(it->second.path);
  if (!i || !EqualNoCase(i->classGuid, kWinUsbClassGuid)) return {winerr::kInvalidFunction, 0};
  Impl::HandleEntry he = it->second;
  he.kind = Impl::HandleKind::WinUsb;
  // Ties the new handle to its file: once that file handle is gone, transfers fail with
  // kInvalidHandle.
  he.file = file;
  const HandleId h = impl_->nextHandle++;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

// Drops only the WinUSB handle; the file handle stays open.
std::uint32_t Bench::WinUsbFree(HandleId winusb) {
  Guard g(*impl_);
  auto it = impl_->handles.find(winusb);
  if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::WinUsb) return winerr::kInvalidHandle;
  impl_->handles.erase(it);
  return winerr::kSuccess;
}

ControlResult Bench::WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                           const std::vector<std::uint8_t>& out) {
  ControlResult r;
  std::uint64_t spend = 0;
  {
    Guard g(*impl_);
    auto it = impl_->handles.find(winusb);
    if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::WinUsb ||
        !impl_->handles.count(it->second.file)) {
      r.error = winerr::kInvalidHandle;
      return r;
    }
    // Bit 7 of bmRequestType clear means host to device; the data must then be exactly wLength
    // bytes.
    const bool hostToDevice = (setup.bmRequestType & 0x80) == 0;
    if (setup.wLength > 4096 || (hostToDevice && out.size() != setup.wLength)) {
      r.error = winerr::kInvalidParameter;
      return r;
    }
    Impl::DevEntry* e = impl_->Live(it->second);
    if (!e) {
      r.error = winerr::kBadCommand;
      return r;
    }
    TransferOutcome o = e->dev.Control(setup, out, Transport::WinUsb, impl_->Now());
    // The scheduled time replaces the device's own figure and is what the caller pays below.
    o.busTimeUs = impl_->Schedule(*e, o.busTimeUs, setup.wLength);
    impl_->AfterTransfer(*e);
    spend = o.busTimeUs;
    r.error = ErrorOfStatus(o.status, winerr::kBadCommand);
    if (r.error == winerr::kSuccess) {
      r.transferred = hostToDevice ? setup.wLength : static_cast<std::uint32_t>(o.data.size());
      r.data = std::move(o.data);
    }
  }
  // Runs after the guard's scope, since Spend must be called without a bench lock. A failed
  // transfer costs its time too; requests refused above cost none.
  clock_->Spend(spend);
  return r;
}

ControlResult Bench::WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                         std::uint16_t language, std::uint32_t bufferLength) {
  SetupPacket s;
  s.bmRequestType = kRequestTypeStandardIn;
  s.bRequest = kGetDescriptor;
  // The descriptor type goes in the high byte: type 3, index 2 gives 0x0302.
  s.wValue = static_cast<std::uint16_t>((type << 8) | index);
  s.wIndex = language;
  // Clamped before the cast, or 0x10000 would wrap to 0.
  s.wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(bufferLength, 0xFFFF));
  return WinUsbControlTransfer(winusb, s, {});
}

}  // namespace vk::bench
