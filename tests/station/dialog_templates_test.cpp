// The control data of dialogs 102 and 131 against the layout the tool is
// specified with: every control's id, kind, text, style, position and size.
#include <gtest/gtest.h>

#include "station/dialog_templates.h"

namespace vk::station {
namespace {

using vk::ui::ControlKind;
using vk::ui::ControlTemplate;
using vk::ui::DialogTemplate;

// Pins the in-memory dialog templates to literal values, so that a changed control fails with its
// index and id. Each dialog test checks the frame fields itself, then hands the template and its
// expected rows to ExpectControls, which pairs the two lists by position. Styles are compared in
// part: the type bits exactly for statics and buttons, the extra bits only for presence; extended
// style, position and size must match in full. The last test reaches controls through Find, by id
// instead of by position.
struct Row {
  int id;
  ControlKind kind;
  const wchar_t* text;
  bool visible;
  bool enabled;
  DWORD typeStyle;  // SS_*/BS_* part, alignment included
  DWORD extraStyle; // other style bits that must be present (WS_BORDER, SS_CENTERIMAGE, BS_CENTER)
  DWORD exStyle;
  short x, y, cx, cy;
};

void ExpectControls(const DialogTemplate& t, const std::vector<Row>& rows) {
  // ASSERT returns from this helper only: the loop below never indexes past the shorter list,
  // while the calling test goes on with its next statement.
  ASSERT_EQ(t.Controls.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ControlTemplate& c = t.Controls[i];
    const Row& r = rows[i];
    // Many rows share one id, so the index is what tells a failing label from its neighbours.
    SCOPED_TRACE("control " + std::to_string(i) + " id " + std::to_string(r.id));
    EXPECT_EQ(c.Id, r.id);
    EXPECT_EQ(c.Kind, r.kind);
    EXPECT_EQ(c.Text, std::wstring_view(r.text));
    EXPECT_TRUE(c.Style & WS_CHILD);
    EXPECT_EQ((c.Style & WS_VISIBLE) != 0, r.visible);
    EXPECT_EQ((c.Style & WS_DISABLED) == 0, r.enabled);
    // Branches on the template's kind, not the row's. After a kind mismatch, reported above, the
    // class is still checked against the kind the template claims.
    switch (c.Kind) {
      case ControlKind::Static:
        EXPECT_EQ(c.WindowClass, L"Static");
        // The mask keeps only the low five bits. SS_CENTER with SS_CENTERIMAGE is 0x201 and leaves
        // 0x1, so the image bit has to be listed in extraStyle.
        EXPECT_EQ(c.Style & SS_TYPEMASK, r.typeStyle);
        break;
      case ControlKind::ProgressBar:
        EXPECT_EQ(c.WindowClass, L"msctls_progress32");
        // The row's typeStyle is not compared for a progress bar; its 0 is only a filler.
        EXPECT_EQ(c.Style & PBS_SMOOTH, 0u);  // not the smooth style
        break;
      // Push buttons, default push buttons and group boxes are all of class Button and differ only
      // in the type bits: 0, 1 and 7. BS_CENTER lies outside that mask and belongs in extraStyle.
      default:
        EXPECT_EQ(c.WindowClass, L"Button");
        EXPECT_EQ(c.Style & BS_TYPEMASK, r.typeStyle);
        break;
    }
    // Masked with the wanted bits themselves, so style bits the row does not list never fail here,
    // and a row with 0 passes.
    EXPECT_EQ(c.Style & r.extraStyle, r.extraStyle);
    EXPECT_EQ(c.ExStyle, r.exStyle);
    EXPECT_EQ(c.X, r.x);
    EXPECT_EQ(c.Y, r.y);
    EXPECT_EQ(c.Cx, r.cx);
    EXPECT_EQ(c.Cy, r.cy);
  }
}

TEST(DialogTemplates, MainDialog102) {
  const DialogTemplate& t = MainDialogTemplate();
  EXPECT_EQ(t.Id, 102);
  EXPECT_EQ(t.Caption, L"Varnok Burn-in Tool ");  // trailing blank included
  EXPECT_EQ(t.FontFace, L"MS Shell Dlg");
  EXPECT_EQ(t.FontPoints, 8);
  EXPECT_EQ(t.Cx, 319);
  EXPECT_EQ(t.Cy, 108);
  const DWORD wanted = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  // All wanted bits must be there and others may be; the next line names those that must not.
  EXPECT_EQ(t.Style & wanted, wanted);
  EXPECT_EQ(t.Style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD), 0u);
  // The cast gives both sides the type DWORD, so no signed value is compared with an unsigned one.
  EXPECT_EQ(t.ExStyle & WS_EX_APPWINDOW, static_cast<DWORD>(WS_EX_APPWINDOW));

