#include "platform/sim/sim_device_io.h"

#include <fmt/format.h>

#include <cstring>
#include <shared_mutex>

#include "platform/sim/win_errors.h"
#include "sim/sim_driver_host.h"
#include "sim/sim_kernel.h"

namespace ostrelle::platform::sim {

using lumaduct::sim::KeptViews;
using lumaduct::sim::SimDriverHost;
using lumaduct::sim::SimProcess;

struct SimDeviceIo::Link {
    // Shared by handle and event closes, exclusive while the process ends.
    std::shared_mutex mutex;
    SimDriverHost* host = nullptr;
    SimProcess* process = nullptr;
    // The device is gone: requests fail, but the program's handles still close in the driver.
    bool removed = false;
    // One per attach: a handle of a removed device never passes for one of the next device, even
    // where the new process happens to reuse the old one's address.
    std::uint64_t generation = 0;
    // Where the process's views go when its device is removed; shared with the handles and events
    // of this attach, so the views outlive the driver until the program has dropped them all.
    std::shared_ptr<KeptViews> kept;
};

namespace {

using Step = InterfaceLookupError::Step;

// The Win32 error a program sees for the driver's status, as the system converts it.
std::uint32_t win32_error_of(NTSTATUS status) {
    switch (static_cast<std::uint32_t>(status)) {
        case 0x80000011u:  // STATUS_DEVICE_BUSY
            return errors::kBusy;
        case 0xC0000034u:  // STATUS_OBJECT_NAME_NOT_FOUND
            return errors::kFileNotFound;
        case 0xC0000022u:  // STATUS_ACCESS_DENIED
            return errors::kAccessDenied;
        case 0xC0000008u:  // STATUS_INVALID_HANDLE
            return errors::kInvalidHandle;
        case 0xC000000Du:  // STATUS_INVALID_PARAMETER
            return errors::kInvalidParameter;
        case 0xC0000010u:  // STATUS_INVALID_DEVICE_REQUEST
            return errors::kInvalidFunction;
        case 0xC0000023u:  // STATUS_BUFFER_TOO_SMALL
            return errors::kInsufficientBuffer;
        case 0xC00000A3u:  // STATUS_DEVICE_NOT_READY
            return errors::kNotReady;
        case 0xC0000718u:  // STATUS_ALREADY_REGISTERED
            return errors::kAlreadyRegistered;
        case 0xC000009Au:  // STATUS_INSUFFICIENT_RESOURCES
            return errors::kNoSystemResources;
        case 0xC0000005u:  // STATUS_ACCESS_VIOLATION
            return errors::kNoAccess;
        default:
            return errors::kGenFailure;
    }
}

tl::unexpected<InterfaceLookupError> lookup_failure(Step step, std::uint32_t code) {
    return tl::unexpected(InterfaceLookupError{step, describe_system_error(code)});
}

class SimDeviceHandle final : public DeviceHandle {
public:
    SimDeviceHandle(std::shared_ptr<SimDeviceIo::Link> link, HANDLE handle)
        : link_(std::move(link)), generation_(link_->generation), kept_(link_->kept), handle_(handle) {}
    ~SimDeviceHandle() override {
        std::shared_lock lock(link_->mutex);
        if (open_in_driver()) {
            link_->host->io().close_handle(*link_->process, handle_);
        }
    }
    const SimDeviceIo::Link* link() const { return link_.get(); }
    HANDLE handle() const { return handle_; }
    // Whether the driver still holds the handle (caller holds the link's mutex).
    bool open_in_driver() const { return link_->host != nullptr && link_->generation == generation_; }
    // Whether the device the handle was opened on is still there.
    bool live() const { return open_in_driver() && !link_->removed; }

private:
    std::shared_ptr<SimDeviceIo::Link> link_;
    std::uint64_t generation_;
    std::shared_ptr<KeptViews> kept_;
    HANDLE handle_;
};

// Owns the kernel event's handle in the program's process beside the machine's event that the
// program waits on; the driver keeps its own reference to the kernel event.
struct EventHandleOwner {
    std::shared_ptr<SimDeviceIo::Link> link;
    std::uint64_t generation;
    std::shared_ptr<KeptViews> kept;
    HANDLE handle;
    std::shared_ptr<Event> event;

