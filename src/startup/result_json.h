// The outcome of a run as one JSON object, for scripts (--json): what the job
// reported (verdict, note, serial number, firmware before and after, image,
// phase times) and the exit code the tool returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "station/production_log.h"

namespace vk::station {

// A JSON string literal, quotes included, of UTF-16 text (UTF-8 inside).
std::string JsonString(const std::wstring& text);

struct RunSummary {
  std::optional<ProductionRecord> Job;  // none: no job ran
  // Without a job: the verdict and note the run recorded, or what ended it.
  std::wstring Result;
  std::wstring Note;
  int ExitCode = 0;
};

// One line: the object and a line break.
std::string ToolResultJson(const RunSummary& run);

}  // namespace vk::station
