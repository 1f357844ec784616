// Start-up of the hotkey runtime: the two channels, the "hotkey-controller" thread and the
// backend's own threads. Called once; everything it starts runs for the life of the process.
#pragma once

#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "hotkey/binding.h"
#include "hotkey/machine/messages.h"
#include "hotkey/runtime/hotkey_backend.h"
#include "platform/platform.h"

namespace ostrelle::hotkey {

struct HotkeyRuntime {
    std::shared_ptr<HotkeyBackend> backend;
    // For the shell's "event-forwarder".
    base::Receiver<HotkeyAction> actions;
};

// An error ("failed to spawn hotkey controller thread", or the backend's own) ends start-up.
base::Result<HotkeyRuntime> start_hotkey_runtime(platform::Platform& platform, const HotkeySettings& settings,
                                                 std::shared_ptr<HotkeyBackend> backend);

// What `set_hotkey` applies new settings with; the error text goes to the page unchanged.
base::Status apply_hotkey_settings(HotkeyBackend& backend, const HotkeySettings& settings);

}  // namespace ostrelle::hotkey
