/*
 * Runs the settings dialog modally and lets the settings controller drive it through SettingsView.
 * Proc keeps the SettingsDialog pointer in DWLP_USER from WM_INITDIALOG on and passes later
 * WM_COMMAND messages to OnCommand; other messages get the dialog manager's default handling. Each
 * view method sends messages to one control, copying text between char16_t and wchar_t. At init
 * the icons are set, the baud list is filled from the dialog's type-240 resource, the port fields
 * are limited, and only then is the controller called.
 */
#include "ui/win32/settings_dialog_win32.h"

#include <string>

#include "resources/resources.h"
#include "ui/win32/dialog_init.h"

namespace agent::ui {
namespace {

namespace res = agent::resources;

// Both copy code unit by code unit, so they assume a 16-bit wchar_t, as on Windows.
std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }
std::u16string Narrow(std::wstring_view text) { return {text.begin(), text.end()}; }

class SettingsDialog final : public SettingsView {
 public:
  SettingsDialog(HINSTANCE instance, HICON small_icon, HICON big_icon,
                 SettingsController& controller)
      : instance_(instance),
        small_icon_(small_icon),
        big_icon_(big_icon),
        controller_(controller) {}

  // Messages that come before WM_INITDIALOG find no pointer in DWLP_USER yet and return FALSE,
  // which leaves them to the dialog manager.
  static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      auto* dialog = reinterpret_cast<SettingsDialog*>(lParam);
      dialog->window_ = window;
      return dialog->OnInitDialog();
    }
    auto* dialog = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (dialog == nullptr || message != WM_COMMAND) return FALSE;
    return dialog->OnCommand(LOWORD(wParam), HIWORD(wParam));
  }

  void SetComPorts(const std::vector<std::u16string>& names) override {
    SendDlgItemMessageW(window_, res::kIdComPortList, CB_RESETCONTENT, 0, 0);
    for (const std::u16string& name : names) {
      const std::wstring text = Wide(name);
      SendDlgItemMessageW(window_, res::kIdComPortList, CB_ADDSTRING, 0,
                          reinterpret_cast<LPARAM>(text.c_str()));
    }
  }

  int ComPortSelection() const override { return Selection(res::kIdComPortList); }

  // CB_GETLBTEXTLEN counts without the NUL, so the buffer gets one more for the terminator that
  // CB_GETLBTEXT writes. For "COM3" the length is 4, the buffer 5, got is 4, and the result is
  // "COM3". A bad index gives an empty string.
  std::u16string ComPortText(int index) const override {
    const LRESULT length =
        SendDlgItemMessageW(window_, res::kIdComPortList, CB_GETLBTEXTLEN, index, 0);
    if (length == CB_ERR) return {};
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT got = SendDlgItemMessageW(window_, res::kIdComPortList, CB_GETLBTEXT, index,
                                            reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == CB_ERR ? 0 : static_cast<std::size_t>(got));
    return Narrow(text);
  }

  void SelectComPort(int index) override { Select(res::kIdComPortList, index); }
  int BaudSelection() const override { return Selection(res::kIdBaudList); }
  void SelectBaud(int index) override { Select(res::kIdBaudList, index); }
  std::u16string WsPortText() const override { return Text(res::kIdWsPort); }
  std::u16string AjaxPortText() const override { return Text(res::kIdAjaxPort); }

  void SetPortTexts(const std::u16string& ws, const std::u16string& ajax) override {
    SetDlgItemTextW(window_, res::kIdWsPort, Wide(ws).c_str());
    SetDlgItemTextW(window_, res::kIdAjaxPort, Wide(ajax).c_str());
  }

  // 0 for WebSocket, 1 for Ajax, -1 when neither radio button is checked.
  int WebMode() const override {
    if (IsDlgButtonChecked(window_, res::kIdModeWebSocket) == BST_CHECKED) return 0;
    if (IsDlgButtonChecked(window_, res::kIdModeAjax) == BST_CHECKED) return 1;
    return -1;
  }

  void SetWebMode(int mode) override {
    CheckDlgButton(window_, res::kIdModeWebSocket, mode == 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(window_, res::kIdModeAjax, mode == 1 ? BST_CHECKED : BST_UNCHECKED);
  }

  void EnablePortFields(bool ws, bool ajax) override {
    EnableWindow(GetDlgItem(window_, res::kIdWsPort), ws);
    EnableWindow(GetDlgItem(window_, res::kIdAjaxPort), ajax);
  }

  void SetVersionText(const std::u16string& text) override {
    SetDlgItemTextW(window_, res::kIdSettingsVersion, Wide(text).c_str());
  }

  void Close() override { EndDialog(window_, IDOK); }

 private:
  // Returning TRUE lets the dialog manager choose the focus. The baud list is filled before the
  // controller runs, so its entries are already there when SelectBaud is called.
  INT_PTR OnInitDialog() {
    if (small_icon_ != nullptr) {
      SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
    }
    if (big_icon_ != nullptr) {
      SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon_));
    }
    // The baud-rate list comes with the dialog's resource.
    ApplyDialogInit(instance_, res::kDialogSettingsNumber, window_);
    SendDlgItemMessageW(window_, res::kIdWsPort, EM_LIMITTEXT, res::kPortTextLimit, 0);
    SendDlgItemMessageW(window_, res::kIdAjaxPort, EM_LIMITTEXT, res::kPortTextLimit, 0);
    controller_.OnInitDialog(*this);
    // A box the logic showed may have taken the foreground.
    SetForegroundWindow(window_);
    return TRUE;
  }

  // Returning FALSE hands the command back to the dialog manager. Mode buttons react only to
  // clicks.
  INT_PTR OnCommand(int id, int notification) {
    switch (id) {
      case IDOK:
        controller_.OnOK(*this);
        return TRUE;
      case IDCANCEL:  // the button, Escape and the close box
        controller_.OnCancel(*this);
        return TRUE;
      case res::kIdModeWebSocket:
      case res::kIdModeAjax:
        if (notification != BN_CLICKED) return FALSE;
        controller_.OnModeClicked(*this);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // An empty selection (CB_ERR) becomes -1, the same value Select takes to clear the selection.
  int Selection(int control) const {
    const LRESULT index = SendDlgItemMessageW(window_, control, CB_GETCURSEL, 0, 0);
    return index == CB_ERR ? -1 : static_cast<int>(index);
  }

  void Select(int control, int index) {
    SendDlgItemMessageW(window_, control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }

  // One more character is allocated for the terminator. The result is cut to the count
  // GetWindowTextW reports as copied, so it never holds the NUL.
  std::u16string Text(int control) const {
    HWND item = GetDlgItem(window_, control);
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(item)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(item, text.data(), static_cast<int>(text.size()))));
    return Narrow(text);
  }

  HINSTANCE instance_;
  HICON small_icon_;
  HICON big_icon_;
  SettingsController& controller_;
  // Set by Proc at WM_INITDIALOG. Until then it is null, so the view methods are only good from
  // the controller's OnInitDialog call on.
  HWND window_ = nullptr;
};

}  // namespace

