// The production log as the spool of the line's production records: every
// complete line of ProductionLog.csv goes to the pool once it can be reached,
// under a job id made from the line itself, in the order of the log. A mark
// file beside the log says how far it has been sent; it is replaced whole
// after each line sent, so a crash at any point leaves a mark at or before
// the last line the pool took, and a line sent again has a job id the pool
// already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vk::station {

inline constexpr const wchar_t* ProductionSpoolMarkFileName = L"ProductionLog.sent";

// The mark's path: beside the log.
std::wstring ProductionSpoolMarkPath(const std::wstring& logPath);

// The job id of the log line that starts at byte `offset`: the station named
// in the line, the offset and the start of the line's SHA-256. The same line
// at the same place always gives the same id; a log started again elsewhere
// gives other ones.
std::wstring ProductionJobId(const std::wstring& station, std::uint64_t offset, const std::string& lineBytes);

using SendRecordFn =
    std::function<bool(const std::wstring& jobId, const std::vector<std::wstring>& fields, std::wstring& error)>;

struct SpoolOutcome {
  int Sent = 0;           // lines the pool took in this call
  bool Complete = false;  // every complete line of the log is sent now
  std::wstring Error;     // why it stopped early
};

// Sends the lines after the mark, first first, moving the mark after each.
// A log shorter than the mark, or whose line before the mark is not the one
// the mark names (a log moved aside and started again), is sent from its
// start. A last line without its line end (a write under way or cut short)
// waits for the next call.
SpoolOutcome SendProductionSpool(const std::wstring& logPath, const SendRecordFn& send);

// Sends the record of a job whose line the log could not take, under a job id
// of its own made from the line; nothing when the log's last line is that
// line after all (the write went down, its flush failed): the spool sends it.
bool SendUnloggedRecord(const std::wstring& logPath, const std::vector<std::wstring>& fields, const SendRecordFn& send,
                        std::wstring& error);

}  // namespace vk::station
