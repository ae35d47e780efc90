// The Win32 face: the agent on a Windows desktop. The main window is the
// version window, dialog template 102, run modally for the whole life of
// the agent and hidden from its start; the tray icon is the shell's
// notification icon; the settings dialog is template 103. Message boxes
// are the platform's own (MessageBoxW blocks whatever thread calls it).
#pragma once

#include <memory>

#include "ui/face.h"

namespace agent::ui {

std::unique_ptr<Face> CreateWin32Face();

}  // namespace agent::ui
