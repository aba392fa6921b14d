// The Windows build carries both installers as "ISAPP" resources of its own
// module: 129 the x86 program, 130 the x64 one.
#include <gtest/gtest.h>

#include "install/driver_install.h"
#include "install_test_util.h"

namespace vk::install::test {
namespace {

// Returns the machine field of a PE file, or 0 if the bytes do not have that form. The field
// follows the four signature bytes, whose offset is stored at 0x3C; the 0x40 minimum makes that
// offset readable.
std::uint16_t PeMachine(const std::vector<std::uint8_t>& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return 0;
  // Little-endian. The top byte is widened to unsigned first, since shifting it by 24 as an int
  // could reach the sign bit.
  const std::uint32_t pe = b[0x3C] | (b[0x3D] << 8) | (b[0x3E] << 16) | (std::uint32_t{b[0x3F]} << 24);
  if (pe + 6 > b.size() || b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 || b[pe + 3] != 0) return 0;
  return static_cast<std::uint16_t>(b[pe + 4] | (b[pe + 5] << 8));
}

TEST(InstallerResources, BothBitnessesAreCarried) {
  TestFolder dir;
  DriverInstall di;
  struct Case {
    int id;
    std::uint16_t machine;
  } cases[] = {{129, 0x014C}, {130, 0x8664}};
  for (const auto& c : cases) {
    os::ResourceBytes bytes;
    ASSERT_TRUE(os::FindResourceBytes(L"ISAPP", c.id, bytes)) << c.id;
    const std::wstring path = dir / (L"r" + std::to_wstring(c.id) + L".exe");
    ASSERT_TRUE(di.ExtractInstaller(c.id, path)) << c.id;
    std::vector<std::uint8_t> written;
    ASSERT_TRUE(os::ReadFileBytes(path, written));
    // Size and machine type together show that the extracted file is complete and that the two IDs
    // are not swapped.
    EXPECT_EQ(written.size(), bytes.Size) << c.id;
    EXPECT_EQ(PeMachine(written), c.machine) << c.id;
  }
}

TEST(InstallerResources, SixtyFourBitToolOnSixtyFourBitWindowsTakesTheX64Installer) {
  static_assert(sizeof(void*) == 8 || sizeof(void*) == 4);
  DriverInstall di;
  if (sizeof(void*) == 8) {
    EXPECT_EQ(di.IsWow64(), 0) << "a 64-bit process never runs under WOW64";
    EXPECT_TRUE(os::SystemIs64Bit());
    EXPECT_EQ(di.InstallerResourceId(), 130);
  } else {
    // A 32-bit tool takes the x64 installer only under WOW64, where Windows itself is 64-bit.
    EXPECT_EQ(di.InstallerResourceId(), di.IsWow64() ? 130 : 129);
  }
}

}  // namespace
}  // namespace vk::install::test
