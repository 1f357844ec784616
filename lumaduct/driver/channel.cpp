// The client channel: one user-mode process per endpoint shares CommonData and the data buffer
// with the driver, sets the endpoint's format and buffer size, and answers the driver's requests.
#include "driver/channel.h"

#include "core/ioctl.h"
#include "core/position.h"
#include "core/text.h"
#include "driver/endpoint.h"
#include "driver/support.h"

namespace lumaduct::driver {

namespace {

// Fields written under the channel lock are also read without it, by is_opener and
// client_connected for example. The acquire load pairs with the release in store, so a visible
// pointer comes with the data written before it.
template <class T>
T load(T const& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <class T>
void store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

constexpr ULONG kReplyTimeout100ns = 10'000'000;  // 1 s

// Index 0 takes the render path although it serves the capture endpoint, because Adapter pairs the
// channels crosswise.
const char16_t* reference_path(const ClientChannel& channel) {
    return channel.index == 0 ? channel::kRenderReferencePath : channel::kCaptureReferencePath;
}

// Exact comparison, letter case included.
bool names_reference_path(const UNICODE_STRING& name, const char16_t* path) {
    return name.Buffer != nullptr && core::text_equals(kplat::text_of(name), kplat::chars_of(name), path);
}

bool is_opener(const ClientChannel& channel, PIRP irp) {
    PFILE_OBJECT file_object = kplat::current_stack(irp)->FileObject;
    // The null test matters: without it, a request with no file object would match the null opener
    // of a free channel.
    return file_object != nullptr && load(channel.opener) == file_object;
}

bool is_error(NTSTATUS status) {
    // The top two bits of a status are its severity, and 3 is an error. 0xC0000001 shifts to 3,
    // while the warning 0x80000005 gives 2 and STATUS_PENDING (0x103) gives 0.
    return (static_cast<ULONG>(status) >> 30) == 3;
}

// Unmaps the client's views in the owner's address space and drops the event. Channel lock held.
// When the owner has already exited (its handle lived on in another process), its views ended
// with its address space.
void release_client_views(ClientChannel& channel) {
    const bool owner_exists = channel.owner != nullptr && kplat::process_address_space_exists(channel.owner);
    if (load(channel.data_client_view) != nullptr) {
        // Withdrawn from the shared page first, so it does not advertise an address that is about
        // to be unmapped.
        channel.common().set_client_data_address(0);
        if (owner_exists) {
            kplat::pages_unmap_user(channel.data_pages, channel.data_client_view, channel.owner);
        }
        store(channel.data_client_view, static_cast<void*>(nullptr));
    }
    if (load(channel.common_client_view) != nullptr) {
        if (owner_exists) {
            kplat::pages_unmap_user(channel.common_pages, channel.common_client_view, channel.owner);
        }
        store(channel.common_client_view, static_cast<void*>(nullptr));
    }
    kplat::Event* event = load(channel.client_event);
    if (event != nullptr) {
        // The field is cleared before the reference is dropped, so a reader without the lock never
        // sees an event that may be gone.
        store(channel.client_event, static_cast<kplat::Event*>(nullptr));
        kplat::event_dereference(event);
    }
}

// Everything an opener leaves behind; the channel is free afterwards. Channel lock held.
void unmap_channel_views(ClientChannel& channel) {
    // The views go before the process reference below, since unmapping needs the owner.
    release_client_views(channel);
    store(channel.opener, static_cast<PFILE_OBJECT>(nullptr));
    if (channel.owner != nullptr) {
        kplat::process_dereference(channel.owner);
        channel.owner = nullptr;
    }
}

// Keeps pages and a view an earlier attempt left, and makes what is missing.
NTSTATUS allocate_mapped(SIZE_T bytes, kplat::Pages** pages, void** view) {
    if (*pages != nullptr && *view != nullptr) {
        return STATUS_SUCCESS;
    }
    SIZE_T got = 0;
    NTSTATUS status = kplat::pages_allocate(bytes, pages, &got);
    // A partial allocation counts as failure too. Every failure leaves both pointers null, so the
    // next attempt starts afresh, and is reported as STATUS_INSUFFICIENT_RESOURCES whatever the
    // allocator returned.
    if (!NT_SUCCESS(status) || *pages == nullptr || got < bytes) {
        if (*pages != nullptr) {
            kplat::pages_free(*pages);
            *pages = nullptr;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *view = kplat::pages_map_kernel(*pages, mappings_no_execute());
    if (*view == nullptr) {
        kplat::pages_free(*pages);
        *pages = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Unmaps before freeing, and nulls both pointers so that a second call does nothing.
void release_mapped(kplat::Pages** pages, void** view) {
    if (*view != nullptr) {
        kplat::pages_unmap_kernel(*pages, *view);
        *view = nullptr;
    }
    if (*pages != nullptr) {
        kplat::pages_free(*pages);
        *pages = nullptr;
    }
}

}  // namespace

// The status is returned so that a caller can pass it up after the request is gone; irp must not
// be used after this call. A cancelled request gives its waiting thread no priority boost.
NTSTATUS complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    kplat::complete_request(irp, status, information,
                            status == STATUS_CANCELLED ? IO_NO_INCREMENT : IO_SOUND_INCREMENT);
    return status;
}

// Asks about the driver's own mappings only; whether a client is attached is a separate question,
// answered by client_connected.
bool ClientChannel::ready() const {
    return common_kernel_view != nullptr && data_kernel_view != nullptr;
}

NTSTATUS allocate_channel_buffers(ClientChannel& channel) {
    NTSTATUS status = allocate_mapped(channel::kDataBufferBytes, &channel.data_pages, &channel.data_kernel_view);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = allocate_mapped(channel::common_data::kSize, &channel.common_pages, &channel.common_kernel_view);
    // The data buffer stays allocated when this second step fails, and the next start keeps it and
    // retries only the common page.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The size is kept twice: in the channel for the driver's own checks, and in the shared page
    // for the client, which can overwrite that copy.
    store(channel.data_buffer_bytes, static_cast<ULONGLONG>(channel::kDataBufferBytes));
    channel.common().set_data_buffer_bytes(channel::kDataBufferBytes);
    return STATUS_SUCCESS;
}

void free_channel_buffers(ClientChannel& channel) {
    release_mapped(&channel.data_pages, &channel.data_kernel_view);
    // A zero size makes client_connected answer false once the buffer is gone.
    store(channel.data_buffer_bytes, static_cast<ULONGLONG>(0));
    release_mapped(&channel.common_pages, &channel.common_kernel_view);
}

NTSTATUS client_channel_create(ClientChannel& channel, PIRP irp) {
    PFILE_OBJECT file_object = kplat::current_stack(irp)->FileObject;
    if (file_object == nullptr || !names_reference_path(file_object->FileName, reference_path(channel))) {
        return kNotHandled;
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        LockGuard guard(channel.endpoint->channel_lock);
        // Permission is tested first, so a caller without it learns nothing about whether the
        // channel is taken.
        if (!kplat::requester_may_own_channel(irp)) {
            status = STATUS_ACCESS_DENIED;
        } else if (load(channel.opener) != nullptr) {
            status = STATUS_DEVICE_BUSY;
        } else if (!channel.ready()) {
            status = STATUS_DEVICE_NOT_READY;  // a start failed before the buffers were made
        } else {
            // Taken before the mappings are made, so that the failure path below can undo every
            // case with one call to unmap_channel_views.
            store(channel.opener, file_object);
            // A create runs in the context of the process that opens the handle, so the current
            // process is the one the views are mapped into.
            channel.owner = kplat::process_reference_current();
            void* view = nullptr;
            status = kplat::pages_map_user(channel.common_pages, mappings_no_execute(), &view);
            if (NT_SUCCESS(status) && view != nullptr) {
                store(channel.common_client_view, view);
                // Reset so that the test below judges the second mapping alone and not the address
                // left by the first.
                view = nullptr;
                status = kplat::pages_map_user(channel.data_pages, mappings_no_execute(), &view);
            }
            if (NT_SUCCESS(status) && view != nullptr) {
                store(channel.data_client_view, view);
                // The client learns the data buffer's address from the shared page, and the
                // address of the shared page itself from the GetCommonData request.
                channel.common().set_client_data_address(reinterpret_cast<ULONG_PTR>(view));
                status = STATUS_SUCCESS;
            } else {
                // A mapping that reports success but gives no address is turned into a failure, so
                // the opener never holds half a channel.
                if (NT_SUCCESS(status)) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
                unmap_channel_views(channel);
            }
        }
    }
    complete_request(irp, status, 0);
    // Called outside the scope above because it takes the channel lock itself. A fresh open is not
    // yet connected, since its event is still to be registered.
    update_connected_state(channel);
    return status;
}

// The last handle is closing, in the opener's process while its address space still exists:
// the views go now. The channel stays taken until the file object itself is closed.
NTSTATUS client_channel_cleanup(ClientChannel& channel, PIRP irp) {
    if (!is_opener(channel, irp)) {
        return kNotHandled;
    }
    {
        LockGuard guard(channel.endpoint->channel_lock);
        // The opener and owner fields stay set, so a new open meanwhile gets STATUS_DEVICE_BUSY.
        release_client_views(channel);
    }
    complete_request(irp, STATUS_SUCCESS, 0);
    update_connected_state(channel);
    return STATUS_SUCCESS;
}

NTSTATUS client_channel_close(ClientChannel& channel, PIRP irp) {
    if (!is_opener(channel, irp)) {
        return kNotHandled;
    }
    {
        LockGuard guard(channel.endpoint->channel_lock);
        // Normally the views went at cleanup; their fields are null then, and only the opener and
        // the process reference remain to be released.
        unmap_channel_views(channel);
    }
    complete_request(irp, STATUS_SUCCESS, 0);
    update_connected_state(channel);
    return STATUS_SUCCESS;
}

NTSTATUS client_channel_ioctl(ClientChannel& channel, PIRP irp) {
    if (!is_opener(channel, irp)) {
        return kNotHandled;
    }
    // A handle passed on to another process does not carry the channel with it.
    if (!kplat::process_is_current(channel.owner)) {
        complete_request(irp, STATUS_ACCESS_DENIED, 0);
        return STATUS_ACCESS_DENIED;
    }
    PIO_STACK_LOCATION stack = kplat::current_stack(irp);
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    core::ChannelRequest request;
    // Checks the code and both lengths before the buffer is used, so the cases below run only on a
    // decoded request.
    NTSTATUS status = core::decode_channel_request(
        stack->Parameters.DeviceIoControl.IoControlCode, buffer, stack->Parameters.DeviceIoControl.InputBufferLength,
        stack->Parameters.DeviceIoControl.OutputBufferLength, kplat::request_from_32bit_process(irp), request);
    ULONG_PTR information = 0;
    Endpoint& endpoint = *channel.endpoint;
    if (NT_SUCCESS(status)) {
        switch (request.command) {
            case core::ChannelCommand::GetCommonData: {
                const auto address = reinterpret_cast<ULONG_PTR>(load(channel.common_client_view));
                // A 32-bit client's view lies below 4 GB, so the narrowing loses nothing.
                if (request.address_bytes == 4) {
                    core::store_u32(buffer, 0, static_cast<ULONG>(address));
                } else {
                    core::store_u64(buffer, 0, address);
                }
                // For a buffered request this is the number of bytes copied back to the caller; it
                // stays zero for the other commands.
                information = request.address_bytes;
                break;
            }
            case core::ChannelCommand::SetFormat:
                status = set_endpoint_format(endpoint, request.format.sample_rate, request.format.bits_per_sample,
                                             request.format.channels, request.format.container_bytes,
                                             request.format.channel_mask);
                break;
            case core::ChannelCommand::SetBufferFrames:
                status = set_client_buffer_frames(endpoint, request.frames);
                break;
            case core::ChannelCommand::RegisterEvent: {
                // Under the channel lock so that two registrations cannot both succeed.
                LockGuard guard(endpoint.channel_lock);
                // A second event is refused, not swapped in, until the first is dropped at cleanup
                // or close.
                if (load(channel.client_event) != nullptr) {
                    status = STATUS_ALREADY_REGISTERED;
                    break;
                }
                kplat::Event* event = nullptr;
                // The handle is resolved in the calling process, which was checked above to be the
                // owner. The reference keeps the event alive even if the client closes its handle.
                status = kplat::event_reference_by_handle(
                    reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(request.handle)), irp->RequestorMode, &event);
                if (NT_SUCCESS(status)) {
                    store(channel.client_event, event);
                }
                break;
            }
            case core::ChannelCommand::Signal:
                handle_client_signal(endpoint, request.value);
                status = STATUS_SUCCESS;
                break;
        }
    }
    complete_request(irp, status, information);
    // After a successful RegisterEvent this is the call that turns the channel connected, as the
    // event is the last part it needs.
    update_connected_state(channel);
    return status;
}

void update_connected_state(ClientChannel& channel) {
    LockGuard guard(channel.endpoint->channel_lock);
    const bool complete_now = load(channel.opener) != nullptr && load(channel.common_client_view) != nullptr &&
                              load(channel.data_client_view) != nullptr && load(channel.data_buffer_bytes) != 0 &&
                              load(channel.client_event) != nullptr;
    // The jack notification is sent only on a change, so repeated requests from a connected client
    // raise none. It runs with the channel lock held.
    if (complete_now != load(channel.connected)) {
        store(channel.connected, complete_now);
        notify_jack_change(*channel.endpoint);
    }
    // Rewritten on every call, changed or not, which also restores the value if the client has
    // overwritten it.
    if (channel.common_kernel_view != nullptr) {
        channel.common().set_connected(load(channel.connected));
    }
}

// Reads only single fields, so it may be asked at any IRQL.
NTSTATUS client_attached(Endpoint& endpoint) {
    return client_connected(endpoint) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

bool client_connected(Endpoint& endpoint) {
    // Tests the fields themselves and not the connected flag, so the answer turns false as soon as
    // one is cleared, even before update_connected_state has run.
    const ClientChannel& channel = *endpoint.channel;
    return load(channel.opener) != nullptr && load(channel.common_client_view) != nullptr &&
           load(channel.data_client_view) != nullptr && load(channel.data_buffer_bytes) != 0 &&
           load(channel.client_event) != nullptr;
}

bool signal_client_event(ClientChannel& channel) {
    // Holding the lock keeps the event referenced between the load and the set, because
    // release_client_views drops it under the same lock.
    LockGuard guard(channel.endpoint->channel_lock);
    kplat::Event* event = load(channel.client_event);
    if (event == nullptr) {
        return false;
    }
    kplat::event_set(event, IO_NO_INCREMENT);
    return true;
}

namespace {

// A frame takes at least one byte, so a bound on the buffer's bytes also bounds every frame
// position in it.
static_assert(channel::kDataBufferBytes < (1u << core::signal_count::kFrameBits),
              "a buffer position must fit the signal count's frame field");

// Lock-free: the client's write path waits for nothing here. Nothing the client wrote decides how
// far the count moves: the buffer size is the running stream's own, and a signal while no stream
// runs counts nothing (the next one in RUN takes up the position, keeping the period phase).
void count_signalled_frames(Endpoint& endpoint) {
    // The position is passed as a callable, so the shared page is read when count_signal asks for
    // it and not before.
    core::signal_count::count_signal(endpoint.signal_count, endpoint.counting_buffer_frames,
                                     [&] { return endpoint.common().client_write_frame(); });
}

}  // namespace

void handle_client_signal(Endpoint& endpoint, ULONG value) {
    endpoint.common().set_reply_status(value);
    // A data signal is no reply: it wakes the worker through wake_event and leaves reply_event
    // alone, so a request in progress goes on waiting.
    if (value == channel::SIGNAL_DATA_WRITTEN) {
        count_signalled_frames(endpoint);
        kplat::event_set(endpoint.wake_event, IO_NO_INCREMENT);
        return;
    }
    // Stored before the event is set, so the thread woken in request_client reads this reply and
    // not the default.
    store(endpoint.reply_value, static_cast<LONG>(value));
    kplat::event_set(endpoint.reply_event, IO_NO_INCREMENT);
}

// Sends one request to the client and waits up to a second for its answer, so the caller must be
// at an IRQL where blocking is allowed. The caller fills in the request's details beforehand; only
// flags and reply state are handled here.
NTSTATUS request_client(Endpoint& endpoint) {
    core::CommonDataView common = endpoint.common();
    common.set_request_flags(channel::kRequestReplyOutstanding | channel::kRequestPending);
    const LONGLONG poll = 0;
    // A zero timeout returns at once. Without this, a late answer to an earlier request that timed
    // out would end the wait below immediately.
    kplat::event_wait(endpoint.reply_event, &poll);  // a stale reply is consumed here
    common.set_reply_status(static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    store(endpoint.reply_value, static_cast<LONG>(STATUS_UNSUCCESSFUL));

    NTSTATUS result = STATUS_DEVICE_NOT_READY;
    // Without a registered event there is nobody to ask, and the function returns
    // STATUS_DEVICE_NOT_READY without waiting.
    if (signal_client_event(*endpoint.channel)) {
        const LONGLONG timeout = kReplyTimeout100ns;
        const NTSTATUS wait = kplat::event_wait(endpoint.reply_event, &timeout);
        if (wait == STATUS_SUCCESS) {
            // Cleared only when an answer came; after a timeout the flag stays set until a later
            // request is answered, while kRequestPending is cleared in every case.
            common.clear_request_flags(channel::kRequestReplyOutstanding);
            // The reply the driver kept, not what the client may have written since; warnings,
            // informational values and STATUS_PENDING are no failures and are not passed on.
            const NTSTATUS reply = load(endpoint.reply_value);
            // For example, a reply of 0xC000000D is returned as it is, while 0x103 becomes
            // STATUS_SUCCESS.
            result = is_error(reply) ? reply : STATUS_SUCCESS;
        } else if (wait == STATUS_TIMEOUT) {
            result = STATUS_DEVICE_NOT_READY;
        } else {
            result = STATUS_UNSUCCESSFUL;
        }
    }
    common.clear_request_flags(channel::kRequestPending);
    return result;
}

}  // namespace lumaduct::driver
