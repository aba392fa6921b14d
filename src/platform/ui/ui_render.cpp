// The terminal view of a headless window: one text row per row of controls,
// columns from the dialog-unit positions (about 4 units to a character).
#include <algorithm>
#include <cstdio>

#include "platform/os/os.h"
#include "platform/ui/ui.h"

namespace vk::ui {

// Turns a window's state into lines of UTF-8 text for a terminal. RenderText makes a Cell for each
// visible control, sorts the cells by height, gathers those of nearly equal height into a row and
// joins each row from left to right, with Styled adding colours as escape sequences or tags.
// RenderFrameUpdate works on finished lines and produces only what changes one screen into the
// next. Nothing is kept between calls.
std::string ColorName(COLORREF color) {
  switch (color) {
    // A COLORREF holds red in its lowest byte, so 0x0000FF is red and 0x7F0000 is blue.
    case 0x0000FF: return "red";
    case 0x007F00: return "green";
    case 0x135EFF: return "orange";
    case 0x7F0000: return "blue";
    case 0x000000: return "black";
    case DefaultFaceColor: return "face";
    default: break;
  }
  char buf[8];
  // The bytes come out in the usual order: 0x332211 becomes "#112233", which with its terminator
  // fills the buffer exactly.
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", GetRValue(color), GetGValue(color), GetBValue(color));
  return buf;
}

namespace {

constexpr int kUnitsPerChar = 4;
constexpr int kRowTolerance = 2;  // dialog units: controls this close in height share a row

struct Cell {
  int col = 0;
  std::wstring text;  // already padded to its width
  std::optional<COLORREF> fg;
  std::optional<COLORREF> bg;
  bool dim = false;
};

std::wstring Fit(std::wstring text, int width, int align /* 0 left, 1 centre, 2 right */) {
  // A text wider than its control is kept whole: a label cut short says less.
  if (width <= 0 || static_cast<int>(text.size()) >= width) return text;
  const int pad = width - static_cast<int>(text.size());
  // An odd space goes to the right: "ab" in a width of 5 gets one space before and two after.
  if (align == 1) return std::wstring(static_cast<std::size_t>(pad / 2), L' ') + text +
                         std::wstring(static_cast<std::size_t>(pad - pad / 2), L' ');
  if (align == 2) return std::wstring(static_cast<std::size_t>(pad), L' ') + text;
  return text + std::wstring(static_cast<std::size_t>(pad), L' ');
}

std::string Styled(const Cell& c, bool ansi) {
  const std::string text = vk::os::ToUtf8(c.text);
  if (!c.fg && !c.bg && !c.dim) return text;
  std::string open, close;
  if (ansi) {
    char buf[32];
    if (c.dim) open += "\x1b[2m";
    if (c.fg) {
      std::snprintf(buf, sizeof buf, "\x1b[38;2;%d;%d;%dm", GetRValue(*c.fg), GetGValue(*c.fg), GetBValue(*c.fg));
      open += buf;
    }
    if (c.bg) {
      std::snprintf(buf, sizeof buf, "\x1b[48;2;%d;%d;%dm", GetRValue(*c.bg), GetGValue(*c.bg), GetBValue(*c.bg));
      open += buf;
    }
    close = "\x1b[0m";
  } else {
    if (c.bg) {
      open += "<bg:" + ColorName(*c.bg) + ">";
      // Each closing tag goes in front of the earlier ones, so the tags nest:
      // <bg:face><red>text</red></bg:face>.
      close = "</bg:" + ColorName(*c.bg) + ">" + close;
    }
    if (c.fg) {
      open += "<" + ColorName(*c.fg) + ">";
      close = "</" + ColorName(*c.fg) + ">" + close;
    }
    if (c.dim) {
      open += "<disabled>";
      close = "</disabled>" + close;
    }
  }
  return open + text + close;
}

}  // namespace

// Returns an empty string when the window is unknown; a known one gives at least its caption line.
std::string RenderText(HeadlessUi& ui, HWND window, bool ansi) {
  const std::optional<WindowState> state = ui.State(window);
  if (!state) return {};
  std::string out = "== " + vk::os::ToUtf8(state->Text) + " ==";
  if (!state->Visible) out += " (hidden)";
  if (state->Minimized) out += " (minimized)";
  out += "\n";
  if (state->IsMessageBox) {
    for (const auto& b : ui.MessageBoxes()) {
      if (b.Handle == window) out += "  " + vk::os::ToUtf8(b.Text) + "\n";
    }
    return out;
  }

  std::vector<std::pair<int, Cell>> cells;  // (row y, cell)
  for (const ControlState& c : state->Controls) {
    if (!c.Visible) continue;
    Cell cell;
    cell.col = c.X / kUnitsPerChar;
    // Controls narrower than a character still count as one wide.
    const int width = std::max(1, c.Cx / kUnitsPerChar);
    switch (c.Kind) {
      case ControlKind::GroupBox: {
        std::wstring title = L"-- " + c.Text + L" ";
        // "Log" in a width of 12 gives "-- Log " and five dashes. A title that is too long gets
        // none and is kept whole.
        cell.text = Fit(title + std::wstring(static_cast<std::size_t>(std::max(0, width - static_cast<int>(title.size()))), L'-'),
                        width, 0);
        break;
      }
      case ControlKind::PushButton:
      case ControlKind::DefPushButton:
        cell.text = L"[" + c.Text + L"]";
        cell.dim = !c.Enabled;
        break;
      case ControlKind::ProgressBar: {
        // The 7 columns are the two brackets and the five characters of the percentage, as in "
        // 100%".
        const int bar = std::max(1, width - 7);
        const int span = c.RangeHigh - c.RangeLow;
        // An empty range would divide by zero and is shown as 0%. With a range of 0 to 200, a
        // position of 50 and 20 columns, 5 are filled and the text says 25%.
        const int filled = span > 0 ? (c.Pos - c.RangeLow) * bar / span : 0;
        const int percent = span > 0 ? (c.Pos - c.RangeLow) * 100 / span : 0;
        wchar_t pct[8];
        std::swprintf(pct, 8, L" %3d%%", percent);
        cell.text = L"[" + std::wstring(static_cast<std::size_t>(filled), L'#') +
                    std::wstring(static_cast<std::size_t>(bar - filled), L'.') + L"]" + pct;
        cell.dim = !c.Enabled;
        break;
      }
      case ControlKind::Static: {
        const DWORD align = c.Style & SS_TYPEMASK;
        // Centring wins over WS_EX_RIGHT, which otherwise aligns right whatever the static's type.
        const int a = align == SS_CENTER ? 1 : (align == SS_RIGHT || (c.ExStyle & WS_EX_RIGHT)) ? 2 : 0;
        cell.text = Fit(c.Text, width, a);
        if (auto colors = ui.QueryControlColors(c.Handle)) {
          // The default colour is left unset, so ordinary labels carry no escape sequences or
          // tags.
          if (colors->TextColor != DefaultTextColor) cell.fg = colors->TextColor;
          if (colors->CustomBrush) cell.bg = colors->BrushColor;
        }
        break;
      }
    }
    cells.emplace_back(c.Y, std::move(cell));
  }
  // Stable, so controls at the same height keep their template order as far as State delivers it.
  std::stable_sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t i = 0;
  while (i < cells.size()) {
    // Closeness is measured from the row's first cell, not the previous one: of heights 10, 12 and
    // 14, the first two share a row and 14 starts another.
    const int rowY = cells[i].first;
    std::vector<Cell> row;
    while (i < cells.size() && cells[i].first - rowY <= kRowTolerance) row.push_back(std::move(cells[i++].second));
    std::stable_sort(row.begin(), row.end(), [](const Cell& a, const Cell& b) { return a.col < b.col; });
    std::string line;
    // Counts characters shown, which line.size() cannot give: escape sequences, tags and
    // multi-byte UTF-8 make it larger.
    int at = 0;
    for (const Cell& c : row) {
      // A cell that should start at or before the end of the previous one is pushed right by a
      // single space, so the texts never run together.
      const int gap = c.col > at ? c.col - at : (at == 0 ? 0 : 1);
      line.append(static_cast<std::size_t>(gap), ' ');
      at += gap;
      line += Styled(c, ansi);
      at += static_cast<int>(c.text.size());
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string RenderFrameUpdate(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string out;
  // Terminal rows count from 1, list indexes from 0.
  auto moveTo = [&out](std::size_t row) { out += "\x1b[" + std::to_string(row + 1) + ";1H"; };
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < before.size() && before[i] == after[i]) continue;
    moveTo(i);
    // Clearing to the end of the line removes what a longer old line would leave behind.
    out += after[i] + "\x1b[K";
  }
  if (after.size() < before.size()) {
    moveTo(after.size());
    out += "\x1b[J";
  }
  // From {a, b, c} to {a, x}: row 2 is rewritten, everything from row 3 down is cleared and the
  // cursor ends on row 3. Without a change nothing is added, so the result stays empty.
  if (!out.empty()) moveTo(after.size());
  return out;
}

}  // namespace vk::ui
