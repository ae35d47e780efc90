#include "ui/win32/win32_face.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "resources/resources.h"
#include "ui/win32/settings_dialog_win32.h"

namespace agent::ui {
namespace {

namespace res = agent::resources;

// The tray icon's callback message.
constexpr UINT kTrayCallbackMessage = WM_USER + 101;
// Tells the main window that tasks are queued. Not in the WM_USER range,
// which the dialog manager uses for its own messages (DM_GETDEFID, ...).
constexpr UINT kRunTasksMessage = WM_APP + 1;

// Run's status when the main window cannot be created at all: start-up
// never ran, which the program reports as a failed start.
constexpr int kNoWindowStatus = 1;

// What the shell expects of the icon record on 32-bit Windows: the whole
// record of Vista and later, balloon icon included.
static_assert(sizeof(void*) != 4 || sizeof(NOTIFYICONDATAW) == 956);

TrayEvent EventOf(LPARAM lParam) {
  switch (LOWORD(lParam)) {
    case WM_RBUTTONUP:
      return TrayEvent::kRightButtonUp;
    case WM_LBUTTONDBLCLK:
      return TrayEvent::kLeftButtonDoubleClick;
    default:
      return TrayEvent::kOther;
  }
}

class Win32Face final : public Face {
 public:
  Win32Face() : instance_(GetModuleHandleW(nullptr)) {}

  ~Win32Face() override {
    if (big_icon_ != nullptr) DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) DestroyIcon(small_icon_);
  }

