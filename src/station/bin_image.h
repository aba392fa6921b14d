// The BIN file as a burn takes it: read once per burn request, only when it
// is a regular file no larger than the flash, and checked to be an image the
// device could boot. The check before the boot switch, the job, the progress
// bar and the production log all use that one read, so a file changed on the
// disk afterwards changes neither what is burned nor what is recorded.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vk::station {

struct BinImageCheck {
  bool Ok = false;
  int Result = 0;       // the burn result to report when not Ok (0, no storage space or the format error)
  std::wstring Message;  // the job's message when not Ok ("NULL" with a burn result)
  std::wstring Detail;   // what was wrong, with the file's path, for the standard error
};

struct BinImage {
  std::wstring Path;
  bool Readable = false;            // a regular file no larger than the flash, read whole
  BinImageCheck ReadRefusal;        // why not, when not Readable
  std::vector<std::uint8_t> Bytes;  // the file's bytes when Readable
  std::wstring Sha256;              // of Bytes, as sha256sum prints it; empty when not Readable
};

// One bounded read of `path`, with its digest.
std::shared_ptr<const BinImage> ReadBinImage(const std::wstring& path);

// Checks the image read. The device is only read, and only for a FAT image
// that boots when written whole but not as a bank update: its FAT header
// decides which burn it gets.
BinImageCheck CheckBinImage(const BinImage& image);
// One line on the standard error (and the debug output) naming what was wrong.
void ReportBinProblem(const BinImageCheck& check);

}  // namespace vk::station
