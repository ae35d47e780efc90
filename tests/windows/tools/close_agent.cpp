// What an installer or the system does to end a running agent, for the
// tests of the Windows program under Wine:
//
//   close_agent.exe close         posts WM_CLOSE to the agent's hidden window
//   close_agent.exe end-session   sends WM_QUERYENDSESSION, then WM_ENDSESSION
//                                 (as at log-off), and returns when the agent
//                                 has handled it
//
// The window is found by its title. Exit code 0 when the message was
// delivered, 1 when there is no such window or the call failed, 2 for a
// wrong argument.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "close") != 0 && std::strcmp(argv[1], "end-session") != 0)) {
    std::fprintf(stderr, "usage: close_agent.exe close|end-session\n");
    return 2;
  }
  HWND window = FindWindowW(nullptr, L"Orva Virtual Telquin");
  if (window == nullptr) {
    std::fprintf(stderr, "no window \"Orva Virtual Telquin\"\n");
    return 1;
  }
  if (std::strcmp(argv[1], "close") == 0) return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  DWORD_PTR answer = 0;
  if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000,
                           &answer)) {
    return 1;
  }
  // The system waits for the answer to WM_ENDSESSION before it ends the
  // process; so does this program, without a limit.
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  return 0;
}
