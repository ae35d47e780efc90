// Windows builds: the Win32 face, or the console face when `--headless` is
// among the arguments (a service-like run with no window and no icon).
#include <string_view>

#include "ui/face.h"
#include "ui/win32/win32_face.h"

namespace agent::ui {

std::unique_ptr<Face> CreateFace(int& argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return CreateConsoleFace();
  }
  return CreateWin32Face();
}

}  // namespace agent::ui
