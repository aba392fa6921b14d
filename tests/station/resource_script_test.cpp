// The compiled resource script against the dialog template data. The build
// compiles resources/varnok_burn.rc with windres into a .res file; this test
// reads the dialogs back from it and compares every field with
// MainDialogTemplate() and TipDialogTemplate(), so the styles checked are the
// ones the resource compiler really produced.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "station/dialog_templates.h"

namespace vk::station {
namespace {

using vk::ui::ControlTemplate;
using vk::ui::DialogTemplate;

// Decodes the bytes of the .res file and holds them against the template data, a fixed list of
// resources, the icon group and the manifest text. CompiledScript loads the file once and
// ParseResFile splits it into resources, which the tests pick by type and name ordinal after
// requiring an empty error. Dialog data goes on through ParseDialogEx into structures shaped like
// the templates, for a comparison field by field. The binary parsing rests on Reader, whose
// failure flag sticks, so a parser can read a whole record and test the flag once.
constexpr std::uint16_t kRtIcon = 3;
constexpr std::uint16_t kRtDialog = 5;
constexpr std::uint16_t kRtGroupIcon = 14;
constexpr std::uint16_t kRtManifest = 24;

// A resource type or name, or a dialog's menu/class/text field: an ordinal or a
// string (a dialog field may also be absent: neither).
struct NameOrOrdinal {
  // A stored 0 differs from no ordinal: the marker entry at the head of a .res file has type 0,
  // while a dialog without a menu has neither ordinal nor name.
  std::optional<std::uint16_t> Ordinal;
  std::u16string Name;
};

// Joins surrogate pairs where wchar_t has four bytes and copies units unchanged where it has two,
// so the result equals a wide literal on either platform. Example: D83D DE00 becomes 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600. An unpaired surrogate is copied as it is.
std::wstring ToWide(const std::u16string& s) {
  std::wstring out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if constexpr (sizeof(wchar_t) == 4) {
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      }
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// The "#" keeps an ordinal apart from a name in one string comparison: 102 gives "#102". An absent
// field gives an empty string.
std::wstring Describe(const NameOrOrdinal& v) {
  if (v.Ordinal) return L"#" + std::to_wstring(*v.Ordinal);
  return ToWide(v.Name);
}

// Makes a failed style comparison print as hex, where single bits can be read, instead of decimal.
std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Little-endian reader over one block; any read past the end marks it failed.
class Reader {
 public:
  // Keeps only the pointer; the bytes must outlive the Reader.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Failed() const { return failed_; }
  std::size_t Pos() const { return pos_; }
  // The end itself is a valid position. Past it, or after any earlier failure, the position is
  // pinned to the end, so pos_ never exceeds size_ and the subtraction in Need cannot wrap.
  void Seek(std::size_t pos) {
    if (pos > size_) failed_ = true;
    pos_ = failed_ ? size_ : pos;
  }
  // Rounds up to a multiple of 4 counted from the start of the block: 5 becomes 8, and 8 stays.
  void AlignDword() { Seek((pos_ + 3) & ~std::size_t{3}); }

  std::uint8_t Byte() { return Need(1) ? data_[pos_++] : 0; }
  std::uint16_t Word() {
    if (!Need(2)) return 0;
    // Built from single bytes, so neither the host's byte order nor an odd address matters.
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::uint32_t Dword() {
    // Two statements, because the operands of | have no fixed order of evaluation and the low word
    // must be read first.
    std::uint32_t lo = Word();
    std::uint32_t hi = Word();
    return lo | (hi << 16);
  }
  std::int16_t Short() { return static_cast<std::int16_t>(Word()); }

  std::u16string String() {
    std::u16string s;
    while (!failed_) {
      char16_t c = static_cast<char16_t>(Word());
      // A failed Word also returns 0, so a string without terminator ends here too, with the
      // failure flag set.
      if (c == 0) break;
      s.push_back(c);
    }
    return s;
  }

  // 0xFFFF then an ordinal, else a zero-terminated string; in a dialog a
  // single 0 word means "none".
  NameOrOrdinal Field() {
    NameOrOrdinal v;
    std::size_t start = pos_;
    std::uint16_t first = Word();
    if (first == 0xFFFF) {
      v.Ordinal = Word();
    } else if (first != 0) {
      // The word already read is the string's first character, so go back before reading it whole.
      Seek(start);
      v.Name = String();
    }
    return v;
  }

 private:
  bool Need(std::size_t n) {
    if (failed_ || size_ - pos_ < n) {
      failed_ = true;
      return false;
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

struct Resource {
  NameOrOrdinal Type;
  NameOrOrdinal Name;
  LANGID Language = 0;
  std::vector<std::uint8_t> Data;
};

// A .res file: DWORD-aligned entries of header (sizes, type, name, flags,
// language) and data. The first entry is the empty one that marks the format.
std::vector<Resource> ParseResFile(const std::vector<std::uint8_t>& bytes, std::string& error) {
  // On success error is left untouched, so the caller passes in an empty string; on a malformed
  // entry the earlier resources are dropped as well.
  std::vector<Resource> out;
  Reader r(bytes.data(), bytes.size());
  while (r.Pos() < bytes.size()) {
    const std::size_t start = r.Pos();
    // The marker entry shows the layout: 8 bytes of sizes, 4 for each of two ordinals and 16 of
    // fixed fields make a header of 32, with a data size of 0.
    const std::uint32_t dataSize = r.Dword();
    const std::uint32_t headerSize = r.Dword();
    Resource res;
    res.Type = r.Field();
    res.Name = r.Field();
    r.AlignDword();
    r.Dword();  // data version
    r.Word();   // memory flags
    res.Language = r.Word();
    r.Dword();  // version
    r.Dword();  // characteristics
    // The stated header must cover the fields just read, and header plus data must fit in what
    // remains. This has to come before the copy below, which trusts both sizes.
    if (r.Failed() || headerSize < r.Pos() - start || bytes.size() - start < std::size_t{headerSize} + dataSize) {
      error = "truncated or malformed entry at offset " + std::to_string(start);
      return {};
    }
    // Counted from the stated header size and not from the read position, so extra header bytes
    // are skipped.
    const std::size_t dataStart = start + headerSize;
    res.Data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataStart),
                    bytes.begin() + static_cast<std::ptrdiff_t>(dataStart + dataSize));
    r.Seek(dataStart + dataSize);
    // Entries start on DWORD boundaries. If the file ends without padding, this marks the reader
    // failed but leaves it at the end, so the loop stops and the last entry is kept.
    r.AlignDword();
    // Drops the marker entry. A type given by name has no ordinal and never equals 0, so it is
    // kept even when empty.
    if (!(res.Type.Ordinal == 0 && dataSize == 0)) out.push_back(std::move(res));
  }
  return out;
}

struct CompiledControl {
  std::uint32_t ExStyle = 0, Style = 0;
  std::int16_t X = 0, Y = 0, Cx = 0, Cy = 0;
  std::int32_t Id = 0;
  NameOrOrdinal Class, Text;
};

struct CompiledDialog {
  std::uint32_t ExStyle = 0, Style = 0;
  std::int16_t X = 0, Y = 0, Cx = 0, Cy = 0;
  NameOrOrdinal Menu, Class;
  std::u16string Caption;
  // Points and Face keep 0 and empty when the style announces no font.
  std::uint16_t Points = 0;
  std::u16string Face;
  std::vector<CompiledControl> Controls;
};

// DLGTEMPLATEEX and its DLGITEMTEMPLATEEX items (each DWORD-aligned).
std::optional<CompiledDialog> ParseDialogEx(const std::vector<std::uint8_t>& data, std::string& error) {
  Reader r(data.data(), data.size());
  CompiledDialog d;
  const std::uint16_t version = r.Word();
  const std::uint16_t signature = r.Word();
  // A plain DIALOG template starts with its style instead of this pair. Data too short to hold
  // both words reads as 0 and is turned away here too.
  if (version != 1 || signature != 0xFFFF) {
    error = "not an extended dialog template (DIALOGEX)";
    return std::nullopt;
  }
  r.Dword();  // help id
  d.ExStyle = r.Dword();
  d.Style = r.Dword();
  const std::uint16_t count = r.Word();
  d.X = r.Short();
  d.Y = r.Short();
  d.Cx = r.Short();
  d.Cy = r.Short();
  d.Menu = r.Field();
  d.Class = r.Field();
  d.Caption = r.String();
  // The font block exists only when the style announces it; reading it regardless would shift
  // every control after it.
  if (d.Style & (DS_SETFONT | DS_FIXEDSYS)) {
    d.Points = r.Word();
    r.Word();  // weight
    r.Byte();  // italic
    r.Byte();  // character set
    d.Face = r.String();
  }
  // The count comes from the data, so the loop also stops on failure instead of adding thousands
  // of empty controls.
  for (std::uint16_t i = 0; i < count && !r.Failed(); ++i) {
    // The boundary counts from the start of the template, which is offset 0 here because each
    // resource has its own copy of its data.
    r.AlignDword();
    CompiledControl c;
    r.Dword();  // help id
    c.ExStyle = r.Dword();
    c.Style = r.Dword();
    c.X = r.Short();
    c.Y = r.Short();
    c.Cx = r.Short();
    c.Cy = r.Short();
    // Extended items hold a 32-bit id; the cast turns 0xFFFFFFFF into -1, comparable with the
    // template's int.
    c.Id = static_cast<std::int32_t>(r.Dword());
    c.Class = r.Field();
    c.Text = r.Field();
    // Creation data follows as a byte count and that many bytes. It is not compared, but must be
    // skipped to reach the next control.
    const std::uint16_t extra = r.Word();
    r.Seek(r.Pos() + extra);
    d.Controls.push_back(std::move(c));
  }
  if (r.Failed()) {
    error = "dialog template ends early";
    return std::nullopt;
  }
  return d;
}

// The predefined control classes a template names by ordinal.
std::wstring ClassName(const NameOrOrdinal& cls) {
  if (!cls.Ordinal) return ToWide(cls.Name);
  switch (*cls.Ordinal) {
    case 0x80: return L"Button";
    case 0x81: return L"Edit";
    case 0x82: return L"Static";
    case 0x83: return L"ListBox";
    case 0x84: return L"ScrollBar";
    case 0x85: return L"ComboBox";
    // Other ordinals come out as, for example, "#134", so a failed class comparison shows the
    // number.
    default: return Describe(cls);
  }
}

// Window class names are case-insensitive; windres stores a CONTROL statement's
// class in upper case.
std::wstring Folded(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) {
    // Folds ASCII letters only: "msctls_progress32" becomes "MSCTLS_PROGRESS32". Both sides of a
    // comparison have to be folded.
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return out;
}

// Loaded at the first Get and then shared, read-only, by the tests. A load problem is stored, not
// asserted, since a constructor cannot use the fatal ASSERT macros; a test must therefore check
// Error() before it looks for resources.
class CompiledScript {
 public:
  static const CompiledScript& Get() {
    static const CompiledScript script;
    return script;
  }

  const std::string& Error() const { return error_; }
  const std::vector<Resource>& Resources() const { return resources_; }

  // Returns every match, so callers can assert that there is exactly one. The pointers lead into
  // resources_ and stay valid as long as the script object.
  std::vector<const Resource*> Find(std::uint16_t type, std::uint16_t name) const {
    std::vector<const Resource*> found;
    for (const Resource& r : resources_) {
      if (r.Type.Ordinal == type && r.Name.Ordinal == name) found.push_back(&r);
    }
    return found;
  }

 private:
  CompiledScript() {
#ifdef VK_TOOL_RES_FILE
    const std::string path = VK_TOOL_RES_FILE;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      error_ = "cannot read the compiled resource script " + path;
      return;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    resources_ = ParseResFile(bytes, error_);
    if (!error_.empty()) error_ = path + ": " + error_;
#else
    // Without a compiled script the tests fail with this text instead of being skipped, because
    // each requires an empty error.
    error_ = "the build found no windres to compile resources/varnok_burn.rc (scripts/setup.sh installs it)";
#endif
  }

  std::string error_;
  std::vector<Resource> resources_;
};

// Holds a function, not a template, so listing the cases builds no template; that happens when the
// test runs.
struct DialogCase {
  const char* Name;
  const DialogTemplate& (*Template)();
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct
// as raw bytes.
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.Name; }

class ResourceScriptDialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(ResourceScriptDialog, MatchesTemplateData) {
  const CompiledScript& script = CompiledScript::Get();
  ASSERT_EQ(script.Error(), "");
  const DialogTemplate& t = GetParam().Template();

  const auto found = script.Find(kRtDialog, static_cast<std::uint16_t>(t.Id));
  ASSERT_EQ(found.size(), 1u) << "dialog " << t.Id << " must be in the script exactly once";
  const Resource& res = *found[0];
  EXPECT_EQ(Hex(res.Language), Hex(t.Language)) << "LANGUAGE of dialog " << t.Id;

  std::string error;
  const std::optional<CompiledDialog> d = ParseDialogEx(res.Data, error);
  ASSERT_TRUE(d.has_value()) << "dialog " << t.Id << ": " << error;

  EXPECT_EQ(Hex(d->Style), Hex(t.Style)) << "STYLE of dialog " << t.Id;
  EXPECT_EQ(Hex(d->ExStyle), Hex(t.ExStyle)) << "EXSTYLE of dialog " << t.Id;
  EXPECT_EQ(d->X, t.X);
  EXPECT_EQ(d->Y, t.Y);
  EXPECT_EQ(d->Cx, t.Cx);
  EXPECT_EQ(d->Cy, t.Cy);
  EXPECT_EQ(ToWide(d->Caption), std::wstring(t.Caption)) << "CAPTION of dialog " << t.Id;
  EXPECT_EQ(ToWide(d->Face), std::wstring(t.FontFace)) << "FONT face of dialog " << t.Id;
  EXPECT_EQ(d->Points, t.FontPoints) << "FONT size of dialog " << t.Id;
  EXPECT_EQ(Describe(d->Menu), L"") << "dialog " << t.Id << " has no menu";
  EXPECT_EQ(Describe(d->Class), L"") << "dialog " << t.Id << " uses the standard dialog class";

  std::vector<int> gotIds, wantIds;
  for (const CompiledControl& c : d->Controls) gotIds.push_back(c.Id);
  for (const ControlTemplate& c : t.Controls) wantIds.push_back(c.Id);
  // Equal lists also mean equal lengths, which makes indexing d->Controls below valid.
  ASSERT_EQ(gotIds, wantIds) << "control ids of dialog " << t.Id << ", in template order";
  for (std::size_t i = 0; i < t.Controls.size(); ++i) {
    const ControlTemplate& want = t.Controls[i];
    const CompiledControl& got = d->Controls[i];
    SCOPED_TRACE("dialog " + std::to_string(t.Id) + ", control " + std::to_string(i) + " (id " +
                 std::to_string(want.Id) + ")");
    EXPECT_EQ(got.Id, want.Id);
    EXPECT_EQ(Folded(ClassName(got.Class)), Folded(want.WindowClass)) << "window class";
    EXPECT_EQ(Describe(got.Text), std::wstring(want.Text)) << "text";
    // Whole values, without a mask: style bits the resource compiler adds by itself must stand in
    // the template data too.
    EXPECT_EQ(Hex(got.Style), Hex(want.Style)) << "style";
    EXPECT_EQ(Hex(got.ExStyle), Hex(want.ExStyle)) << "extended style";
    EXPECT_EQ(got.X, want.X) << "x";
    EXPECT_EQ(got.Y, want.Y) << "y";
    EXPECT_EQ(got.Cx, want.Cx) << "width";
    EXPECT_EQ(got.Cy, want.Cy) << "height";
  }
}

// The last argument names the cases, giving MatchesTemplateData/Main102. GoogleTest requires such
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dialogs, ResourceScriptDialog,
                         ::testing::Values(DialogCase{"Main102", &MainDialogTemplate},
                                           DialogCase{"Tip131", &TipDialogTemplate}),
                         [](const ::testing::TestParamInfo<DialogCase>& tc) { return tc.param.Name; });

// The script holds the two dialogs, the icon and the manifest, and nothing
// else: the installers are a separate resource object, and a second copy of
// any resource would clash when both are linked into the tool.
TEST(ResourceScript, HoldsExactlyTheToolsResources) {
  const CompiledScript& script = CompiledScript::Get();
  ASSERT_EQ(script.Error(), "");
  // A multiset, since a set would hide a second copy of a resource.
  std::multiset<std::pair<std::wstring, std::wstring>> others;
  std::set<std::uint16_t> iconImages;
  for (const Resource& r : script.Resources()) {
    // Numbered icon images are collected apart and checked against the group below, so the
    // expected list need not fix their numbers.
    if (r.Type.Ordinal == kRtIcon && r.Name.Ordinal) {
      iconImages.insert(*r.Name.Ordinal);
    } else {
      others.insert({Describe(r.Type), Describe(r.Name)});
    }
  }
  const std::multiset<std::pair<std::wstring, std::wstring>> expected = {
      {L"#5", L"#102"}, {L"#5", L"#131"}, {L"#14", L"#128"}, {L"#24", L"#1"}};
  EXPECT_EQ(others, expected);

  // Icon 128: 16, 32 and 48 pixels at 32 bits, each image present.
  const auto group = script.Find(kRtGroupIcon, static_cast<std::uint16_t>(AppIconId));
  ASSERT_EQ(group.size(), 1u);
  Reader r(group[0]->Data.data(), group[0]->Data.size());
  EXPECT_EQ(r.Word(), 0);  // reserved
  EXPECT_EQ(r.Word(), 1);  // icons, not cursors
  // After this 6-byte head come entries of 14 bytes, so three images make 48 bytes in all. Each
  // entry ends with the ordinal of its image.
  const std::uint16_t count = r.Word();
  std::map<int, int> bitsBySize;
  std::set<std::uint16_t> referenced;
  for (std::uint16_t i = 0; i < count; ++i) {
    const int width = r.Byte();
    r.Byte();   // height
    r.Byte();   // colour count
    r.Byte();   // reserved
    r.Word();   // planes
    const int bits = r.Word();
    r.Dword();  // bytes in the image
    referenced.insert(r.Word());
    bitsBySize[width] = bits;
  }
  // The loop does not test for failure itself; reads past the end yield 0, and this catches them.
  ASSERT_FALSE(r.Failed()) << "icon group 128 ends early";
  EXPECT_EQ(bitsBySize, (std::map<int, int>{{16, 32}, {32, 32}, {48, 32}}));
  // Works both ways: each image the group names is present, and no icon image lies outside the
  // group.
  EXPECT_EQ(referenced, iconImages);
}

// The manifest: administrator rights without UI access, DPI-aware, and the
// system's own common controls (no dependency on a visual-styles assembly).
TEST(ResourceScript, ManifestRequestsAdministratorAndDpiAwareness) {
  const CompiledScript& script = CompiledScript::Get();
  ASSERT_EQ(script.Error(), "");
  // Windows takes the manifest with id 1 as the one for starting the program.
  const auto found = script.Find(kRtManifest, 1);
  ASSERT_EQ(found.size(), 1u);
  const std::string xml(found[0]->Data.begin(), found[0]->Data.end());
  // A plain text search: other spacing or attribute order in the manifest fails here even if the
  // XML means the same.
  EXPECT_NE(xml.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
            std::string::npos);
  EXPECT_NE(xml.find("<dpiAware>true</dpiAware>"), std::string::npos);
  EXPECT_EQ(xml.find("<dependency"), std::string::npos);
  EXPECT_EQ(xml.find("Common-Controls"), std::string::npos);
}

}  // namespace
}  // namespace vk::station
