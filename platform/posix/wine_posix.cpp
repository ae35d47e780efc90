// POSIX backend of platform/wine.h: a POSIX program never runs under Wine.
#include "platform/wine.h"

namespace platform {

const std::string& WineVersion() {
  static const std::string kNone;
  return kNone;
}

std::vector<std::string> WineRoutes() { return {}; }

}  // namespace platform
