// The client channel: one user-mode process per endpoint shares CommonData and the data buffer
// with the driver, sets the endpoint's format and buffer size, and answers the driver's requests.
#pragma once

#include "core/common_data.h"
#include "driver/kplat.h"

namespace lumaduct::driver {

struct Endpoint;

// The channel's device interface class, as the contract writes it.
inline constexpr core::Guid kInterfaceGuid = {
    channel::kInterfaceGuid.data1,
    channel::kInterfaceGuid.data2,
    channel::kInterfaceGuid.data3,
    {channel::kInterfaceGuid.data4[0], channel::kInterfaceGuid.data4[1], channel::kInterfaceGuid.data4[2],
     channel::kInterfaceGuid.data4[3], channel::kInterfaceGuid.data4[4], channel::kInterfaceGuid.data4[5],
     channel::kInterfaceGuid.data4[6], channel::kInterfaceGuid.data4[7]}};

// Routing marker of the channel and property handlers: "not my request". Never a completion
// status.
constexpr NTSTATUS kNotHandled = STATUS_MORE_PROCESSING_REQUIRED;

// Completes a request the driver answers itself: with the sound priority boost, none for a
// cancelled request. Returns the status.
NTSTATUS complete_request(PIRP irp, NTSTATUS status, ULONG_PTR information);

struct ClientChannel {
    UCHAR index = 0;
    Endpoint* endpoint = nullptr;
    PFILE_OBJECT opener = nullptr;
    kplat::Process* owner = nullptr;  // the opener's process: the only one its IOCTLs may come from
    kplat::Event* client_event = nullptr;
    kplat::Pages* common_pages = nullptr;
    void* common_kernel_view = nullptr;
    void* common_client_view = nullptr;
    ULONGLONG data_buffer_bytes = 0;
    kplat::Pages* data_pages = nullptr;
    void* data_kernel_view = nullptr;
    void* data_client_view = nullptr;
    bool connected = false;

    core::CommonDataView common() const { return core::CommonDataView(common_kernel_view); }
    // Both buffers exist and are mapped for the kernel.
    bool ready() const;
};

// With the endpoint's channel lock held. Allocation keeps what an earlier attempt allocated and
// adds what is missing.
NTSTATUS allocate_channel_buffers(ClientChannel& channel);
void free_channel_buffers(ClientChannel& channel);
// Each returns kNotHandled when the request is not the channel's; otherwise it has completed it.
NTSTATUS client_channel_create(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_cleanup(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_close(ClientChannel& channel, PIRP irp);
NTSTATUS client_channel_ioctl(ClientChannel& channel, PIRP irp);
void update_connected_state(ClientChannel& channel);

NTSTATUS request_client(Endpoint& endpoint);
NTSTATUS client_attached(Endpoint& endpoint);
bool client_connected(Endpoint& endpoint);
bool signal_client_event(ClientChannel& channel);
void handle_client_signal(Endpoint& endpoint, ULONG value);

}  // namespace lumaduct::driver
