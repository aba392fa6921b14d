// The platform's SHA-256 against the standard test vectors, and at the
// lengths where the padding changes blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/sha256.h"

namespace vk::os {
namespace {

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const wchar_t* digest;
  };
  const Case cases[] = {
      {"", L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       L"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       L"cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // 64 bytes: one whole block, the padding in a block of its own.
      {std::string(64, 'a'), L"ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), L"41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
      {std::string(1000000, 'a'), L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    EXPECT_EQ(Sha256Hex(bytes), c.digest) << c.input.size() << " bytes";
    const auto digest = Sha256(bytes);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ((*digest)[0], std::stoi(std::wstring(c.digest, 2), nullptr, 16)) << c.input.size() << " bytes";
  }
}

}  // namespace
}  // namespace vk::os
