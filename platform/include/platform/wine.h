// Whether the program runs under Wine, and the routes the Windows backend
// takes there instead of calls that Wine 8 breaks.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The Wine version ("8.0") when the program runs under Wine, found once (by
// ntdll's wine_get_version export); empty on Windows and on POSIX systems.
const std::string& WineVersion();

inline bool RunningUnderWine() { return !WineVersion().empty(); }

// One short text per route the backend takes under this Wine instead of the
// usual call, each naming the Wine version and the route, for the program's
// log; empty when not under Wine.
std::vector<std::string> WineRoutes();

}  // namespace platform
