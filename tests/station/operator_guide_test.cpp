// The operator's guide stays true to the code: its INI table lists exactly the
// keys the configuration read knows, and the sample INI file holds every one
// of them in a form the tool reads without repairing it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/burn_config.h"
#include "platform/os/os.h"

namespace vk::station {
namespace {

const std::string Root = std::string(VK_TEST_DATA_DIR) + "/../../";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first column of the table whose header starts "| Key | Kind | Default |".
std::set<std::string> GuideKeys() {
  std::istringstream lines(ReadText(Root + "docs/OPERATOR.md"));
  std::set<std::string> keys;
  bool inTable = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| Key | Kind | Default |", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    static const std::regex cell(R"(^\| `([^`]+)` \|)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, cell)) << line;
    if (!m.empty()) keys.insert(m[1]);
  }
  return keys;
}

// Every key the configuration read asks the profile functions for; a
// numbered key ("VendorId*" + N) is written with its N.
std::set<std::string> CodeKeys() {
  const std::string source = ReadText(Root + "src/app/burn_config.cpp");
  static const std::regex read(R"(ini\.(Text|Flag|Int)\(L"([^"]+)\")");
  std::set<std::string> keys;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), read); it != std::sregex_iterator(); ++it) {
    std::string key = (*it)[2];
    if (!key.empty() && key.back() == '*') key += "N";
    keys.insert(key);
  }
  // Numbered keys built as a name before use: L"VendorId*" + number.
  static const std::regex numbered(R"(L"([A-Za-z]+)\*" \+)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), numbered); it != std::sregex_iterator(); ++it) {
    keys.insert(std::string((*it)[1]) + "*N");
  }
  for (const auto k : vk::app::KnownKeys) keys.insert(vk::os::ToUtf8(std::wstring(k)));
  return keys;
}

TEST(OperatorGuide, IniTableListsExactlyTheKeysTheCodeReads) {
  const std::set<std::string> code = CodeKeys();
  ASSERT_GE(code.size(), 17u);  // the reader was found and read
  EXPECT_EQ(GuideKeys(), code);
}

TEST(OperatorGuide, SampleIniHoldsEveryKeyAndReadsWithoutRepair) {
  const std::wstring sample = vk::os::FromUtf8(Root + "docs/varnok-burn.sample.ini");
  const std::wstring section(vk::app::SectionName);
  const std::string text = ReadText(Root + "docs/varnok-burn.sample.ini");
  for (const std::string& key : GuideKeys()) {
    if (key.find('*') != std::string::npos) {
      // The numbered keys appear as a commented example.
      EXPECT_NE(text.find(key.substr(0, key.size() - 1) + "1="), std::string::npos) << key;
      continue;
    }
    std::wstring value;
    vk::os::GetProfileString(section, vk::os::FromUtf8(key), L"<missing>", value, sample);
    EXPECT_NE(value, L"<missing>") << key;
  }
  // A readable VendorId: the tool reads the sample as it is, without rebuilding it.
  std::wstring vendor;
  EXPECT_GT(vk::os::GetProfileString(section, L"VendorId", L"", vendor, sample), 0u);
  EXPECT_EQ(vk::os::GetProfileInt(section, L"FWBurn", 0, sample) == 1 ||
                vk::os::GetProfileInt(section, L"SerialNumberBurn", 0, sample) == 1,
            true);
}

TEST(OperatorGuide, ReadmeLinksTheGuide) {
  EXPECT_NE(ReadText(Root + "README.md").find("docs/OPERATOR.md"), std::string::npos);
}

}  // namespace
}  // namespace vk::station
