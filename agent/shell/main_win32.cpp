// The program's entry on Windows. OVTelquin.exe is a GUI-subsystem
// program: started from the desktop or the Startup folder it opens no
// console window. Its standard output and error are what the parent gave
// it (a pipe or a file, or, under Wine, the Unix descriptors of the shell
// that started it); a console run (--version, --headless) started from a
// console window without those writes into that console.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/agent_main.h"

namespace {

bool Usable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

bool ConsoleRun(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if ((i == 1 && argument == "--version") || argument == "--headless") return true;
  }
  return false;
}

// Only for a console run: an attached console sends its close and Ctrl-C
// events to this process, which a tray agent started from a console
// window must not end with.
void ConnectStandardStreams() {
  const bool output = Usable(STD_OUTPUT_HANDLE);
  const bool error = Usable(STD_ERROR_HANDLE);
  if (output && error) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The runtime found no stream when it started; it needs them reopened.
  if (!output) (void)std::freopen("CONOUT$", "w", stdout);
  if (!error) (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // The runtime has split the command line as it does for main.
  if (ConsoleRun(__argc, __argv)) ConnectStandardStreams();
  return agent::AgentMain(__argc, __argv);
}
