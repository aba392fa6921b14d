#include "station/bin_image.h"

#include <cstdio>

#include "app/result_report.h"
#include "devlib/rmlib.h"
#include "platform/os/os.h"
#include "station/sha256.h"

namespace vk::station {

namespace {

constexpr const wchar_t* BinMissingText = L"BIN file is not Exist";
constexpr const wchar_t* BinInvalidText = L"BIN file is invalid";

// Leaves Ok at its default of false, so a refusal cannot pass for an accepted image.
BinImageCheck Refuse(int result, const wchar_t* message, const std::wstring& detail) {
  BinImageCheck c;
  c.Result = result;
  c.Message = message;
  c.Detail = detail;
  return c;
}

}  // namespace

namespace {

// Why a read gave no image; Ok when it gave one.
BinImageCheck ReadOutcome(vk::os::BoundedRead read, const std::wstring& path) {
  const std::wstring where = L" (" + path + L")";
  switch (read) {
    case vk::os::BoundedRead::Ok:
      break;
    case vk::os::BoundedRead::Missing:
      return Refuse(0, BinMissingText, L"BIN file is not Exist" + where);
    case vk::os::BoundedRead::NotRegular: {
      // An empty "BurnfileName" names the folder: nothing that opens as a file.
      vk::os::PathInfo info;
      if (vk::os::QueryPath(path, info) && info.IsDirectory) {
        return Refuse(0, BinMissingText, L"BIN file is not Exist: a folder" + where);
      }
      return Refuse(0, BinInvalidText, L"BIN file is invalid: not a regular file" + where);
    }
    case vk::os::BoundedRead::TooLarge:
      // What the burn itself would end with: the image does not fit the flash.
      return Refuse(vk::devlib::BurnNoSpace, vk::app::NoDetail.data(),
                    L"BIN file is larger than the flash (" + std::to_wstring(vk::devlib::FlashSize) + L" bytes)" +
                        where);
    case vk::os::BoundedRead::Failed:
      return Refuse(0, BinInvalidText, L"BIN file is invalid: it cannot be read" + where);
  }
  BinImageCheck ok;
  ok.Ok = true;
  return ok;
}

}  // namespace

std::shared_ptr<const BinImage> ReadBinImage(const std::wstring& path) {
  auto image = std::make_shared<BinImage>();
  image->Path = path;
  image->ReadRefusal = ReadOutcome(vk::os::ReadRegularFile(path, vk::devlib::FlashSize, image->Bytes), path);
  image->Readable = image->ReadRefusal.Ok;
  if (image->Readable) {
    image->Sha256 = Sha256Hex(image->Bytes);
  } else {
    image->Bytes.clear();
  }
  return image;
}

BinImageCheck CheckBinImage(const BinImage& bin) {
  if (!bin.Readable) return bin.ReadRefusal;
  const std::vector<std::uint8_t>& image = bin.Bytes;
  const std::wstring where = L" (" + bin.Path + L")";
  if (image.empty()) return Refuse(0, BinInvalidText, L"BIN file is invalid: empty" + where);
  const int verdict =
      vk::devlib::rmCheckFirmwareImageForDevice(image.data(), static_cast<std::uint32_t>(image.size()));
  if (verdict == vk::devlib::BurnNotRun) {
    return Refuse(0, BinInvalidText, L"BIN file is invalid: shorter than its own layout describes" + where);
  }
  if (verdict != vk::devlib::BurnSuccess) {
    return Refuse(vk::devlib::BurnFormatError, vk::app::NoDetail.data(),
                  L"BIN file is not an image the device can boot" + where);
  }
  BinImageCheck ok;
  ok.Ok = true;
  ok.Result = vk::devlib::BurnSuccess;
  return ok;
}

// Does nothing for an accepted image, so it can be called without testing first.
void ReportBinProblem(const BinImageCheck& check) {
  if (check.Ok) return;
  vk::os::DebugOutput(L"[Station] " + check.Detail + L"\n");
  std::fputs(("varnok-burn: " + vk::os::ToUtf8(check.Detail) + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vk::station
