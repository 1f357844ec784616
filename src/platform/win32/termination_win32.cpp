/*
 * Passes Ctrl+C, Ctrl+Break and console close to one stored callback, on the thread the system
 * starts for the event; other events go on to the next handler.
 */
#include "platform/termination.h"

#include <windows.h>

#include <mutex>
#include <utility>

namespace ostrelle::platform {
namespace {

std::function<void()>& handler_slot() {
    static std::function<void()> handler;
    return handler;
}

BOOL WINAPI on_console_event(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
    if (handler_slot()) handler_slot()();
    return TRUE;
}

}  // namespace

base::Status watch_termination_requests(std::function<void()> on_request) {
    // Stored before registering, so the first event already finds it.
    handler_slot() = std::move(on_request);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return base::fail("Failed to watch console control events");
    return {};
}

}  // namespace ostrelle::platform
