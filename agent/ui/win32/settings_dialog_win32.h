// The settings dialog of the Win32 face: template 103 with the shell's
// settings logic behind ui::SettingsView.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "ui/face.h"

namespace agent::ui {

// Runs the dialog modally, owned by `owner`, until the controller closes
// it. The icons are the owner's (either may be null).
void RunSettingsDialogWin32(HINSTANCE instance, HWND owner, HICON small_icon, HICON big_icon,
                            SettingsController& controller);

// Adds the entries that the dialog resource `dialog` lists for its controls
// (user resource type 240) to those controls of `window`. False when the
// resource is missing or malformed; nothing is added then.
bool ApplyDialogInit(HINSTANCE instance, int dialog, HWND window);

}  // namespace agent::ui