// The resource is parsed in full before anything is sent, so a malformed one adds no entries.
// Entries with a message other than CB_ADDSTRING are skipped. The text is ANSI, which is why
// SendDlgItemMessageA is used, and a missing control simply ignores the message. The result stays
// true in that case.
bool ApplyDialogInit(HINSTANCE instance, int dialog, HWND window) {
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(dialog),
                              MAKEINTRESOURCEW(kDialogInitResourceType));
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(instance, found);
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return false;
  const auto entries = ParseDialogInit(static_cast<const unsigned char*>(bytes),
                                       SizeofResource(instance, found));
  if (!entries) return false;
  for (const DialogInitEntry& entry : *entries) {
    if (entry.message != kDialogInitAddString) continue;
    SendDlgItemMessageA(window, entry.control, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(entry.text.c_str()));
  }
  return true;
}

// The dialog lives on this stack frame and is passed to Proc as lParam. DialogBoxParamW returns
// only once Close has called EndDialog, so the pointer held in DWLP_USER never outlives the
// object.
void RunSettingsDialogWin32(HINSTANCE instance, HWND owner, HICON small_icon, HICON big_icon,
                            SettingsController& controller) {
  SettingsDialog dialog(instance, small_icon, big_icon, controller);
  DialogBoxParamW(instance, MAKEINTRESOURCEW(res::kDialogSettingsNumber), owner,
                  &SettingsDialog::Proc, reinterpret_cast<LPARAM>(&dialog));
}

}  // namespace agent::ui
