// The resources of the built OVTelquin.exe against the tables of
// agent/resources/resources.h, which the other faces build their windows
// from: dialogs 102 and 103 (controls in order with ids, kinds, texts,
// places, sizes and styles; title, font, size and frame), menu 129, icons
// 128 and 130, and the baud-rate list kept with dialog 103. Run under Wine
// by run-resources.sh:
//
//   resources_win32_test.exe <path of OVTelquin.exe>
//
// Prints one line per check and ends with "N passed, M failed"; the exit
// code is 1 when any check failed.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/text.h"
#include "resources/resources.h"
#include "ui/win32/dialog_init.h"

#include "check.h"

namespace {

namespace res = agent::resources;
using wine_check::Check;

// Table texts are UTF-8 and template texts UTF-16; these two convert between them for comparing
// and printing.
std::u16string U16(std::string_view utf8) { return platform::Utf8ToUtf16(utf8); }

std::string U8(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

// The wide forms of RT_DIALOG, RT_GROUP_ICON and RT_ICON (this program is
// built without UNICODE).
const LPCWSTR kTypeDialog = MAKEINTRESOURCEW(5);
const LPCWSTR kTypeGroupIcon = MAKEINTRESOURCEW(14);
const LPCWSTR kTypeIcon = MAKEINTRESOURCEW(3);

// The bytes of one resource of the program, or nothing.
std::optional<std::vector<unsigned char>> Resource(HMODULE module, int number, LPCWSTR type) {
  // FindResourceW finds by number with the program's default language; a missing resource gives
  // nullopt, so the caller reports it rather than crashing.
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(number), type);
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
  if (bytes == nullptr) return std::nullopt;
  // The bytes are copied out, SizeofResource giving the length, so the parser gets exactly the
  // resource's extent.
  return std::vector<unsigned char>(bytes, bytes + SizeofResource(module, found));
}

// A reader of a dialog template that fails (rather than reads past the
// end) on a template shorter than its own fields say.
class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // Reads size bytes as a little-endian number: the loop starts at the highest byte, so 34 12
  // gives 0x1234. When too few bytes remain, it returns 0 and ok stays false from then on.
  uint32_t Take(size_t size) {
    // at_ never exceeds the size, because AlignToDword clamps it, so this subtraction cannot wrap.
    if (!ok_ || bytes_.size() - at_ < size) {
      ok_ = false;
      return 0;
    }
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | bytes_[at_ + i];
    at_ += size;
    return value;
  }
  std::u16string Text() {
    std::u16string text;
    // Reads UTF-16 units up to a zero unit; a template cut before that zero ends the loop through
    // ok_ instead of reading on.
    for (char16_t c; ok_ && (c = static_cast<char16_t>(Take(2))) != 0;) text += c;
    return text;
  }
  // A name or an ordinal: 0xFFFF and a number, or a text.
  std::u16string TextOrOrdinal(uint16_t* ordinal) {
    *ordinal = 0;
    // The 0xFFFF marker is looked at without Take, so with fewer than two bytes left the call goes
    // on to Text, whose first Take fails.
    if (bytes_.size() - at_ >= 2 && bytes_[at_] == 0xFF && bytes_[at_ + 1] == 0xFF) {
      Take(2);
      *ordinal = static_cast<uint16_t>(Take(2));
      return {};
    }
    return Text();
  }
  // Rounds up to a multiple of 4, e.g. 0x4A to 0x4C, but never past the end, so a template that
  // ends there fails on its next Take.
  void AlignToDword() { at_ = std::min(bytes_.size(), (at_ + 3) & ~size_t{3}); }
  void Skip(size_t size) {
    if (!ok_ || bytes_.size() - at_ < size) {
      ok_ = false;
      return;
    }
    at_ += size;
  }

