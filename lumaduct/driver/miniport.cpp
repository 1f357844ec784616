/*
 * Keeps a port and its event interface as a pair that can be exchanged while other threads raise
 * events. Users take a counted reference under the spin lock and call the port after letting the
 * lock go. The lock must have been constructed before a port is bound.
 */
#include "driver/miniport.h"

namespace lumaduct::driver {

bool PortBinding::construct() {
    return init_lock(lock_);
}

void PortBinding::destroy() {
    if (events_ != nullptr) {
        events_->Release();
        events_ = nullptr;
    }
    if (port_ != nullptr) {
        port_->Release();
        port_ = nullptr;
    }
    destroy_lock(lock_);
}

NTSTATUS PortBinding::bind(PPORT port) {
    // Taken before the old reference is dropped, so binding the same port again cannot free it.
    port->AddRef();
    void* events = nullptr;
    const NTSTATUS status = port->QueryInterface(IID_IPortEvents, &events);
    PPORT old_port = nullptr;
    PPORTEVENTS old_events = nullptr;
    {
        // The lock raises to DISPATCH_LEVEL, so only pointers move under it; the query comes
        // before, and the releases, which may destroy the old port, come after.
        LockGuard guard(lock_);
        old_port = port_;
        old_events = events_;
        port_ = port;
        events_ = NT_SUCCESS(status) ? static_cast<PPORTEVENTS>(events) : nullptr;
    }
    if (old_events != nullptr) {
        old_events->Release();
    }
    if (old_port != nullptr) {
        old_port->Release();
    }
    return status;
}

PPORTEVENTS PortBinding::events() {
    if (!lock_ready(lock_)) {
        return nullptr;
    }
    LockGuard guard(lock_);
    if (events_ != nullptr) {
        events_->AddRef();
    }
    return events_;
}

void PortBinding::generate_pin_event(ULONG event_id, ULONG pin) {
    PPORTEVENTS events = this->events();
    if (events == nullptr) {
        return;
    }
    Guid set = core::KSEVENTSETID_PinCapsChange;
    events->GenerateEventList(&set, event_id, TRUE, pin, FALSE, PCFILTER_NODE);
    events->Release();
}

NTSTATUS PortBinding::handle_event(PPCEVENT_REQUEST request) {
    switch (request->Verb) {
        case PCEVENT_VERB_ADD: {
            PPORTEVENTS events = this->events();
            // A request without an entry still has to give back the reference just taken.
            if (events == nullptr || request->EventEntry == nullptr) {
                if (events != nullptr) {
                    events->Release();
                }
                return core::STATUS_EVENT_NOT_ADDED;
            }
            events->AddEventToEventList(request->EventEntry);
            events->Release();
            return STATUS_SUCCESS;
        }
        case PCEVENT_VERB_REMOVE:
        case PCEVENT_VERB_SUPPORT:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace lumaduct::driver
