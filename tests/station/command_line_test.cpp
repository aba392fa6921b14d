// The tool's command line: what each argument asks for, and that a command
// line that does not run the tool ends before the INI file or the bench.
#include <gtest/gtest.h>

#include "devlib/rmlib.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/startup/command_line.h"
#include "app/startup/result_json.h"
#include "app/startup/tool_entry.h"
#include "app/tool_version.h"
#include "devlib/rmlib.h"
#include "platform/os/os.h"

namespace vk::station {
namespace {

// One command line and the result expected from parsing it. The program name is not part of args:
// the Nothing case passes an empty list and still expects Run.
struct ParseCase {
  const char* name;
  std::vector<std::wstring> args;
  ToolAction action;
  std::wstring ini;
  std::wstring problem;
};

class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

// All three fields are compared in every case, so a good command line must also leave Problem
// empty, and a bad one must leave IniPath as the table says.
TEST_P(ParseCommandLine, Action) {
  const ParseCase& c = GetParam();
  const ToolCommandLine cl = ParseToolCommandLine(c.args);
  EXPECT_EQ(cl.Action, c.action);
  EXPECT_EQ(cl.IniPath, c.ini);
  EXPECT_EQ(cl.Problem, c.problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(
        ParseCase{"Nothing", {}, ToolAction::Run, L"", L""},
        ParseCase{"Help", {L"--help"}, ToolAction::Help, L"", L""},
        ParseCase{"ShortHelp", {L"-h"}, ToolAction::Help, L"", L""},
        ParseCase{"WindowsHelp", {L"/?"}, ToolAction::Help, L"", L""},
        ParseCase{"Version", {L"--version"}, ToolAction::Version, L"", L""},
        ParseCase{"HelpWinsOverAnUnknownArgument", {L"--bogus", L"--help"}, ToolAction::Help, L"", L""},
        ParseCase{"Unknown", {L"--bogus"}, ToolAction::BadUsage, L"", L"unknown argument \"--bogus\""},
        ParseCase{"PositionalIsUnknown", {L"fw.bin"}, ToolAction::BadUsage, L"", L"unknown argument \"fw.bin\""},
        ParseCase{"List", {L"--list"}, ToolAction::List, L"", L""},
        ParseCase{"UnknownBeatsList", {L"--list", L"-x"}, ToolAction::BadUsage, L"", L"unknown argument \"-x\""},
        ParseCase{"Ini", {L"--ini", L"other.ini"}, ToolAction::Run, L"other.ini", L""},
        ParseCase{"IniEquals", {L"--ini=dir/a b.ini", L"--list"}, ToolAction::List, L"dir/a b.ini", L""},
        ParseCase{"IniWithoutPath", {L"--ini"}, ToolAction::BadUsage, L"", L"--ini needs a path"},
        ParseCase{"IniEmpty", {L"--ini="}, ToolAction::BadUsage, L"", L"--ini needs a path"},
        ParseCase{"IniTwice", {L"--ini", L"a.ini", L"--ini", L"b.ini"}, ToolAction::BadUsage, L"a.ini",
                  L"--ini given twice"},
        ParseCase{"ShortVersion", {L"-V"}, ToolAction::Version, L"", L""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The options for scripts: --json and --wait SECONDS (bounded).
struct ScriptCase {
  const char* name;
  std::vector<std::wstring> args;
  ToolAction action;
  std::wstring problem;
  bool json;
  std::optional<int> wait;
};

class ParseScriptOptions : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ParseScriptOptions, Action) {
  const ScriptCase& c = GetParam();
  const ToolCommandLine cl = ParseToolCommandLine(c.args);
  EXPECT_EQ(cl.Action, c.action);
  EXPECT_EQ(cl.Problem, c.problem);
  EXPECT_EQ(cl.Json, c.json);
  EXPECT_EQ(cl.WaitSeconds, c.wait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseScriptOptions,
    ::testing::Values(
        ScriptCase{"Json", {L"--json"}, ToolAction::Run, L"", true, std::nullopt},
        ScriptCase{"Wait", {L"--wait", L"30", L"--json"}, ToolAction::Run, L"", true, 30},
        ScriptCase{"WaitEquals", {L"--wait=0"}, ToolAction::Run, L"", false, 0},
        ScriptCase{"WaitLongest", {L"--wait=86400"}, ToolAction::Run, L"", false, 86400},
        ScriptCase{"WaitTooLong", {L"--wait", L"86401"}, ToolAction::BadUsage, L"--wait \"86401\": not a whole number of seconds from 0 to 86400", false,
                   std::nullopt},
        ScriptCase{"WaitNegative", {L"--wait", L"-1"}, ToolAction::BadUsage, L"--wait \"-1\": not a whole number of seconds from 0 to 86400", false,
                   std::nullopt},
        ScriptCase{"WaitNotANumber", {L"--wait=1.5"}, ToolAction::BadUsage, L"--wait \"1.5\": not a whole number of seconds from 0 to 86400", false,
                   std::nullopt},
        ScriptCase{"WaitHuge", {L"--wait", L"99999999999999999999"}, ToolAction::BadUsage,
                   L"--wait \"99999999999999999999\": not a whole number of seconds from 0 to 86400", false, std::nullopt},
        ScriptCase{"WaitWithoutValue", {L"--json", L"--wait"}, ToolAction::BadUsage,
                   L"--wait needs a number of seconds", true, std::nullopt},
        ScriptCase{"WaitEmpty", {L"--wait="}, ToolAction::BadUsage, L"--wait \"\": not a whole number of seconds from 0 to 86400", false, std::nullopt},
        ScriptCase{"WaitTwice", {L"--wait", L"1", L"--wait", L"2"}, ToolAction::BadUsage, L"--wait given twice",
                   false, 1},
        ScriptCase{"WaitPrefixIsUnknown", {L"--waiting"}, ToolAction::BadUsage, L"unknown argument \"--waiting\"",
                   false, std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The bench's address comes from its file; the path is an argument, the token never is.
TEST(ToolCommandLine, AddrFileNamesTheBenchsAddressFile) {
  struct Case {
    std::vector<std::wstring> args;
    ToolAction action;
    std::wstring file;
    std::wstring problem;
  };
  const Case cases[] = {
      {{L"--addr-file", L"/run/bench.addr"}, ToolAction::Run, L"/run/bench.addr", L""},
      {{L"--list", L"--addr-file=bench.addr"}, ToolAction::List, L"bench.addr", L""},
      {{L"--addr-file"}, ToolAction::BadUsage, L"", L"--addr-file needs the path of the bench daemon's address file"},
      {{L"--addr-file="}, ToolAction::BadUsage, L"", L"--addr-file needs the path of the bench daemon's address file"},
      {{L"--addr-file", L"a", L"--addr-file", L"b"}, ToolAction::BadUsage, L"a", L"--addr-file given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vk::os::ToUtf8(c.args[0]) + " ... (" + std::to_string(c.args.size()) + " args)");
    const ToolCommandLine cl = ParseToolCommandLine(c.args);
    EXPECT_EQ(cl.Action, c.action);
    EXPECT_EQ(cl.AddrFile, c.file);
    EXPECT_EQ(cl.Problem, c.problem);
  }
}

// A slot's port: a port path, once; anything else is refused before it can
// reach a lock or file name.
TEST(ToolCommandLine, PortTakesOnePortPath) {
  struct Case {
    std::vector<std::wstring> args;
    ToolAction action;
    std::wstring port;
    std::wstring problem;
  };
  const Case cases[] = {
      {{L"--port", L"1-2.3"}, ToolAction::Run, L"1-2.3", L""},
      {{L"--list", L"--port=2-1"}, ToolAction::List, L"2-1", L""},
      {{L"--port"}, ToolAction::BadUsage, L"", L"--port needs a port path such as 1-2.3"},
      {{L"--port="}, ToolAction::BadUsage, L"",
       L"--port \"\": not a port path such as 1-2.3 (bus, then ports joined by dots)"},
      {{L"--port", L"../x"}, ToolAction::BadUsage, L"",
       L"--port \"../x\": not a port path such as 1-2.3 (bus, then ports joined by dots)"},
      {{L"--port", L"1-2", L"--port", L"1-3"}, ToolAction::BadUsage, L"1-2", L"--port given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vk::os::ToUtf8(c.args[0]) + " ... (" + std::to_string(c.args.size()) + " args)");
    const ToolCommandLine cl = ParseToolCommandLine(c.args);
    EXPECT_EQ(cl.Action, c.action);
    EXPECT_EQ(cl.Port, c.port);
    EXPECT_EQ(cl.Problem, c.problem);
  }
}

// Every local user can read a process's arguments: the bench's token is
// refused there, before any other problem, and the message names where it
// goes without repeating it.
TEST(ToolCommandLine, ABenchTokenArgumentIsRefusedWithWhereItGoes) {
  const std::wstring token = L"0123456789abcdef0123456789abcdef";
  const std::vector<std::vector<std::wstring>> refused = {
      {L"--bench", token + L"@127.0.0.1:4000"},
      {L"--bench=" + token + L"@127.0.0.1:4000"},
      {L"--bench", L"127.0.0.1:4000"},
      {L"--list", token + L"@127.0.0.1:4000"},
      {L"--ini", token + L"@127.0.0.1:4000"},
      {L"--bogus", L"VARNOK_BENCH=" + token + L"@127.0.0.1:4000"},
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const ToolCommandLine cl = ParseToolCommandLine(refused[i]);
    EXPECT_EQ(cl.Action, ToolAction::BadUsage);
    EXPECT_NE(cl.Problem.find(L"VARNOK_BENCH"), std::wstring::npos) << vk::os::ToUtf8(cl.Problem);
    EXPECT_NE(cl.Problem.find(L"address file"), std::wstring::npos);
    EXPECT_EQ(cl.Problem.find(token), std::wstring::npos);
  }
  // An INI path with an "@" is still a path.
  EXPECT_EQ(ParseToolCommandLine({L"--ini", L"station@line2.ini"}).Action, ToolAction::Run);
  EXPECT_NE(ToolUsageText("varnok-burn").find("never by the token as an"), std::string::npos);
}

TEST(ToolExitCodes, ByCause) {
  EXPECT_EQ(ExitCodeOf(ToolAction::Help), 0);
  EXPECT_EQ(ExitCodeOf(ToolAction::Version), 0);
  // A bad command line has a code of its own, apart from "no device" (2).
  EXPECT_EQ(ExitCodeOf(ToolAction::BadUsage), 64);
  EXPECT_NE(ExitCodeUsage, ExitCodeNoDevice);
  // The usage documents every code the tool gives.
  const std::string usage = ToolUsageText("varnok-burn");
  for (int code : {ExitCodePass, ExitCodeFail, ExitCodeNoDevice, ExitCodeOtherInstance, ExitCodeConfiguration,
                   ExitCodeUnreachable, ExitCodeUsage}) {
    const std::string number = std::to_string(code);
    EXPECT_NE(usage.find("\n" + std::string(3 - number.size(), ' ') + number + "  "), std::string::npos) << code;
  }
}

// Gives each test a folder of its own that stands in for the tool's install folder, and runs the
// entry point up to the moment the real run would begin.
class ToolEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the tests of this fixture apart. The seed can be the same from one run
    // to the next, so what an earlier run left behind is removed before the folder is created.
    dir = std::filesystem::temp_directory_path() /
          ("tool_entry_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Only the path is used; no executable is written there. The default INI and the driver files
    // are expected beside it.
    exe = (dir / "varnok-burn").wstring();
    // These cases need no bench: whatever the environment names is set aside.
    savedBench = vk::os::GetEnvironmentValue(L"VARNOK_BENCH");
    vk::os::UnsetEnvironmentValue(L"VARNOK_BENCH");
  }
  void TearDown() override {
    if (!savedBench.empty()) vk::os::SetEnvironmentValue(L"VARNOK_BENCH", savedBench);
    std::filesystem::remove_all(dir);
  }
  // The section header is already written, so body holds only key lines. Binary mode keeps each
  // \r\n as it is, and a second call replaces the earlier file.
  void WriteIni(const std::string& body) {
    std::ofstream(dir / "varnok-burn.ini", std::ios::binary) << "[QXUPDATE_MAIN]\r\n" << body;
  }
  // Starts a fresh ToolEntry with exe as the first argument. An empty result means the run may go
  // on; a number is the exit code to end with. out and err hold only the latest call's text, but
  // probes keeps counting across calls.
  std::optional<int> Before(std::vector<std::wstring> args, bool benchRequired = false) {
    args.insert(args.begin(), exe);
    entry = std::make_unique<ToolEntry>(args, exe);
    out.clear();
    err.clear();
    return entry->BeforeRun([this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; },
                            benchRequired, [this] {
                              ++probes;
                              return probe;
                            });
  }

  // Puts back the complete set of driver files, whatever was removed before. An empty .sys file is
  // enough here, and its name depends on whether the system is 64-bit.
  void WriteDriverFiles() {
    std::ofstream(dir / (vk::os::SystemIs64Bit() ? "QXVC64.sys" : "QXVC.sys")) << "";
    // The folder has to exist first, because ofstream does not create folders.
    std::filesystem::create_directories(dir / "Driver");
    std::ofstream(dir / "Driver" / "rom.inf") << "[Version]\r\n";
  }

  std::filesystem::path dir;
  std::wstring exe;
  std::unique_ptr<ToolEntry> entry;
  std::string out, err;
  std::wstring savedBench;
  // What the entry point's bench probe answers, and how often it was asked.
  vk::platform::BenchProbe probe;
  int probes = 0;
};

TEST_F(ToolEntryTest, HelpVersionAndBadUsageEndBeforeAnythingElse) {
  // No INI file and a bench that must be there: neither is looked at.
  EXPECT_EQ(Before({L"--help"}, true), 0);
  EXPECT_NE(out.find("usage: varnok-burn"), std::string::npos);
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(Before({L"--version"}, true), 0);
  EXPECT_EQ(out.rfind("varnok-burn " + std::string(vk::app::ToolVersion), 0), 0u) << out;
  EXPECT_EQ(Before({L"--frobnicate"}, true), 64);
  EXPECT_EQ(Before({L"-V"}, true), 0);
  EXPECT_EQ(out.rfind("varnok-burn " + std::string(vk::app::ToolVersion), 0), 0u) << out;
  EXPECT_EQ(Before({L"--frobnicate"}, true), 64);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err.rfind("varnok-burn: unknown argument \"--frobnicate\"\nusage:", 0), 0u) << err;
  EXPECT_EQ(Before({L"--bench", L"0123456789abcdef0123456789abcdef@127.0.0.1:4000"}, true),
            ExitCodeOf(ToolAction::BadUsage));
  EXPECT_EQ(err.rfind("varnok-burn: the bench's token is not taken from the command line", 0), 0u) << err;
  EXPECT_EQ(err.find("0123456789abcdef0123456789abcdef"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "varnok-burn.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir / "IniBackup.ini"));
  EXPECT_EQ(probes, 0);
}

TEST_F(ToolEntryTest, WhatTheBenchProbeFoundEndsTheStartOrIsReported) {
  using State = vk::platform::BenchProbe::State;
  // With the INI and driver files in place, the probe is the only thing left to report. Otherwise
  // the rows that expect an empty error stream would fail on other messages.
  WriteIni("VendorId=1234\r\n");
  WriteDriverFiles();
  // An unset bench ends the start only when it is required, whereas a bad address or an
  // unreachable daemon ends it even when it is not. A clock that stands still gives a warning, and
  // the run goes on although the bench is required.
  struct Case {
    State outcome;
    bool clockRuns;
    bool required;
    std::optional<int> code;
    const char* line;  // expected on the error stream; empty: nothing there
  } cases[] = {
      {State::NotSet, true, true, ExitCodeUnreachable, "varnok-burn: VARNOK_BENCH is not set: "},
      {State::NotSet, true, false, std::nullopt, ""},
      {State::BadAddress, true, false, ExitCodeUnreachable, "varnok-burn: VARNOK_BENCH=somewhere: the reason\n"},
      {State::Unreachable, true, false, ExitCodeUnreachable,
       "the bench daemon at VARNOK_BENCH=somewhere cannot be reached: the reason\n"},
      {State::Reachable, false, true, std::nullopt, "warning: the clock of the bench daemon at somewhere stands still"},
      {State::Reachable, true, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    probe = {};
    probe.Outcome = c.outcome;
    if (c.outcome != State::NotSet) probe.Address = "somewhere";
    if (c.outcome == State::BadAddress || c.outcome == State::Unreachable) probe.Error = "the reason";
    probe.ClockRuns = c.clockRuns;
    // Reset for each row, so that the check below means exactly one probe per start.
    probes = 0;
    EXPECT_EQ(Before({}, c.required), c.code) << static_cast<int>(c.outcome);
    EXPECT_EQ(probes, 1);
    if (*c.line) {
      EXPECT_NE(err.find(c.line), std::string::npos) << err;
    } else {
      EXPECT_TRUE(err.empty()) << err;
    }
  }
}

TEST_F(ToolEntryTest, IniNamedByTheCommandLineMustExist) {
  // Neither the file nor its folder exists yet. The same path is used again below, once the file
  // has been written.
  const std::wstring missing = (dir / "elsewhere" / "station.ini").wstring();
  EXPECT_EQ(Before({L"--ini", missing}), ExitCodeConfiguration);
  EXPECT_NE(err.find("station.ini (--ini) does not exist"), std::string::npos) << err;

  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "station.ini") << "[QXUPDATE_MAIN]\r\nHiddenDlg=1\r\n";
  // No driver files are written in this test, so only the result is checked and err is not
  // expected to be empty.
  EXPECT_EQ(Before({L"--ini", missing}), std::nullopt) << err;
  EXPECT_EQ(entry->IniPath(), missing);
  EXPECT_TRUE(entry->Hidden());  // read from the named file, not from the one beside the executable
}

// The port comes from --port, else the INI file's "Port"; it binds the
// device library and names the result file of the slot.
TEST_F(ToolEntryTest, PortFromTheCommandLineOrTheIniFileBindsTheRun) {
  struct Case {
    std::string ini;
    std::vector<std::wstring> args;
    std::optional<int> code;
    std::wstring port;
    std::wstring resultFile;
  };
  const Case cases[] = {
      {"", {}, std::nullopt, L"", L"UpdateResult.txt"},
      {"Port=1-4\r\n", {}, std::nullopt, L"1-4", L"UpdateResult-1-4.txt"},
      {"Port= 1-4.2 \r\n", {}, std::nullopt, L"1-4.2", L"UpdateResult-1-4.2.txt"},
      {"Port=1-4\r\n", {L"--port", L"1-3"}, std::nullopt, L"1-3", L"UpdateResult-1-3.txt"},
      {"Port=\r\n", {}, std::nullopt, L"", L"UpdateResult.txt"},
      {"Port=hub 2\r\n", {}, ExitCodeConfiguration, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + (c.args.empty() ? "" : " --port"));
    WriteIni(c.ini);
    vk::devlib::rmSetPort(L"9-9");
    EXPECT_EQ(Before(c.args), c.code) << err;
    if (c.code) {
      EXPECT_NE(err.find("\"Port\" = \"hub 2\""), std::string::npos) << err;
      EXPECT_NE(err.find("not a port path such as 1-2.3"), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(entry->Port(), c.port);
    EXPECT_EQ(vk::devlib::rmBoundPort(), c.port);
    EXPECT_EQ(std::filesystem::path(entry->ResultPath()).filename().wstring(), c.resultFile);
  }
  vk::devlib::rmSetPort(L"");
}

TEST_F(ToolEntryTest, JsonGivesItsObjectAlsoWhenTheRunEndsBeforeTheDialog) {
  const std::wstring missing = (dir / "nowhere.ini").wstring();
  EXPECT_EQ(Before({L"--json", L"--ini", missing}), ExitCodeConfiguration);
  EXPECT_EQ(out.rfind("{\"result\":null,\"note\":\"the INI file ", 0), 0u) << out;
  EXPECT_NE(out.find("nowhere.ini (--ini) does not exist\",\"exit_code\":4,"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\n'), out.size() - 1);  // one line
  // A bad command line prints the usage, not an object.
  EXPECT_EQ(Before({L"--json", L"--wait", L"soon"}), ExitCodeUsage);
  EXPECT_TRUE(out.empty()) << out;
}

struct JsonCase {
  std::wstring text;
  std::string json;
};

TEST(ResultJson, StringsAreEscaped) {
  const JsonCase cases[] = {
      {L"", "\"\""},
      {L"plain", "\"plain\""},
      {L"VK-\"7\"", "\"VK-\\\"7\\\"\""},
      {L"C:\\Tools\\fw.bin", "\"C:\\\\Tools\\\\fw.bin\""},
      {L"a\nb\r\tc", "\"a\\nb\\r\\tc\""},
      {std::wstring(L"x") + L'\x01' + L'\x1f' + L'\x7f', "\"x\\u0001\\u001f\\u007f\""},
      {L"Gr\u00fc\u00dfe \u20ac", "\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\""},  // UTF-8 as it is
  };
  for (const JsonCase& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.json;
}

TEST(ResultJson, AJobAndNoJobGiveTheSameKeys) {
  ProductionRecord job;
  job.Result = L"PASS";
  job.Note = L"done";
  job.ResultCode = 1;
  job.Serial = L"VK-0007";
  job.FirmwareBefore = L"0102";
  job.FirmwareAfter = L"0200";
  job.ImageFile = L"new.bin";
  job.ImageSize = 1234;
  job.ImageSha256 = L"ab12";
  job.Durations.Erase = 5;
  job.Durations.Job = 99;
  RunSummary withJob;
  withJob.Job = job;
  withJob.ExitCode = 6;
  const std::string a = ToolResultJson(withJob);
  EXPECT_EQ(a,
            "{\"result\":\"PASS\",\"note\":\"done\",\"exit_code\":6,\"result_code\":1,\"serial_number\":\"VK-0007\","
            "\"firmware_before\":\"0102\",\"firmware_after\":\"0200\",\"image_file\":\"new.bin\",\"image_size\":1234,"
            "\"image_sha256\":\"ab12\",\"device_path\":\"\",\"time\":\"\",\"phase_ms\":{\"driver\":null,\"erase\":5,"
            "\"write\":null,\"verify\":null,\"job\":99}}\n");
  RunSummary none;
  none.Note = L"no device";
  none.ExitCode = 2;
  const std::string b = ToolResultJson(none);
  const auto keys = [](const std::string& json) {
    std::vector<std::string> names;
    for (std::size_t at = json.find("\":"); at != std::string::npos; at = json.find("\":", at + 1)) {
      const std::size_t open = json.rfind('"', at - 1);
      names.push_back(json.substr(open + 1, at - open - 1));
    }
    return names;
  };
  std::vector<std::string> top = keys(a);
  top.resize(top.size() - 5);  // the phase names inside phase_ms
  EXPECT_EQ(keys(b), top);
  EXPECT_NE(b.find("\"result\":null,\"note\":\"no device\",\"exit_code\":2,"), std::string::npos) << b;
}

TEST_F(ToolEntryTest, MissingDefaultIniIsReportedAndTheRunGoesOn) {
  EXPECT_EQ(Before({}), std::nullopt);
  EXPECT_NE(err.find("no INI file at " + vk::os::ToUtf8((dir / "varnok-burn.ini").wstring())), std::string::npos)
      << err;
  EXPECT_NE(err.find("running on the defaults"), std::string::npos) << err;
  // The second half is the counterpart: with the INI and the driver files present, the same call
  // reports nothing.
  WriteIni("VendorId=1234\r\n");
  WriteDriverFiles();
  EXPECT_EQ(Before({}), std::nullopt);
  EXPECT_TRUE(err.empty()) << err;
}

TEST_F(ToolEntryTest, MissingDriverFilesAreNamedAndTheRunGoesOn) {
  WriteIni("VendorId=1234\r\n");
  const std::string driver = vk::os::SystemIs64Bit() ? "QXVC64.sys" : "QXVC.sys";
  struct Case {
    const char* what;
    // What is deleted and what the message names can differ: when rom.inf is removed, the line
    // names the Driver folder it was looked for in.
    std::filesystem::path remove;
    const char* line;
    std::filesystem::path named;  // the path the line names
  } cases[] = {
      {"driver file", dir / driver, "is missing: no device can be opened through it", dir / driver},
      {"INF file", dir / "Driver" / "rom.inf", "no INF file in ", dir / "Driver"},
      {"Driver folder", dir / "Driver", "folder", dir / "Driver"},
  };
  for (const Case& c : cases) {
    // Undoes the previous round's removal, so that just one thing is missing each time. In the
    // second round the .sys file is back and only rom.inf is gone.
    WriteDriverFiles();
    std::filesystem::remove_all(c.remove);
    EXPECT_EQ(Before({}), std::nullopt) << c.what;
    EXPECT_NE(err.find(c.line), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find(vk::os::ToUtf8(c.named.wstring())), std::string::npos) << c.what << ": " << err;
  }
}

TEST_F(ToolEntryTest, ConfigurationWithNoJobIsRejected) {
  struct Case {
    const char* body;
    bool rejected;
  };
  // A missing FWBurn counts as a job, so an empty section and SerialNumberBurn=0 alone both pass.
  // FWBurn=0 needs SerialNumberBurn=1 beside it. The value 2 does not switch a job on, so 2 for
  // both keys is rejected.
  for (const Case& c : {Case{"", false}, Case{"FWBurn=0\r\n", true}, Case{"FWBurn=0\r\nSerialNumberBurn=1\r\n", false},
                        Case{"FWBurn=2\r\nSerialNumberBurn=2\r\n", true}, Case{"SerialNumberBurn=0\r\n", false}}) {
    WriteIni(c.body);
    EXPECT_EQ(ConfigurationRejected((dir / "varnok-burn.ini").wstring()), c.rejected) << c.body;
  }
}

}  // namespace
}  // namespace vk::station