 private:
  const std::vector<unsigned char>& bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

struct Item {
  uint32_t style, ex_style;
  int x, y, cx, cy;
  uint32_t id;
  uint16_t class_ordinal;
  std::u16string class_name, text;
};

struct Dialog {
  uint32_t style, ex_style;
  int cx, cy;
  std::u16string title, font;
  int point_size;
  std::vector<Item> items;
};

// Reads a DLGTEMPLATEEX header, then count items, each starting on a 4-byte boundary; any short
// field makes the whole template nullopt rather than a partial dialog.
std::optional<Dialog> ParseDialogEx(const std::vector<unsigned char>& bytes) {
  Reader in(bytes);
  Dialog dialog;
  // DLGTEMPLATEEX starts with version 1 and the signature 0xFFFF; an older DLGTEMPLATE fails here.
  if (in.Take(2) != 1 || in.Take(2) != 0xFFFF) return std::nullopt;  // DLGTEMPLATEEX
  in.Take(4);  // help id
  dialog.ex_style = in.Take(4);
  dialog.style = in.Take(4);
  const uint32_t count = in.Take(2);
  in.Take(4);  // x, y
  // Sizes are signed 16-bit fields, hence the casts through int16_t.
  dialog.cx = static_cast<int16_t>(in.Take(2));
  dialog.cy = static_cast<int16_t>(in.Take(2));
  uint16_t ordinal;
  in.TextOrOrdinal(&ordinal);  // menu
  in.TextOrOrdinal(&ordinal);  // class
  dialog.title = in.Text();
  // The font fields exist only when one of these styles is set; otherwise point_size and font are
  // not read at all.
  if (dialog.style & (DS_SETFONT | DS_SHELLFONT)) {
    dialog.point_size = static_cast<int>(in.Take(2));
    in.Take(2 + 1 + 1);  // weight, italic, charset
    dialog.font = in.Text();
  }
  for (uint32_t i = 0; i < count && in.ok(); ++i) {
    in.AlignToDword();
    Item item;
    in.Take(4);  // help id
    item.ex_style = in.Take(4);
    item.style = in.Take(4);
    item.x = static_cast<int16_t>(in.Take(2));
    item.y = static_cast<int16_t>(in.Take(2));
    item.cx = static_cast<int16_t>(in.Take(2));
    item.cy = static_cast<int16_t>(in.Take(2));
    item.id = in.Take(4);
    item.class_name = in.TextOrOrdinal(&item.class_ordinal);
    uint16_t text_ordinal;
    item.text = in.TextOrOrdinal(&text_ordinal);
    // The creation data's length comes first and is skipped, so the next item's alignment starts
    // after it.
    in.Skip(in.Take(2));  // creation data
    dialog.items.push_back(item);
  }
  if (!in.ok()) return std::nullopt;
  return dialog;
}

// What each kind of the tables is in a template: the class (its ordinal or
// name), the type in the style's low bits, and flags it must and must not
// have.
struct KindRule {
  res::ControlKind kind;
  uint16_t class_ordinal;
  const char16_t* class_name;
  uint32_t type_mask, type;
  uint32_t required, forbidden;
};

constexpr uint32_t kButtonTypeMask = 0x0F;
// Each kind's class ordinal and its name go together; a template may give either one. A type_mask
// of 0, as for the edits, makes the type test pass always, and flags in forbidden must all be
// clear.
const KindRule kKindRules[] = {
    {res::ControlKind::kGroupBox, 0x80, u"button", kButtonTypeMask, BS_GROUPBOX, 0, 0},
    {res::ControlKind::kLabel, 0x82, u"static", SS_TYPEMASK, SS_LEFT, 0, 0},
    {res::ControlKind::kRadioFirst, 0x80, u"button", kButtonTypeMask, BS_AUTORADIOBUTTON,
     WS_GROUP, 0},
    {res::ControlKind::kRadio, 0x80, u"button", kButtonTypeMask, BS_AUTORADIOBUTTON, 0, WS_GROUP},
    {res::ControlKind::kEdit, 0x81, u"edit", 0, 0, WS_BORDER | WS_TABSTOP,
     ES_READONLY | WS_DISABLED},
    {res::ControlKind::kEditReadOnlyDisabled, 0x81, u"edit", 0, 0, ES_READONLY | WS_DISABLED, 0},
    {res::ControlKind::kDropDownList, 0x85, u"combobox", 0x3, CBS_DROPDOWNLIST, 0, CBS_SORT},
    {res::ControlKind::kDefaultButton, 0x80, u"button", kButtonTypeMask, BS_DEFPUSHBUTTON, 0, 0},
    {res::ControlKind::kButton, 0x80, u"button", kButtonTypeMask, BS_PUSHBUTTON, 0, 0},
};

// Only ASCII letters are lowered, enough for class names written as "BUTTON" or "Button" to match
// the rule's lower-case name.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

// The first rule with the kind decides; a kind with no rule fails. Every kind also needs WS_CHILD
// and WS_VISIBLE.
bool MatchesKind(const Item& item, res::ControlKind kind) {
  for (const KindRule& rule : kKindRules) {
    if (rule.kind != kind) continue;
    const bool class_ok = item.class_ordinal != 0 ? item.class_ordinal == rule.class_ordinal
                                                  : Lower(item.class_name) == rule.class_name;
    return class_ok && (item.style & rule.type_mask) == rule.type &&
           (item.style & rule.required) == rule.required && (item.style & rule.forbidden) == 0 &&
           (item.style & (WS_CHILD | WS_VISIBLE)) == (WS_CHILD | WS_VISIBLE);
  }
  return false;
}

template <size_t N>
void CheckDialog(HMODULE module, int number, const res::DialogTemplate& table,
                 const res::Control (&controls)[N]) {
  const std::string name = "dialog " + std::to_string(number);
  const auto bytes = Resource(module, number, kTypeDialog);
  // A missing resource and an unreadable template both end up as no dialog and fail the same
  // check.
  const std::optional<Dialog> dialog = bytes ? ParseDialogEx(*bytes) : std::nullopt;
  Check(dialog.has_value(), name + " is a whole DIALOGEX template");
  if (!dialog) return;
  Check(dialog->title == U16(table.title), name + " title \"" + U8(dialog->title) + "\"");
  Check(dialog->font == U16(table.font) && dialog->point_size == table.point_size,
        name + " font " + U8(dialog->font) + " " + std::to_string(dialog->point_size));
  Check(dialog->cx == table.width && dialog->cy == table.height,
        name + " size " + std::to_string(dialog->cx) + "x" + std::to_string(dialog->cy));
  const uint32_t style = dialog->style;
  // The dialog must be pop-up with a caption in any case; system menu, modal frame and the task
  // bar flag must each agree with the table, and WS_VISIBLE must be clear.
  Check((style & (WS_POPUP | WS_CAPTION)) == (WS_POPUP | WS_CAPTION) &&
            ((style & WS_SYSMENU) != 0) == table.system_menu &&
            ((style & DS_MODALFRAME) != 0) == table.modal_frame &&
            ((dialog->ex_style & WS_EX_APPWINDOW) != 0) == table.task_bar &&
            (style & WS_VISIBLE) == 0,
        name + " frame: pop-up, caption, system menu " + std::to_string(table.system_menu) +
            ", modal frame " + std::to_string(table.modal_frame) + ", task bar " +
            std::to_string(table.task_bar) + ", not visible by itself");
  Check(dialog->items.size() == N, name + " has " + std::to_string(N) + " controls (" +
                                       std::to_string(dialog->items.size()) + ")");
  // A count mismatch is reported once above, and the controls both have are still compared one by
  // one.
  for (size_t i = 0; i < N && i < dialog->items.size(); ++i) {
    const res::Control& want = controls[i];
    const Item& got = dialog->items[i];
    const std::string what = name + " control " + std::to_string(i) + " (" +
                             std::to_string(want.id) + " \"" + std::string(want.text) + "\")";
    // Only the low 16 bits are compared, so 0xFFFFFFFF in the template equals 0xFFFF in the table;
    // it is printed signed, as -1.
    Check(static_cast<uint16_t>(got.id) == static_cast<uint16_t>(want.id),
          what + " id " + std::to_string(static_cast<int16_t>(got.id)));
    // The style is printed in hex so that a failed kind shows which flags differ.
    Check(MatchesKind(got, want.kind), what + " kind (style 0x" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(got.style));
      return std::string(hex);
    }() + ")");
    Check(got.text == U16(want.text), what + " text \"" + U8(got.text) + "\"");
    // A label's table size 0 means "as large as its text": any size will do.
    const bool size_ok = want.width == 0 ? got.cx > 0 && got.cy > 0
                                         : got.cx == want.width && got.cy == want.height;
    Check(got.x == want.x && got.y == want.y && size_ok,
          what + " at " + std::to_string(got.x) + "," + std::to_string(got.y) + " " +
              std::to_string(got.cx) + "x" + std::to_string(got.cy));
  }
}