  constexpr int S = vk::ui::StaticId;
  // Rows stand in template order, which in Windows is also the order of creation and tabbing, so
  // 1010 comes before 1009. A control moved within the template needs its row moved too.
  ExpectControls(t, {
      {1000, ControlKind::PushButton, L"Burn", true, true, BS_PUSHBUTTON, 0, 0, 253, 90, 50, 14},
      {1001, ControlKind::ProgressBar, L"", true, true, 0, WS_BORDER, 0, 14, 89, 230, 14},
      {S, ControlKind::GroupBox, L"DeviceInfo", true, true, BS_GROUPBOX, 0, 0, 14, 6, 164, 78},
      {S, ControlKind::Static, L"Device VID :", true, true, SS_LEFT, 0, WS_EX_RIGHT, 20, 19, 60, 8},
      {S, ControlKind::Static, L"Device PID :", true, true, SS_LEFT, 0, WS_EX_RIGHT, 20, 31, 60, 8},
      {S, ControlKind::Static, L"FW Version :", true, true, SS_RIGHT, 0, 0, 20, 43, 60, 8},
      {S, ControlKind::Static, L"Connect Status :", true, true, SS_RIGHT, 0, 0, 20, 55, 60, 8},
      {1004, ControlKind::Static, L"Serial Number :", true, true, SS_RIGHT, 0, 0, 20, 67, 60, 8},
      {1007, ControlKind::Static, L"", true, true, SS_LEFT, 0, 0, 86, 19, 82, 8},
      {1008, ControlKind::Static, L"", true, true, SS_LEFT, 0, 0, 86, 31, 82, 8},
      {1010, ControlKind::Static, L"", true, true, SS_LEFT, 0, 0, 86, 43, 82, 8},
      {1009, ControlKind::Static, L"", true, true, SS_LEFT, 0, 0, 86, 55, 82, 8},
      {1005, ControlKind::Static, L"", true, true, SS_LEFT, 0, 0, 86, 67, 82, 8},
      {1011, ControlKind::PushButton, L"Dump FW", false, false, BS_PUSHBUTTON, 0, 0, 253, 70, 50, 14},
      {1012, ControlKind::PushButton, L"Erase FW", false, false, BS_PUSHBUTTON, 0, 0, 253, 55, 50, 14},
      {S, ControlKind::GroupBox, L"FWInfo", true, true, BS_GROUPBOX, BS_CENTER, 0, 181, 6, 63, 78},
      {1013, ControlKind::Static, L"", true, true, SS_CENTER, 0, WS_EX_STATICEDGE, 184, 19, 55, 8},
      {1014, ControlKind::Static, L"", true, true, SS_CENTER, 0, WS_EX_STATICEDGE, 184, 31, 55, 8},
      {1015, ControlKind::Static, L"", true, true, SS_CENTER, 0, WS_EX_STATICEDGE, 184, 43, 55, 8},
      {1016, ControlKind::Static, L"", false, true, SS_CENTER, SS_CENTERIMAGE, 0, 249, 10, 64, 38},
  });
}

TEST(DialogTemplates, TipDialog131) {
  const DialogTemplate& t = TipDialogTemplate();
  EXPECT_EQ(t.Id, 131);
  EXPECT_EQ(t.Caption, L"Varnok Burn-in Tool ");
  EXPECT_EQ(t.FontFace, L"MS Shell Dlg");
  EXPECT_EQ(t.FontPoints, 8);
  EXPECT_EQ(t.Cx, 280);
  EXPECT_EQ(t.Cy, 83);
  const DWORD wanted = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFOREGROUND | DS_SHELLFONT;
  EXPECT_EQ(t.Style & wanted, wanted);
  EXPECT_EQ(t.Style & WS_VISIBLE, 0u);  // stays hidden until shown
  // The language id packs the sublanguage above the low ten bits: 0x01 << 10 | 0x04 gives 0x0404.
  EXPECT_EQ(t.Language, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_TRADITIONAL));

  ExpectControls(t, {
      {IDOK, ControlKind::DefPushButton, L"\u78BA\u5B9A", true, true, BS_DEFPUSHBUTTON, 0, 0, 222, 62, 50, 14},
      {1005, ControlKind::Static, L"File -> Flash completely. ", true, true, SS_LEFT, 0, 0, 14, 18, 240, 17},
      {1006, ControlKind::Static,
       L"Please un-plug and re-plug the USB device for the changes to take effect !!!", true, true, SS_LEFT, 0, 0,
       14, 38, 252, 19},
  });
  // "確定" as UTF-16 code units.
  ASSERT_EQ(t.Controls[0].Text.size(), 2u);
  // Compared as numbers, so a failure prints code units instead of characters a console may not
  // show.
  EXPECT_EQ(static_cast<unsigned>(t.Controls[0].Text[0]), 0x78BAu);
  EXPECT_EQ(static_cast<unsigned>(t.Controls[0].Text[1]), 0x5B9Au);
}

TEST(DialogTemplates, LookupByIdFindsTheAddressedControls) {
  const DialogTemplate& t = MainDialogTemplate();
  for (int id : {IdBurn, IdProgress, IdSerial, IdVid, IdPid, IdStatus, IdFwVersion, IdDumpFw, IdEraseFw, IdImageVid,
                 IdImagePid, IdImageVersion, IdResultBanner}) {
    const auto* c = t.Find(id);
    ASSERT_NE(c, nullptr) << id;
    EXPECT_EQ(c->Id, id);
  }
  // Only dialog 131 has a control 1006; for an id the template lacks, Find must answer null.
  EXPECT_EQ(t.Find(1006), nullptr);
  EXPECT_NE(TipDialogTemplate().Find(IdTipMessage), nullptr);
}

}  // namespace
}  // namespace vk::station