  int Run(FaceEvents& events, std::function<void()> start) override {
    events_ = &events;
    start_ = std::move(start);
    const INT_PTR result = DialogBoxParamW(instance_, MAKEINTRESOURCEW(res::kDialogMainNumber), nullptr,
                                           &Win32Face::MainProc, reinterpret_cast<LPARAM>(this));
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      tasks_.clear();
    }
    // The quit request that ended the run (and every loop nested in it)
    // is spent; left in the queue it would end the next box at once.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    if (result == -1 && !quit_requested_) {
      std::fprintf(stderr, "OVTelquin: no main window (DialogBoxParamW: error %lu)\n",
                   static_cast<unsigned long>(GetLastError()));
      return kNoWindowStatus;
    }
    return quit_code_;
  }

  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
    if (window_ != nullptr) PostMessageW(window_, kRunTasksMessage, 0, 0);
  }

  // PostQuitMessage rather than EndDialog: the quit message ends every
  // modal loop on the thread, innermost first (a menu, the settings dialog,
  // a box), and then the main window's run, which keeps the code here.
  void Quit(int code) override {
    quit_code_ = code;
    quit_requested_ = true;
    PostQuitMessage(code);
  }

  void SetWindowIcon(int icon) override {
    const auto load = [&](int metric_x, int metric_y) {
      return static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(icon), IMAGE_ICON,
                                           GetSystemMetrics(metric_x), GetSystemMetrics(metric_y),
                                           LR_DEFAULTCOLOR));
    };
    HICON big = load(SM_CXICON, SM_CYICON);
    HICON small = load(SM_CXSMICON, SM_CYSMICON);
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    if (big_icon_ != nullptr) DestroyIcon(big_icon_);
    if (small_icon_ != nullptr) DestroyIcon(small_icon_);
    big_icon_ = big;
    small_icon_ = small;
  }

  // Minimized first, then hidden by the posted message once the modal
  // run has taken over. Until ShowMainWindow, nothing else may show the
  // window: Wine's dialog manager shows a modal dialog when its queue first
  // runs empty, visible or not (see WM_WINDOWPOSCHANGING).
  //
  // A window the user sees (the version window on its buttons) is hidden at
  // once: under Wine without a window manager, a window minimized while
  // mapped stays on the screen after it has been hidden.
  void HideMainWindow() override {
    if (IsWindowVisible(window_) && !IsIconic(window_)) {
      keep_hidden_ = true;
      ShowWindow(window_, SW_HIDE);
      return;
    }
    keep_hidden_ = false;
    ShowWindow(window_, SW_SHOWMINIMIZED);
    keep_hidden_ = true;
    PostMessageW(window_, WM_SHOWWINDOW, FALSE, SW_OTHERUNZOOM);
  }

  void ShowMainWindow() override {
    keep_hidden_ = false;
    ShowWindow(window_, SW_SHOW);
    // Hidden while minimized, it would come back as a caption only.
    if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
    SetForegroundWindow(window_);
  }

  void SetVersionText(const std::u16string& text) override {
    SetDlgItemTextW(window_, res::kIdVersionField, Wide(text).c_str());
  }

  bool AddTrayIcon(std::uint32_t id, std::u16string_view tip) override {
    tray_added_ = false;
    // Major version 3 and older have no notification area of this kind.
    if (LOBYTE(LOWORD(GetVersion())) <= 3) return false;
    if (window_ == nullptr || !IsWindow(window_)) return false;
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = id;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayCallbackMessage;
    data.hIcon = nullptr;
    // The tip keeps its terminator: at most 127 characters of it.
    const std::size_t length = std::min(tip.size(), std::size(data.szTip) - 1);
    for (std::size_t i = 0; i < length; ++i) data.szTip[i] = static_cast<wchar_t>(tip[i]);
    tray_added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (tray_added_) tray_id_ = id;
    return tray_added_;
  }

  bool SetTrayIcon(int icon) override {
    HICON picture = LoadIconW(instance_, MAKEINTRESOURCEW(icon));
    if (!tray_added_) return false;
    NOTIFYICONDATAW data = TrayRecord();
    data.uFlags = NIF_ICON;
    data.hIcon = picture;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  void RemoveTrayIcon() override {
    if (!tray_added_) return;
    NOTIFYICONDATAW data = TrayRecord();
    data.uFlags = 0;
    Shell_NotifyIconW(NIM_DELETE, &data);
    tray_added_ = false;
  }

  void PopUpTrayMenu() override {
    HMENU menu = LoadMenuW(instance_, MAKEINTRESOURCEW(res::kMenuTray));
    if (menu == nullptr) return;
    HMENU popup = GetSubMenu(menu, 0);
    if (popup == nullptr) {
      DestroyMenu(menu);
      return;
    }
    SetMenuDefaultItem(popup, res::kTrayMenuDefaultPosition, TRUE);
    POINT cursor = {};
    GetCursorPos(&cursor);
    // The owner in front, or a click elsewhere would not close the menu.
    SetForegroundWindow(window_);
    TrackPopupMenu(popup, TPM_LEFTBUTTON, cursor.x, cursor.y, 0, window_, nullptr);
    // A message of its own after the menu: the switch to the owner
    // completes, so the next right-click opens the menu again at once.
    PostMessageW(window_, WM_USER, 0, 0);
    DestroyMenu(menu);
  }

  void BringToFront() override { SetForegroundWindow(window_); }

  void RunSettingsDialog(SettingsController& controller) override {
    RunSettingsDialogWin32(instance_, window_, small_icon_, big_icon_, controller);
  }

 private:
  static std::wstring Wide(std::u16string_view text) { return {text.begin(), text.end()}; }

  NOTIFYICONDATAW TrayRecord() const {
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = tray_id_;
    return data;
  }

  static INT_PTR CALLBACK MainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      return reinterpret_cast<Win32Face*>(lParam)->OnInitDialog(window);
    }
    auto* face = reinterpret_cast<Win32Face*>(GetWindowLongPtrW(window, DWLP_USER));
    if (face == nullptr) return FALSE;
    return face->Handle(message, wParam, lParam);
  }

  INT_PTR OnInitDialog(HWND window) {
    {
      std::lock_guard lock(mutex_);
      window_ = window;
      // Tasks posted before the window existed.
      if (!tasks_.empty()) PostMessageW(window_, kRunTasksMessage, 0, 0);
    }
    std::function<void()> start = std::move(start_);
    start();
    // The focus stays where the dialog manager puts it.
    return TRUE;
  }

  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
      case kRunTasksMessage:
        RunTasks();
        return TRUE;
      case kTrayCallbackMessage:
        events_->OnTrayNotify(static_cast<std::uint32_t>(wParam), EventOf(lParam));
        return TRUE;
      case WM_COMMAND:
        // Menu items, accelerators and button clicks; not the version
        // field's notifications.
        if (HIWORD(wParam) == 0 || HIWORD(wParam) == 1) {
          events_->OnCommand(LOWORD(wParam));
          return TRUE;
        }
        return FALSE;
      case WM_SHOWWINDOW:
        // Posted by HideMainWindow; the system itself sends this with a
        // zero status only.
        if (wParam == FALSE && lParam == SW_OTHERUNZOOM) {
          ShowWindow(window_, SW_HIDE);
          return TRUE;
        }
        return FALSE;
      case WM_WINDOWPOSCHANGING:
        if (keep_hidden_) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
        return FALSE;
      case WM_CLOSE:
        // Never the dialog manager's way (a cancel, which only hides the
        // window): closing the main window, from this process or another
        // (an installer ending the agent), is a stop request, and a stop
        // lets a payment under way finish first.
        events_->OnEndSession();
        return TRUE;
      case WM_QUERYENDSESSION:
        SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
        return TRUE;
      case WM_ENDSESSION:
        if (wParam != FALSE) EndSession();
        return TRUE;
      case WM_PAINT:
        if (!IsIconic(window_)) return FALSE;
        PaintIcon();
        return TRUE;
      case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(big_icon_);
      case WM_DESTROY: {
        // The icon goes with its window: the shell would keep a dead one
        // until the mouse passes over it.
        RemoveTrayIcon();
        std::lock_guard lock(mutex_);
        window_ = nullptr;
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  // The system ends the process once WM_ENDSESSION has been answered. So
  // the answer waits until the stop has run its course (a payment under
  // way delivered and stored, the front end ended: the shell then asks to
  // quit), serving this thread's messages meanwhile, boxes included. The
  // quit message stays queued for the main window's run.
  void EndSession() {
    events_->OnEndSession();
    MSG msg;
    while (!quit_requested_) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        // A quit from elsewhere: it belongs to the loops further out.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      if (got < 0) return;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void PaintIcon() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window_, &paint);
    SendMessageW(window_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(window_, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, big_icon_);
    EndPaint(window_, &paint);
  }

  // One task at a time, the lock not held while it runs: a task may post
  // again, or open a loop of its own that comes back here.
  void RunTasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (ended_ || tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  HINSTANCE instance_;
  FaceEvents* events_ = nullptr;
  std::function<void()> start_;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  bool keep_hidden_ = false;
  bool tray_added_ = false;
  std::uint32_t tray_id_ = 0;
  int quit_code_ = 0;
  bool quit_requested_ = false;

  std::mutex mutex_;  // guards what Post touches: the queue, the window, the end
  std::deque<std::function<void()>> tasks_;
  HWND window_ = nullptr;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<Face> CreateWin32Face() { return std::make_unique<Win32Face>(); }

}  // namespace agent::ui