void CheckMenu(HMODULE module) {
  // Loaded from a data-file module; the menu is not attached to any window, so DestroyMenu at the
  // end frees it.
  HMENU menu = LoadMenuW(module, MAKEINTRESOURCEW(res::kMenuTray));
  Check(menu != nullptr, "menu 129 loads");
  if (menu == nullptr) return;
  HMENU popup = GetSubMenu(menu, 0);
  Check(GetMenuItemCount(menu) == 1 && popup != nullptr, "menu 129 is one pop-up");
  if (popup != nullptr) {
    const int count = GetMenuItemCount(popup);
    Check(count == static_cast<int>(std::size(res::kTrayMenu)),
          "the pop-up has " + std::to_string(count) + " items");
    for (int i = 0; i < count && i < static_cast<int>(std::size(res::kTrayMenu)); ++i) {
      // Zeroed so that wcslen finds an end even if GetMenuItemInfoW fails; cch tells the call how
      // many characters fit.
      wchar_t text[64] = {};
      MENUITEMINFOW info = {};
      info.cbSize = sizeof info;
      info.fMask = MIIM_ID | MIIM_STRING;
      info.dwTypeData = text;
      info.cch = static_cast<UINT>(std::size(text));
      // TRUE selects the item by position, matching the table's order; the id and the text must
      // both agree.
      const bool got = GetMenuItemInfoW(popup, static_cast<UINT>(i), TRUE, &info) != FALSE;
      const std::u16string item_text(text, text + std::wcslen(text));
      Check(got && static_cast<int>(info.wID) == res::kTrayMenu[i].command &&
                item_text == U16(res::kTrayMenu[i].text),
            "item " + std::to_string(i) + ": " + std::to_string(info.wID) + " \"" +
                U8(item_text) + "\"");
    }
  }
  DestroyMenu(menu);
}

