// The hotkey subsystem as the rest of the program reaches it: one backend, shared by handle. Its
// operations other than start change the shared flags and words at once (so the hooks and the
// poller follow immediately) and then queue their command for the controller; they never wait
// and may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "hotkey/binding.h"
#include "hotkey/machine/messages.h"
#include "hotkey/policy/availability.h"
#include "hotkey/runtime/hotkey_words.h"
#include "platform/platform.h"

namespace ostrelle::hotkey {

inline constexpr std::string_view kRuntimeUnavailable = "hotkey runtime is unavailable";

class HotkeyBackend {
public:
    virtual ~HotkeyBackend() = default;

    // Takes over the sender of the controller's commands and starts watching the input. An error
    // (a thread that could not be started) ends start-up.
    virtual base::Status start(base::Sender<HotkeyRuntimeCommand> sender, HotkeySettings settings) = 0;
    virtual base::Status apply_settings(HotkeySettings settings) = 0;
    virtual HotkeyConflict check_availability(HotkeyBinding binding) = 0;
    virtual base::Status begin_capture() = 0;
    virtual base::Status cancel_capture() = 0;
    virtual base::Status suspend() = 0;
};

class WindowsHotkeyBackend final : public HotkeyBackend {
public:
    // In its initial state: no capture, nothing forwarded, both words 0, no sender.
    explicit WindowsHotkeyBackend(platform::Platform& platform);
    ~WindowsHotkeyBackend() override;
    WindowsHotkeyBackend(const WindowsHotkeyBackend&) = delete;
    WindowsHotkeyBackend& operator=(const WindowsHotkeyBackend&) = delete;

    base::Status start(base::Sender<HotkeyRuntimeCommand> sender, HotkeySettings settings) override;
    base::Status apply_settings(HotkeySettings settings) override;
    HotkeyConflict check_availability(HotkeyBinding binding) override;
    base::Status begin_capture() override;
    // Ends capture at once, whatever thread calls it: the hooks stop swallowing buttons and the
    // poller resumes before the controller hears of it.
    base::Status cancel_capture() override;
    base::Status suspend() override;

    const HotkeySharedState& shared() const { return shared_; }

    // The controller's command channel; "hotkey runtime is unavailable" before start or once the
    // controller has ended.
    base::Status send(HotkeyRuntimeCommand command);

private:
    base::Status start_hotkey_hook(base::Sender<HotkeyRuntimeCommand> sender, const HotkeySettings& settings);

    platform::Platform& platform_;
    HotkeySharedState shared_;
    // Set once, by the first start; never emptied.
    std::atomic<base::Sender<HotkeyRuntimeCommand>*> command_sender_{nullptr};
    // Held across each change of the shared flags and the command that goes with it, so that the
    // controller hears the commands in the order the flags took their values: a cancel racing a
    // begin could otherwise leave capture on in the controller with the hooks silent.
    std::mutex pairs_;
};

base::Status send_hotkey_command(WindowsHotkeyBackend& backend, HotkeyRuntimeCommand command);

}  // namespace ostrelle::hotkey
