// Handles on device paths and the vendor driver's control device, and the
// driver's control codes.
#include "bench/bench.h"

#include "bench/bench_impl.h"

namespace vk::bench {

// A handle on a device path still works: same device generation, interface still there.
Bench::Impl::DevEntry* Bench::Impl::Live(const HandleEntry& h) {
  // The generation was copied into the handle when it was opened. If the entry's count has changed
  // since, the handle fails here even when the device is present again under the same path.
  DevEntry* e = Find(h.device);
  if (!e || !e->present || e->generation != h.generation) return nullptr;
  for (const auto& i : e->interfaces) {
    if (EqualNoCase(i.path, h.path)) return e;
  }
  return nullptr;
}

bool IsControlDevicePath(const std::string& path) { return EqualNoCase(path, kControlDevicePath); }

// The control device needs a running driver and obeys sharing rules, while any other path must
// match an interface that FindInterface knows. A refused open returns handle 0 and adds nothing to
// the table.
OpenResult Bench::OpenPath(const std::string& path, std::uint32_t shareMode) {
  Guard g(*impl_);
  Impl::HandleEntry he;
  he.share = shareMode;
  he.path = path;
  if (IsControlDevicePath(path)) {
    if (!impl_->DriverRunning()) return {winerr::kFileNotFound, 0};
    // Every open asks for read and write access; sharing must allow both ways.
    constexpr std::uint32_t rw = kFileShareRead | kFileShareWrite;
    // Only handles already open can cause a conflict, so a first open with share mode 0 succeeds.
    // It then blocks every later open of the control device until it is closed, whatever sharing
    // the later one offers.
    for (const auto& [id, h] : impl_->handles) {
      if (h.kind != Impl::HandleKind::Control) continue;
      if ((h.share & rw) != rw || (shareMode & rw) != rw) return {winerr::kSharingViolation, 0};
    }
    he.kind = Impl::HandleKind::Control;
  } else {
    const DevInterface* i = impl_->FindInterface(path);
    if (!i) return {winerr::kFileNotFound, 0};
    he.kind = Impl::HandleKind::File;
    he.device = i->device;
    he.generation = impl_->Find(i->device)->generation;
    he.path = i->path;
  }
  // Service handles draw from the same counter, so a number identifies one entry whatever its
  // kind.
  const HandleId h = impl_->nextHandle++;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

// Service handles are refused because they must go through ScmCloseHandle, which also lowers the
// service's handle count. Closing a control handle leaves the held device as it is.
std::uint32_t Bench::CloseHandle(HandleId handle) {
  Guard g(*impl_);
  auto it = impl_->handles.find(handle);
  if (it == impl_->handles.end() || it->second.kind == Impl::HandleKind::Service) return winerr::kInvalidHandle;
  impl_->handles.erase(it);
  return winerr::kSuccess;
}

// This tells only whether the number is in the table, for any kind of handle; a file handle stays
// open after its device has left. The plain lock runs no due events.
bool Bench::IsOpen(HandleId handle) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->handles.count(handle) != 0;
}

IoctlResult Bench::DriverIoControl(const IoctlRequest& request) {
  IoctlResult r;
  std::uint64_t spend = 0;
  {
    Guard g(*impl_);
    auto it = impl_->handles.find(request.handle);
    if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::Control) {
      r.error = winerr::kInvalidHandle;
      return r;
    }
    switch (request.code) {
      case kIoctlOpenDevice: {
        const auto& in = request.input;
        if (in.size() < 4 || in.size() % 2 != 0 || in[in.size() - 1] != 0 || in[in.size() - 2] != 0) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        std::string path;
        for (std::size_t k = 0; k + 2 < in.size(); k += 2) {
          const auto ch = static_cast<unsigned>(in[k] | (in[k + 1] << 8));
          if (ch == 0 || ch > 0x7F) {
            r.error = winerr::kFileNotFound;
            return r;
          }
          path.push_back(static_cast<char>(ch));
        }
        if (path.rfind("\\??\\", 0) != 0) {
          r.error = winerr::kBadPathname;  // a Win32 \\?\ path is no object-manager name
          return r;
        }
        const DevInterface* i = impl_->FindInterface("\\\\?\\" + path.substr(4));
        if (!i || !EqualNoCase(i->classGuid, kUsbDeviceClassGuid)) {
          r.error = winerr::kFileNotFound;
          return r;
        }
        // Each handle drives its own device, so slots sharing the driver never cross.
        it->second.held = true;
        it->second.device = i->device;
        it->second.generation = impl_->Find(i->device)->generation;
        return r;
      }
      case kIoctlReleaseDevice:
        if (!it->second.held) {
          r.error = winerr::kNotReady;
          return r;
        }
        it->second.held = false;
        return r;
      case kIoctlBusyQuery:
        if (request.outputSize < 1) {
          r.error = winerr::kInsufficientBuffer;
          return r;
        }
        // Busy while another handle is open: that one's user (another slot)
        // still needs the driver, so this one must not stop and remove it.
        r.output = {static_cast<std::uint8_t>(impl_->driverBusy || impl_->ControlHandles() > 1 ? 1 : 0)};
        r.bytesReturned = 1;
        return r;
      case kIoctlVendorRequest: {
        auto rec = DecodeVendorRequest(request.input);
        if (!rec || rec->length > 4096 || rec->direction > 1) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        if (rec->length > 0 && rec->buffer == 0) {
          r.error = winerr::kNoAccess;
          return r;
        }
        const bool out = rec->direction == 1;
        if (out && request.data.size() != rec->length) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        const Impl::HandleEntry& h = it->second;
        if (!h.held) {
          r.error = winerr::kNotReady;
          return r;
        }
        Impl::DevEntry* e = impl_->Find(h.device);
        if (!e || !e->present || e->generation != h.generation) {
          r.error = winerr::kDeviceNotConnected;
          return r;
        }
        SetupPacket s;
        s.bmRequestType = out ? kRequestTypeVendorOut : kRequestTypeVendorIn;
        s.bRequest = rec->request;
        s.wValue = rec->value;
        s.wIndex = rec->index;
        s.wLength = static_cast<std::uint16_t>(rec->length);
        TransferOutcome o = e->dev.Control(s, out ? request.data : std::vector<std::uint8_t>{}, Transport::Driver,
                                           impl_->Now());
        o.busTimeUs = impl_->Schedule(*e, o.busTimeUs, s.wLength);
        impl_->AfterTransfer(*e);
        spend = o.busTimeUs;
        r.error = ErrorOfStatus(o.status, winerr::kDeviceNotConnected);
        if (r.error == winerr::kSuccess && !out) r.data = std::move(o.data);
        break;
      }
      default:
        r.error = winerr::kInvalidFunction;
        return r;
    }
  }
  clock_->Spend(spend);
  return r;
}

}  // namespace vk::bench