// Every icon holds exactly the images 32, 48 and 71 px square at 32 bits.
void CheckIcon(HMODULE module, int number) {
  const std::string name = "icon " + std::to_string(number);
  // A group icon is a 6-byte header whose count is at offset 4, then a 14-byte entry per image;
  // fewer than 6 bytes is not a group at all.
  const auto group = Resource(module, number, kTypeGroupIcon);
  Check(group.has_value() && group->size() >= 6, name + " is there");
  if (!group || group->size() < 6) return;
  const auto word = [&](size_t at) {
    return static_cast<unsigned>((*group)[at] | ((*group)[at + 1] << 8));
  };
  const unsigned count = word(4);
  // Every listed entry must lie within the group's bytes before any entry is read; 3 images need
  // at least 6 + 42 = 48 bytes.
  Check(group->size() >= 6 + 14 * size_t{count}, name + " lists " + std::to_string(count) +
                                                     " images within its record");
  if (group->size() < 6 + 14 * size_t{count}) return;
  std::multiset<int> sizes;
  bool all_32_bits = true;
  bool all_present = true;
  for (unsigned i = 0; i < count; ++i) {
    const size_t at = 6 + 14 * size_t{i};
    // A width or height byte of 0 means 256 pixels.
    const int width = (*group)[at] == 0 ? 256 : (*group)[at];
    const int height = (*group)[at + 1] == 0 ? 256 : (*group)[at + 1];
    // A multiset, so a repeated size, e.g. two 32s, makes the comparison below fail.
    if (width == height) sizes.insert(width);
    all_32_bits = all_32_bits && word(at + 6) == 32;
    // Offset 6 holds the bit count and offset 12 the number of the image resource, which must
    // exist as an RT_ICON.
    all_present = all_present && Resource(module, static_cast<int>(word(at + 12)), kTypeIcon);
  }
  Check(sizes == std::multiset<int>{32, 48, 71}, name + " images are 32, 48 and 71 px square");
  Check(all_32_bits && all_present, name + " images are 32-bit and in the file");
}

