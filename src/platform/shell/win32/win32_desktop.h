// The Windows desktop of the shell: the event loop (GetMessageW on a hidden top-level window, which
// unlike a message-only window hears the broadcasts TaskbarCreated and WM_ENDSESSION), tray icons
// (Shell_NotifyIconW, version 4, added again when the taskbar restarts), menus (TrackPopupMenuEx),
// balloon notifications, TaskDialogIndirect, ShellExecuteExW and the monitors.
#pragma once

#include <memory>

#include "platform/shell/native.h"

namespace ostrelle::platform::shell::win32 {

std::shared_ptr<NativeDesktop> make_win32_desktop();

// An icon (HICON) from 8-bit RGBA rows from the top; null for an image whose size does not match
// its pixels. The caller destroys it.
void* icon_from_rgba(const RgbaImage& image);

}  // namespace ostrelle::platform::shell::win32
