// The "hotkey-keyboard-poller": the only reporter of a keyboard shortcut outside capture. It reads
// the bound key and the modifiers from the asynchronous key state, with the foreground
// application's layout, and reports a change of "held" to the controller. The hook's marks tell it
// when a press was the bound key's numpad twin, and, while the bound key is swallowed (which keeps
// it out of the key state), that the key is down; its record of a press since the last look makes
// a tap shorter than one poll count.
//
// It looks every 5 ms only while a binding is armed and a key of it can be down: the key state or
// a hook mark shows it, or a press is still to be reported. Otherwise it rests until the hook sees
// the bound key (or its twin), a binding is published or capture changes. Without a keyboard hook
// nothing would wake it, so then it keeps looking.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/channel.h"
#include "base/clock.h"
#include "hotkey/machine/messages.h"
#include "hotkey/runtime/hotkey_words.h"
#include "platform/doorbell.h"
#include "platform/input.h"

namespace ostrelle::hotkey {

inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::milliseconds(5);

class KeyboardPoller {
public:
    KeyboardPoller(base::Sender<HotkeyRuntimeCommand> sender, HotkeySharedState shared, platform::Input& input);

    // One look at the key. False when a report could not be sent: the controller is gone.
    bool cycle();

    bool reported() const { return reported_; }
    // After a cycle: the next look is due one poll interval later. Otherwise the poller rests until
    // its wake rings.
    bool polling() const { return polling_; }
    platform::Doorbell& wake() const { return *shared_.poller_wake; }

private:
    base::Sender<HotkeyRuntimeCommand> sender_;
    HotkeySharedState shared_;
    platform::Input& input_;
    std::uint64_t last_word_ = 0;  // the binding word without marks
    bool reported_ = false;        // the held state last reported
    bool was_down_ = false;        // the key was down in the previous cycle
    bool owned_ = false;           // the current press began without a hook mark
    bool polling_ = true;
};

// Body of "hotkey-keyboard-poller": a cycle every kPollInterval on `clock` while the poller is
// polling, else at each ring of its wake, until one fails.
void keyboard_poller_thread(KeyboardPoller poller, base::Clock& clock);

}  // namespace ostrelle::hotkey
