// The two dialog templates of the tool as control data: the main dialog (102)
// and the completion tip (131). The resource script lays out the same
// controls; a test compares the two.
#pragma once

#include <string>
#include <string_view>

#include "platform/ui/ui.h"

namespace vk::station {

inline constexpr int MainDialogId = 102;
inline constexpr int TipDialogId = 131;
inline constexpr int AppIconId = 128;

// Control ids of the main dialog.
inline constexpr int IdBurn = 1000;
inline constexpr int IdProgress = 1001;
inline constexpr int IdSerialLabel = 1004;
inline constexpr int IdSerial = 1005;
inline constexpr int IdVid = 1007;
inline constexpr int IdPid = 1008;
inline constexpr int IdStatus = 1009;
inline constexpr int IdFwVersion = 1010;
inline constexpr int IdDumpFw = 1011;
inline constexpr int IdEraseFw = 1012;
inline constexpr int IdImageVid = 1013;
inline constexpr int IdImagePid = 1014;
inline constexpr int IdImageVersion = 1015;
inline constexpr int IdResultBanner = 1016;

// Control ids of the tip dialog (besides IDOK).
inline constexpr int IdTipTitle = 1005;
inline constexpr int IdTipMessage = 1006;

// The caption of both dialogs, trailing blank included.
inline constexpr std::wstring_view DialogCaption = L"Varnok Burn-in Tool ";
// The caption of a slot's dialog: the caption with its port ("... - port 1-2.3").
inline std::wstring SlotCaption(std::wstring_view port) {
  return std::wstring(DialogCaption) + L"- port " + std::wstring(port);
}
// Whether `text` is the main dialog's caption, of a slot or not.
inline bool IsDialogCaption(std::wstring_view text) { return text.substr(0, DialogCaption.size()) == DialogCaption; }

const vk::ui::DialogTemplate& MainDialogTemplate();
const vk::ui::DialogTemplate& TipDialogTemplate();

}  // namespace vk::station
