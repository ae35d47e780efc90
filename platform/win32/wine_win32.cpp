// Windows backend of platform/wine.h. Wine's ntdll exports
// wine_get_version; Windows' ntdll does not. Asked once: the answer cannot
// change while the process runs.
#include "native_win32.h"
#include "platform/wine.h"

namespace platform {

namespace {

std::string AskNtdll() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return {};
  using VersionFn = const char*(__cdecl*)();
  const auto version = reinterpret_cast<VersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (version == nullptr) return {};
  const char* text = version();
  // A Wine that answers nothing is still Wine.
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown");
}

}  // namespace

const std::string& WineVersion() {
  static const std::string version = AskNtdll();
  return version;
}

std::vector<std::string> WineRoutes() {
  if (!RunningUnderWine()) return {};
  const std::string wine = "Wine " + WineVersion() + ": ";
  return {
      wine + "serial ports polled, no WaitCommEvent (its helper threads make later DLL "
             "loads hang)",
      wine + "libraries stay loaded after their first load",
      wine + "HTTP requests from other hosts refused with 403 (its URLs for 127.0.0.1 listen on "
             "every address)",
  };
}

}  // namespace platform
