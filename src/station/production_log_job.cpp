// The production log's line for a job of the main dialog, taken when the job
// reports its outcome: what the dialog showed of the device before the job,
// what the device holds after it, and the image the burn request read.
#include <vector>

#include "app/tool_version.h"
#include "platform/os/host_info.h"
#include "station/burn_tool_dlg.h"
#include "station/production_log.h"
#include "station/serial_ledger.h"
#include "station/serial_source.h"
// After the headers that may bring <windows.h>: os.h undoes its profile macros.
#include "platform/os/os.h"

namespace vk::station {

void LogJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const std::wstring& detail) {
  ProductionRecord r;
  // The job may report before the progress thread's last look at its burn.
  if (vk::devlib::BurnProgress burn; dialog.JobBurnProgress(burn)) dialog.Timeline.Follow(burn);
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
    // The bytes the request read, checked and burned, not the file as it lies now.
    const std::shared_ptr<const BinImage> image = dialog.RequestImage();
    const vk::os::PathParts parts = vk::os::SplitPath(image ? image->Path : config.BinPath);
    r.ImageFile = parts.BaseName + parts.Extension;
    if (image && image->Readable) {
      r.ImageSize = image->Bytes.size();
      r.ImageSha256 = image->Sha256;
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
  if (AppendProductionRecord(path, r, error)) {
    // With a line's pool the log is its spool: this line and any left from
    // before go now, or with a later job.
    SerialSourceFor(config.SerialPool).SendProductionLog(path);
    return;
  }
  // The pool, where there is one, still gets the record.
  SerialSourceFor(config.SerialPool).SendUnloggedRecord(path, ProductionRow(r));
  const std::wstring text = L"The production log cannot be written (" + error + L"); the result of this job stands.";
  ReportProductionLogProblem(text);
  // At the station the operator sees it; a hidden run has nobody to answer a box.
  if (!config.HiddenDlg) dialog.ShowStationMessage(text);
}

}  // namespace vk::station