void CheckBaudList(HMODULE module) {
  const auto bytes = Resource(module, res::kDialogSettingsNumber,
                              MAKEINTRESOURCEW(agent::ui::kDialogInitResourceType));
  // The list entries come from resource type 240 with the settings dialog's number, and are read
  // by the same parser the program uses.
  const auto entries =
      bytes ? agent::ui::ParseDialogInit(bytes->data(), bytes->size()) : std::nullopt;
  Check(entries.has_value(), "dialog 103 has its list entries (type 240), well formed");
  if (!entries) return;
  std::string listed;
  bool all_baud = true;
  for (const agent::ui::DialogInitEntry& entry : *entries) {
    listed += entry.text + " ";
    all_baud = all_baud && entry.control == res::kIdBaudList &&
               entry.message == agent::ui::kDialogInitAddString;
  }
  std::string wanted;
  // Both sides are numbers each followed by a space, e.g. "9600 19200 " for two rates, so the
  // order and the count must match.
  for (const int rate : res::kBaudRates) wanted += std::to_string(rate) + " ";
  Check(all_baud && listed == wanted, "list 1006 gets " + listed);
}

// The list parser takes the resource's bytes as they are: a record that
// claims more than there is must be refused, not read past.
void CheckDialogInitParser() {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    bool valid;
    size_t entries;
  };
  // One well-formed 11-byte record, odd in length, so two in a row test whether the parser finds a
  // second record after an odd one.
  const std::vector<unsigned char> one = {0xEE, 0x03, 0x43, 0x01, 3, 0, 0, 0, '9', '6', 0};
  const auto with = [&](std::vector<unsigned char> head, std::vector<unsigned char> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The first three must parse, giving the entry count shown; each other case ends early or claims
  // more than its bytes hold and must be refused.
  const Case cases[] = {
      {"only the closing 0", {0, 0}, true, 0},
      {"one entry and the closing 0", with(one, {0, 0}), true, 1},
      {"two entries, the first of odd length", with(with(one, one), {0, 0}), true, 2},
      {"nothing at all", {}, false, 0},
      {"no closing 0", one, false, 0},
      {"half a closing 0", with(one, {0}), false, 0},
      {"a record cut in its header", {0xEE, 0x03, 0x43, 0x01, 3}, false, 0},
      {"a length past the end", {0xEE, 0x03, 0x43, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, '9', 0, 0, 0},
       false, 0},
      {"a text without its NUL", {0xEE, 0x03, 0x43, 0x01, 2, 0, 0, 0, '9', '6', 0, 0}, false, 0},
      {"a length of 0", {0xEE, 0x03, 0x43, 0x01, 0, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    const auto parsed = agent::ui::ParseDialogInit(c.bytes.data(), c.bytes.size());
    Check(parsed.has_value() == c.valid && (!parsed || parsed->size() == c.entries),
          std::string("list entries: ") + c.what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <OVTelquin.exe>\n", argv[0]);
    return 2;
  }
  // LOAD_LIBRARY_AS_DATAFILE maps the program only for its resources, without running any of its
  // code.
  HMODULE module = LoadLibraryExA(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE);
  Check(module != nullptr, std::string("resources of ") + argv[1]);
  // Without the module, no resource check can run; the summary still reports the one failure.
  if (module == nullptr) return wine_check::Summary();
  CheckDialog(module, res::kDialogMainNumber, res::kMainDialog, res::kMainControls);
  CheckDialog(module, res::kDialogSettingsNumber, res::kSettingsDialog, res::kSettingsControls);
  CheckMenu(module);
  CheckIcon(module, res::kIconApp);
  CheckIcon(module, res::kIconTray);
  CheckBaudList(module);
  // The parser cases below use only their own bytes, so the module is freed first.
  FreeLibrary(module);
  CheckDialogInitParser();
  return wine_check::Summary();
}
