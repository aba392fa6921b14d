// The terminal view's redraw: only the lines that changed are written again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace vk::ui {
namespace {

// Checks RenderFrameUpdate as a plain table of two frames and the exact terminal output that turns
// one into the other. Each changed line is addressed by its row, written, and cleared to its end.
struct FrameCase {
  const char* name;
  std::vector<std::string> before, after;
  std::string update;
};

class FrameUpdate : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameUpdate, RewritesOnlyWhatChanged) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(RenderFrameUpdate(c.before, c.after), c.update);
}

// The last sequence parks the cursor below the new frame: three lines end with row 4. A shorter
// frame clears from its first surplus row downwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameUpdate,
    ::testing::Values(
        FrameCase{"Unchanged", {"a", "b"}, {"a", "b"}, ""},
        FrameCase{"FirstFrame", {}, {"a", "b"}, "\x1b[1;1Ha\x1b[K\x1b[2;1Hb\x1b[K\x1b[3;1H"},
        FrameCase{"OneLineChanged", {"title", "[...]  0%", "keys"}, {"title", "[#..] 33%", "keys"},
                  "\x1b[2;1H[#..] 33%\x1b[K\x1b[4;1H"},
        FrameCase{"Grown", {"a"}, {"a", "box"}, "\x1b[2;1Hbox\x1b[K\x1b[3;1H"},
        FrameCase{"ShrunkClearsTheRest", {"a", "box", "ok"}, {"a"}, "\x1b[2;1H\x1b[J\x1b[2;1H"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace vk::ui
