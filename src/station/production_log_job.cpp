// The production log's line for a job of the main dialog, taken when the job
// reports its outcome: what the dialog showed of the device before the job,
// what the device holds after it, and the image file as it lies on the disk.
#include <vector>

#include "app/tool_version.h"
#include "platform/os/host_info.h"
#include "station/burn_tool_dlg.h"
#include "station/production_log.h"
#include "station/serial_ledger.h"
#include "station/sha256.h"
// After the headers that may bring <windows.h>: os.h undoes its profile macros.
#include "platform/os/os.h"

namespace vk::station {

void LogJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const std::wstring& detail) {
  ProductionRecord r;
  r.Durations = dialog.Timeline.Take();
  r.Time = vk::os::UtcTimeIso8601();
  r.Station = vk::os::HostName();
  r.ToolVersion = vk::os::FromUtf8(std::string(vk::app::ToolVersion));
  r.DevicePath = vk::devlib::rmConnectedDevicePath();
  // During a burn the dialog keeps showing the device as it was found.
  r.Vid = dialog.ReadShared(dialog.VidText);
  r.Pid = dialog.ReadShared(dialog.PidText);
  r.FirmwareBefore = dialog.ReadShared(dialog.FwVersionText);
  // The record is taken without a transfer of its own: a verified burn leaves
  // the image's firmware in the device, and the job reads the serial number back.
  const vk::app::BurnConfig config = dialog.Config();
  const bool firmwareJob = config.FWBurn;
  const auto report = vk::app::DescribeBurnResult(code, detail);
  const bool pass = report && report->Pass;
  if (!firmwareJob) r.FirmwareAfter = r.FirmwareBefore;
  else if (pass) r.FirmwareAfter = dialog.ReadShared(dialog.ImageVersionText);
  r.Serial = dialog.ReadShared(dialog.SerialText);
  if (firmwareJob) {
    const std::wstring& binPath = config.BinPath;
    const vk::os::PathParts parts = vk::os::SplitPath(binPath);
    r.ImageFile = parts.BaseName + parts.Extension;
    std::vector<std::uint8_t> image;
    if (vk::os::ReadFileBytes(binPath, image)) {
      r.ImageSize = image.size();
      r.ImageSha256 = Sha256Hex(image);
    }
  }
  r.ResultCode = code;
  if (report) {
    r.Result = pass ? L"PASS" : L"FAIL";
    r.Note = report->Note;
  } else {
    r.Note = detail;
  }
  ObserveProductionRecord(r);

  const std::wstring path = ProductionLogPath(config.IniPath);
  std::wstring error;
  if (AppendProductionRecord(path, r, error)) return;
  const std::wstring text = L"The production log cannot be written (" + error + L"); the result of this job stands.";
  ReportProductionLogProblem(text);
  // At the station the operator sees it; a hidden run has nobody to answer a box.
  if (!config.HiddenDlg) dialog.ShowStationMessage(text);
}

}  // namespace vk::station
