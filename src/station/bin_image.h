// The BIN file as a burn takes it: read only when it is a regular file no
// larger than the flash, and checked to be an image the device could boot.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vk::station {

struct BinImageCheck {
  bool Ok = false;
  int Result = 0;       // the burn result to report when not Ok (0, no storage space or the format error)
  std::wstring Message;  // the job's message when not Ok ("NULL" with a burn result)
  std::wstring Detail;   // what was wrong, with the file's path, for the standard error
};

// Reads the image from `path` into `image` and checks it. The device is only
// read, and only for a FAT image that boots when written whole but not as a
// bank update: its FAT header decides which burn it gets.
BinImageCheck LoadBinImage(const std::wstring& path, std::vector<std::uint8_t>& image);
// One line on the standard error (and the debug output) naming what was wrong.
void ReportBinProblem(const BinImageCheck& check);

}  // namespace vk::station
