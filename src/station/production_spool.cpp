#include "station/production_spool.h"

#include <cstdio>
#include <span>

#include "app/csv_append.h"
#include "platform/os/os.h"
#include "station/production_log.h"
#include "station/serial_ledger.h"
#include "station/sha256.h"

namespace vk::station {

namespace {

constexpr const char* MarkTag = "vk-spool-1";
// Reads of the log's end that met a log still growing before one gives up.
constexpr int MaxTailReads = 4;

struct Mark {
  std::uint64_t Offset = 0;   // the byte after the last line sent
  std::uint64_t Length = 0;   // that line's length
  std::string LineSha;        // that line's SHA-256, hex
};

std::string Hex(std::span<const std::uint8_t> bytes) { return vk::os::ToUtf8(Sha256Hex(bytes)); }

bool ReadMark(const std::wstring& path, Mark& mark) {
  std::vector<std::uint8_t> bytes;
  if (vk::os::ReadRegularFile(path, 4096, bytes) != vk::os::BoundedRead::Ok) return false;
  const std::string text(bytes.begin(), bytes.end());
  char tag[16] = {};
  char sha[80] = {};
  unsigned long long offset = 0, length = 0;
  if (std::sscanf(text.c_str(), "%15s %llu %llu %79s", tag, &offset, &length, sha) != 4 ||
      std::string(tag) != MarkTag || length > offset) {
    return false;
  }
  mark = {offset, length, sha};
  return true;
}

bool WriteMark(const std::wstring& path, const Mark& mark) {
  const std::string text = std::string(MarkTag) + " " + std::to_string(mark.Offset) + " " + std::to_string(mark.Length) +
                           " " + mark.LineSha + "\n";
  return vk::os::ReplaceFileContent(path, std::vector<std::uint8_t>(text.begin(), text.end()), vk::os::LinkPolicy::Refuse);
}

// The log's bytes from `from` on, read from its end (the log only grows).
bool ReadLogFrom(const std::wstring& logPath, std::uint64_t from, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& length) {
  for (int i = 0; i < MaxTailReads; ++i) {
    std::uint64_t before = 0;
    std::vector<std::uint8_t> none;
    if (!vk::os::ReadFileEnd(logPath, 0, none, before)) return false;
    if (before < from) {
      length = before;
      bytes.clear();
      return true;
    }
    if (!vk::os::ReadFileEnd(logPath, static_cast<std::size_t>(before - from), bytes, length)) return false;
    if (length == before) return true;
  }
  return false;
}

// The length of the record that starts at `at` with its line end, or 0 when
// no complete one starts there (a line break inside quotes belongs to it).
std::size_t RecordLength(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  bool quoted = false;
  for (std::size_t i = at; i < bytes.size(); ++i) {
    if (bytes[i] == '"') quoted = !quoted;
    if (bytes[i] == '\n' && !quoted) return i + 1 - at;
  }
  return 0;
}

std::wstring RecordText(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t length) {
  std::size_t end = at + length;
  while (end > at && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) --end;
  return vk::os::FromUtf8(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace

std::wstring ProductionSpoolMarkPath(const std::wstring& logPath) {
  const vk::os::PathParts parts = vk::os::SplitPath(logPath);
  return parts.Drive + parts.Dir + ProductionSpoolMarkFileName;
}

std::wstring ProductionJobId(const std::wstring& station, std::uint64_t offset, const std::string& lineBytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(lineBytes.data());
  const std::wstring sha = Sha256Hex(std::span<const std::uint8_t>(data, lineBytes.size()));
  return station + L"/" + std::to_wstring(offset) + L"/" + sha.substr(0, 16);
}

SpoolOutcome SendProductionSpool(const std::wstring& logPath, const SendRecordFn& send) {
  SpoolOutcome out;
  const std::wstring markPath = ProductionSpoolMarkPath(logPath);
  Mark mark;
  if (!ReadMark(markPath, mark)) mark = {};
  std::vector<std::uint8_t> bytes;
  std::uint64_t length = 0;
  std::uint64_t start = mark.Offset - mark.Length;
  if (!ReadLogFrom(logPath, start, bytes, length)) {
    if (!vk::os::FileExists(logPath)) out.Complete = true;
    else out.Error = L"the production log " + logPath + L" cannot be read";
    return out;
  }
  // The line the mark names must still stand where it did.
  bool markHolds = mark.Offset == 0;
  if (!markHolds && length >= mark.Offset) {
    markHolds = Hex(std::span<const std::uint8_t>(bytes.data(), static_cast<std::size_t>(mark.Length))) == mark.LineSha;
  }
  std::size_t at = static_cast<std::size_t>(mark.Length);
  if (!markHolds) {
    mark = {};
    start = 0;
    at = 0;
    if (!ReadLogFrom(logPath, 0, bytes, length)) {
      out.Error = L"the production log " + logPath + L" cannot be read";
      return out;
    }
  }
  for (;;) {
    const std::size_t n = RecordLength(bytes, at);
    if (n == 0) break;
    const std::uint64_t offset = start + at;
    const std::wstring text = RecordText(bytes, at, n);
    const std::vector<std::wstring> fields = SplitCsvLine(text);
    const bool header = offset == 0 && fields == ProductionLogHeader();
    const std::vector<std::uint8_t> line(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (!header && !text.empty()) {
      const std::wstring station = fields.size() > 1 ? fields[1] : L"";
      std::wstring error;
      if (!send(ProductionJobId(station, offset, std::string(line.begin(), line.end())), fields, error)) {
        out.Error = error;
        return out;
      }
      ++out.Sent;
    }
    mark = {offset + n, n, Hex(line)};
    if (!WriteMark(markPath, mark)) {
      out.Error = vk::os::DescribeFailedWrite(markPath);
      return out;
    }
    at += n;
  }
  out.Complete = true;
  return out;
}

bool SendUnloggedRecord(const std::wstring& logPath, const std::vector<std::wstring>& fields, const SendRecordFn& send,
                        std::wstring& error) {
  const std::string line = vk::os::ToUtf8(vk::app::CsvLine(fields));
  std::vector<std::uint8_t> tail;
  std::uint64_t length = 0;
  if (vk::os::ReadFileEnd(logPath, line.size(), tail, length) && std::string(tail.begin(), tail.end()) == line) {
    return true;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
  const std::wstring sha = Sha256Hex(std::span<const std::uint8_t>(data, line.size()));
  const std::wstring station = fields.size() > 1 ? fields[1] : L"";
  // Never an id of a log line: those have the line's offset in the middle.
  return send(station + L"/unlogged/" + sha.substr(0, 16), fields, error);
}

}  // namespace vk::station
