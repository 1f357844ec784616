/*
 * Connects the rest of the program to the input threads and the controller. Starting it stores a
 * copy of the command sender, publishes the binding and launches the keyboard poller and the hook
 * thread. Later operations change the shared state first and then queue the matching command,
 * holding one mutex across both steps. Availability checks bypass all of this and go straight to
 * the probe.
 */
#include "hotkey/runtime/hotkey_backend.h"

#include <memory>
#include <utility>

#include "hotkey/hook/hook_procedures.h"
#include "hotkey/hook/keyboard_poller.h"

namespace ostrelle::hotkey {

WindowsHotkeyBackend::WindowsHotkeyBackend(platform::Platform& platform) : platform_(platform) {}

WindowsHotkeyBackend::~WindowsHotkeyBackend() {
    // The pointer is still null if start was never called, and deleting null does nothing.
    delete command_sender_.load();
}

base::Status WindowsHotkeyBackend::send(HotkeyRuntimeCommand command) {
    // Acquire pairs with the exchange in start_hotkey_hook, so a thread that sees the pointer also
    // sees the finished sender behind it.
    base::Sender<HotkeyRuntimeCommand>* sender = command_sender_.load(std::memory_order_acquire);
    if (sender == nullptr) return base::fail(std::string(kRuntimeUnavailable));
    if (!sender->send(std::move(command))) return base::fail(std::string(kRuntimeUnavailable));
    return {};
}

base::Status send_hotkey_command(WindowsHotkeyBackend& backend, HotkeyRuntimeCommand command) {
    return backend.send(std::move(command));
}

base::Status WindowsHotkeyBackend::start(base::Sender<HotkeyRuntimeCommand> sender, HotkeySettings settings) {
    return start_hotkey_hook(std::move(sender), settings);
}

base::Status WindowsHotkeyBackend::start_hotkey_hook(base::Sender<HotkeyRuntimeCommand> sender,
                                                     const HotkeySettings& settings) {
    auto clone = std::make_unique<base::Sender<HotkeyRuntimeCommand>>(sender);
    base::Sender<HotkeyRuntimeCommand>* empty = nullptr;
    // The first start installs its copy, and the atomic pointer then owns it, hence the release.
    // On a later start the exchange fails and the unique_ptr frees the unused copy.
    if (command_sender_.compare_exchange_strong(empty, clone.get(), std::memory_order_acq_rel)) clone.release();

    // Done before the threads are spawned, so that they find the binding in place from their first
    // read.
    publish_hotkey_binding(shared_, settings);

    // Both threads run detached for the life of the process: their handles are dropped at once.
    platform::Input& input = platform_.input;
    base::Clock& clock = platform_.clock;
    KeyboardPoller poller(sender, shared_, input);
    auto poller_thread = platform_.threads.spawn(
        "hotkey-keyboard-poller", [poller, &clock]() mutable { keyboard_poller_thread(std::move(poller), clock); });
    if (!poller_thread) return base::fail(poller_thread.error().context("failed to spawn hotkey keyboard poller thread"));
    // The sender is moved here, its last use, after the poller has been constructed from it.
    HookThreadState hook{std::move(sender), shared_, &input, 0, std::nullopt, std::nullopt, std::nullopt};
    auto hook_thread =
        platform_.threads.spawn("hotkey-hook", [hook]() mutable { hotkey_hook_thread(std::move(hook)); });
    if (!hook_thread) return base::fail(hook_thread.error().context("failed to spawn hotkey hook thread"));
    return {};
}

base::Status WindowsHotkeyBackend::apply_settings(HotkeySettings settings) {
    std::lock_guard<std::mutex> pair(pairs_);
    // New settings also end a capture in progress.
    shared_.capture_active->store(false);
    publish_hotkey_binding(shared_, settings);
    // The result is kept rather than returned at once, so the poller is woken even when the send
    // fails.
    auto sent = send(HotkeyRuntimeCommand::apply_settings(std::move(settings)));
    // A combination held now is a new press, which the controller must hear after the settings.
    wake_keyboard_poller(shared_);
    return sent;
}

HotkeyConflict WindowsHotkeyBackend::check_availability(HotkeyBinding binding) {
    return probe_hotkey_availability(platform_.input, std::move(binding));
}

base::Status WindowsHotkeyBackend::begin_capture() {
    std::lock_guard<std::mutex> pair(pairs_);
    // The flag is raised before the command is queued, so capture is already on when the
    // controller hears of it. If the send fails the flag is taken back, because no controller will
    // run the capture.
    shared_.capture_active->store(true);
    auto sent = send(HotkeyRuntimeCommand::begin_capture());
    if (!sent) shared_.capture_active->store(false);
    return sent;
}

base::Status WindowsHotkeyBackend::cancel_capture() {
    std::lock_guard<std::mutex> pair(pairs_);
    shared_.capture_active->store(false);
    auto sent = send(HotkeyRuntimeCommand::cancel_capture());
    // A key held through capture is a new press, which the controller must hear after the cancel.
    wake_keyboard_poller(shared_);
    return sent;
}

base::Status WindowsHotkeyBackend::suspend() {
    std::lock_guard<std::mutex> pair(pairs_);
    shared_.capture_active->store(false);
    // Mouse forwarding and suppression go off, and the binding word is emptied, before the
    // controller is told.
    shared_.forward_hook_events->store(false);
    shared_.suppression_word->store(0);
    std::uint64_t old = shared_.binding_word->load();
    // A failed exchange reloads old, so the next attempt counts on from the generation another
    // thread has just written.
    while (!shared_.binding_word->compare_exchange_weak(old, next_empty_binding_word(old))) {
    }
    return send(HotkeyRuntimeCommand::suspend());
}

}  // namespace ostrelle::hotkey
