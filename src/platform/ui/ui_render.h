// The terminal view of a headless window.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui_headless.h"

namespace vk::ui {

// The terminal view of a headless window: caption, the visible controls row
// by row with their texts, colours from the dialog's own answers (ANSI escape
// sequences, or tags such as <red>...</red> when ansi is false), progress bars
// as bars, buttons in brackets. UTF-8.
std::string RenderText(HeadlessUi& ui, HWND window, bool ansi);
// The name the terminal view gives a colour ("red", "green", ...; "#RRGGBB" otherwise).
std::string ColorName(COLORREF color);
// What brings a terminal from showing `before` (lines from the top left) to
// showing `after`: each changed line is rewritten in place and the lines
// beyond the new end are cleared; the cursor ends below the last line.
// Empty when nothing changed.
std::string RenderFrameUpdate(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace vk::ui