    ~EventHandleOwner() {
        std::shared_lock lock(link->mutex);
        if (link->host != nullptr && link->generation == generation) {
            link->host->io().close_handle(*link->process, handle);
        }
    }
};

}  // namespace

SimDeviceIo::SimDeviceIo(SimDriverHost* host, Sync& sync, Faults& faults, std::string process_name,
                         bool is_32bit_process)
    : sync_(sync),
      faults_(faults),
      process_name_(std::move(process_name)),
      is_32bit_process_(is_32bit_process),
      link_(std::make_shared<Link>()) {
    attach(host);
}

SimDeviceIo::~SimDeviceIo() {
    detach();
}

void SimDeviceIo::attach(SimDriverHost* host) {
    detach();
    if (host == nullptr) return;
    std::unique_lock lock(link_->mutex);
    link_->host = host;
    link_->process = &host->kernel().create_process(process_name_, is_32bit_process_);
    ++link_->generation;
    link_->kept = std::make_shared<KeptViews>();
}

void SimDeviceIo::detach() {
    finish_removal();
    std::unique_lock lock(link_->mutex);
    if (link_->host != nullptr) {
        link_->host->io().terminate_process(*link_->process);
        link_->host = nullptr;
        link_->process = nullptr;
    }
    link_->kept.reset();
}

void SimDeviceIo::remove_device() {
    std::unique_lock lock(link_->mutex);
    link_->removed = link_->host != nullptr;
}

void SimDeviceIo::finish_removal() {
    std::unique_lock lock(link_->mutex);
    if (link_->host != nullptr && link_->removed) {
        // The driver's cleanup of what is still open runs now, but what it unmaps from the
        // program stays mapped for the program's threads that still read it, as Windows keeps a
        // removed device's mappings until the program closes its handles.
        link_->process->keep_views(link_->kept);
        link_->host->io().terminate_process(*link_->process);
        link_->host = nullptr;
        link_->process = nullptr;
        link_->removed = false;
    }
    link_->kept.reset();
}

SimProcess* SimDeviceIo::process() const {
    return link_->process;
}

tl::expected<std::u16string, InterfaceLookupError> SimDeviceIo::find_interface(const InterfaceClass& interface_class) {
    if (auto code = faults_.take(kDeviceSet)) return lookup_failure(Step::DeviceSet, *code);
    std::shared_lock lock(link_->mutex);
    if (link_->host == nullptr || link_->removed) return lookup_failure(Step::NoInterface, errors::kNoMoreItems);
    GUID guid;
    static_assert(sizeof guid == sizeof interface_class);
    std::memcpy(&guid, &interface_class, sizeof guid);
    const auto paths = link_->host->io().present_interfaces(guid);
    if (paths.empty()) return lookup_failure(Step::NoInterface, errors::kNoMoreItems);
    if (auto code = faults_.take(kInterfaceDetail)) return lookup_failure(Step::Detail, *code);
    return paths.front();
}

SystemResult<std::unique_ptr<DeviceHandle>> SimDeviceIo::open_exclusive(const std::u16string& path) {
    if (auto code = faults_.take(kOpen)) return errors::failure(*code);
    std::shared_lock lock(link_->mutex);
    if (link_->host == nullptr || link_->removed) return errors::failure(errors::kFileNotFound);
    HANDLE handle = nullptr;
    const NTSTATUS status = link_->host->io().create_file(*link_->process, path, &handle);
    if (!NT_SUCCESS(status)) return errors::failure(win32_error_of(status));
    return std::unique_ptr<DeviceHandle>(new SimDeviceHandle(link_, handle));
}

SystemResult<std::uint32_t> SimDeviceIo::control(DeviceHandle& device, std::uint32_t code,
                                                 std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    if (auto error = faults_.take(kControl, fmt::format("0x{:08X}", code))) return errors::failure(*error);
    auto* handle = dynamic_cast<SimDeviceHandle*>(&device);
    if (handle == nullptr || handle->link() != link_.get()) return errors::failure(errors::kInvalidHandle);
    std::shared_lock lock(link_->mutex);
    if (!handle->live()) return errors::failure(errors::kDeviceRemoved);
    ULONG returned = 0;
    const NTSTATUS status = link_->host->io().device_io_control(
        *link_->process, handle->handle(), code, input.empty() ? nullptr : input.data(),
        static_cast<ULONG>(input.size()), output.empty() ? nullptr : output.data(), static_cast<ULONG>(output.size()),
        &returned);
    if (!NT_SUCCESS(status)) return errors::failure(win32_error_of(status));
    return returned;
}

SystemResult<DeviceEvent> SimDeviceIo::create_event() {
    if (auto code = faults_.take(kCreateEvent)) return errors::failure(*code);
    // The machine's own event failing (a sync fault) reads as CreateEventW out of memory.
    auto event = sync_.create_event(false, false);
    if (!event) return errors::failure(errors::kNotEnoughMemory);
    std::shared_lock lock(link_->mutex);
    if (link_->host == nullptr || link_->removed) return DeviceEvent{*event, 0};

    auto owner = std::make_shared<EventHandleOwner>();
    owner->link = link_;
    owner->generation = link_->generation;
    owner->kept = link_->kept;
    owner->handle = link_->host->io().create_event(*link_->process, false, false);
    owner->event = *event;
    // The kernel object the driver references forwards each set to the event the program waits
    // on, for as long as the program holds it.
    lumaduct::kplat::Event* kernel_event = link_->host->io().event_of(*link_->process, owner->handle);
    std::weak_ptr<Event> forward = *event;
    kernel_event->on_set = [forward] {
        if (auto target = forward.lock()) {
            (void)target->set();
        }
    };
    kernel_event->dereference();
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(owner->handle));
    // The event the program holds keeps the kernel handle open and closes it when dropped.
    Event* raw = owner->event.get();
    lock.unlock();
    return DeviceEvent{std::shared_ptr<Event>(std::move(owner), raw), value};
}

}  // namespace ostrelle::platform::sim
