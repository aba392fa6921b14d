// A serial ledger that is not a file of the tool's own: a pipe, a link to a
// file elsewhere, a second name of another file. Reading it neither hangs nor
// follows it, and no line is ever appended through it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/os/os.h"
#include "station/serial_ledger.h"

namespace vk::station::test {
namespace {

namespace fs = std::filesystem;

const std::string Outside =
    "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n"
    "2024-01-01T00:00:00Z,VK-0008,p,0102,firmware,written\r\n";

class PlantedLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vk_ledger_planted_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_ / "tool");
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(Elsewhere(), std::ios::binary) << Outside;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Ledger() const { return root_ / "tool" / "SerialLedger.csv"; }
  fs::path Elsewhere() const { return root_ / "elsewhere" / "records.csv"; }
  static std::string Text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

struct Plant {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
};

const Plant Plants[] = {
    {"named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"symbolic link to a file elsewhere",
     [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); }},
    {"symbolic link to no file yet",
     [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere.string() + ".new", at); }},
    {"hard link to a file elsewhere",
     [](const fs::path& at, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, at); }},
};

TEST_F(PlantedLedger, IsDamagedAsAWholeAndTakesNoLine) {
  for (const Plant& p : Plants) {
    SCOPED_TRACE(p.name);
    p.make(Ledger(), Elsewhere());
    LedgerDamage damage;
    // A pipe with no writer would block a plain open: this returns at once.
    EXPECT_EQ(LookUpSerial(Ledger().wstring(), L"VK-0007", &damage), LedgerState::Damaged);
    EXPECT_EQ(damage.Line, 0u);
    EXPECT_FALSE(damage.Reason.empty());

    LedgerEntry entry;
    entry.Serial = L"VK-0007";
    entry.Job = L"firmware";
    std::wstring error;
    EXPECT_FALSE(AppendLedgerEntry(Ledger().wstring(), entry, error));
    EXPECT_EQ(Text(Elsewhere()), Outside);
    EXPECT_FALSE(fs::exists(Elsewhere().string() + ".new"));
    fs::remove(Ledger());
  }
}

TEST_F(PlantedLedger, ALedgerThatCannotBeReadIsUnreadable) {
  std::ofstream(Ledger(), std::ios::binary) << Outside;
  fs::permissions(Ledger(), fs::perms::none);
  if (::access(Ledger().c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads a file without read rights";
  EXPECT_EQ(LookUpSerial(Ledger().wstring(), L"VK-0008"), LedgerState::Unreadable);
}

}  // namespace
}  // namespace vk::station::test
