/*
 * Keeps one connection to the virtual microphone driver and rebuilds it when asked. To rebuild,
 * connect sends the old connection to a watcher thread over a one-slot channel and collects the
 * new one, or an error, from a second such channel on a later call, so the caller has to keep
 * calling it. The waiting, status and sample methods use whatever connection is held at that
 * moment and cope with having none. The session's flags have no lock, so its methods belong on a
 * single thread.
 */
#include "virtual_mic/windows/session.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"
#include "lumaduct/channel_contract.h"

namespace ostrelle::virtual_mic {

namespace channel = lumaduct::channel;
namespace cd = lumaduct::channel::common_data;
using audio::DriverConnection;

std::string VirtualMicError::message() const {
    switch (kind) {
        case Kind::NotInstalled:
            return "virtual microphone is not installed";
        case Kind::Unsupported:
            return "virtual microphone is unsupported on this platform";
        case Kind::Busy:
            return "virtual microphone is already in use by another process";
        case Kind::Transport:
            return fmt::format("virtual microphone transport failed: {}", text);
    }
    return {};
}

std::string VirtualMicError::debug() const {
    switch (kind) {
        case Kind::NotInstalled:
            return "NotInstalled";
        case Kind::Unsupported:
            return "Unsupported";
        case Kind::Busy:
            return "Busy";
        case Kind::Transport:
            return fmt::format("Transport({})", base::quote_text(text));
    }
    return {};
}

// A missing driver and a busy one keep their identity. Every other driver error becomes Transport
// and survives only as text, and Unsupported is never produced here.
VirtualMicError map_virtual_mic_error(const audio::DriverClientError& error) {
    using Kind = audio::DriverClientError::Kind;
    if (error.kind == Kind::NotInstalled) return VirtualMicError::not_installed();
    if (error.kind == Kind::Busy) return VirtualMicError::busy();
    return VirtualMicError::transport(error.message());
}

// Offers one result for each request, a connection or an error, and leaves any retry to the
// session. An empty request is valid: there is just nothing to close first.
void virtual_mic_reconnect_watcher(platform::DeviceIo& io, base::Receiver<ReopenRequest> requests,
                                   base::Sender<ReopenResult> results) {
    for (;;) {
        auto request = requests.recv();
        if (!request) return;  // the session is gone
        request->reset();      // closes the connection it carried
        auto opened = audio::open_render_pipe(io);
        ReopenResult result = opened ? ReopenResult(std::move(*opened)) : ReopenResult(map_virtual_mic_error(opened.error()));
        if (!opened) {
            LOG_WARN(kLogTarget, "Windows virtual microphone reconnect failed",
                     logging::field("error", std::get<VirtualMicError>(result).message()));
        }
        // try_send does not wait. If the slot is still full, the result is dropped and the loop
        // goes on; a missing receiver ends the thread.
        auto offered = results.try_send(std::move(result));
        if (!offered && offered.error().is_disconnected()) return;
    }
}

namespace {

class DriverVirtualMicSession final : public VirtualMicSession {
public:
    // The watcher starts at once but sleeps in recv until the first request. It uses platform's
    // device_io by reference, so platform must outlive the session.
    explicit DriverVirtualMicSession(platform::Platform& platform) : platform_(platform) {
        auto [request_sender, request_receiver] = base::bounded<ReopenRequest>(1);
        auto [result_sender, result_receiver] = base::bounded<ReopenResult>(1);
        requests_ = std::move(request_sender);
        results_ = std::move(result_receiver);
        auto started = platform.threads.spawn("", [&io = platform.device_io, receiver = std::make_shared<base::Receiver<ReopenRequest>>(
                                                               std::move(request_receiver)),
                                  sender = std::move(result_sender)]() mutable {
            virtual_mic_reconnect_watcher(io, std::move(*receiver), std::move(sender));
        });
        if (started) {
            watcher_ = std::move(*started);
        } else {
            // Without a watcher every connection is opened on the engine's thread.
            LOG_WARN(kLogTarget, "Failed to start the virtual microphone reconnect watcher",
                     logging::field("error", started.error().text()));
            watcher_alive_ = false;
        }
    }

    ~DriverVirtualMicSession() override {
        // Dropping the sender is what ends the watcher's recv; joining first would wait forever. A
        // reopen already under way is waited for.
        requests_ = {};
        if (watcher_.joinable()) (void)watcher_.join();
        connection_.reset();
        results_ = {};
    }

    MicResult<bool> capture_running() override {
        if (!connection_) {
            capture_was_running_ = false;
            return false;
        }
        // Only 0 and 3 decide, and other states keep the last answer: 3, 2, 0 gives true, true,
        // false, while a 2 right after connecting gives false.
        const std::uint32_t state = connection_->load_u32(cd::kKsState);
        if (state == 0) capture_was_running_ = false;
        if (state == 3) capture_was_running_ = true;
        return capture_was_running_;
    }

    std::uint32_t wait_for_driver(std::span<platform::Waitable* const, 3> handles, std::uint32_t timeout_ms) override {
        const auto timeout = std::chrono::milliseconds(timeout_ms);
        // Here the caller's handles stand at 0 to 2, so one is added to get the promised 1 to 3:
        // handles[1] comes back as 2.
        if (!connection_) {
            const platform::WaitOutcome outcome = platform_.sync.wait_any(handles, timeout);
            if (outcome.kind != platform::WaitOutcome::Kind::Signalled || outcome.index > 2) return kWaitNothing;
            return static_cast<std::uint32_t>(outcome.index) + 1;
        }
        // The driver's event goes first, which moves the caller's handles to 1 to 3, so their
        // index is returned unchanged. Index 0 still needs the request flag, because the event
        // alone does not prove a request.
        const std::array<platform::Waitable*, 4> all{&connection_->event(), handles[0], handles[1], handles[2]};
        const platform::WaitOutcome outcome = platform_.sync.wait_any(all, timeout);
        if (outcome.kind != platform::WaitOutcome::Kind::Signalled || outcome.index > 3) return kWaitNothing;
        if (outcome.index > 0) return static_cast<std::uint32_t>(outcome.index);
        return (connection_->load_u32(cd::kRequestFlags) & channel::kRequestPending) != 0 ? kDriverRequest : kWaitNothing;
    }

    MicResult<void> acknowledge_driver_request() override {
        if (!connection_) return {};
        const std::array<std::uint8_t, 8> reply{1, 0, 0, 0, 0, 0, 0, 0};
        auto sent = audio::driver_ioctl(connection_->io(), connection_->device(), channel::IOCTL_SIGNAL, reply, {});
        if (!sent) return tl::unexpected(map_virtual_mic_error(sent.error()));
        return {};
    }

    MicResult<void> reset_write_position() override {
        if (!connection_) return {};
        connection_->store_u32(cd::kClientWriteFrame, 0);
        connection_->store_u32(cd::kClientWriteByte, 0);
        return {};
    }

    DriverStats read_common_data() override {
        DriverStats s;
        if (!connection_) return s;
        // Each field is a separate load, so the values can come from slightly different moments
        // while the driver runs.
        const DriverConnection& c = *connection_;
        s.total_frames = c.load_u64(cd::kTotalFrames);
        s.reserved_counter = c.load_u32(cd::kReservedCounter);
        s.stream_packet_errors = c.load_u32(cd::kStreamPacketErrors);
        s.request_flags = c.load_u32(cd::kRequestFlags);
        s.data_buffer_bytes = c.load_u32(cd::kDataBufferBytes);
        s.client_buffer_frames = c.load_u32(cd::kClientBufferFrames);
        s.reserved_word = c.load_u32(88);
        s.endpoint_packet_errors = c.load_u32(cd::kEndpointPacketErrors);
        s.stream_flags = c.load_u32(cd::kStreamFlags);
        s.ks_state = c.load_u32(cd::kKsState);
        s.buffer_frames = c.load_u32(cd::kBufferFrames);
        s.client_free_frames = c.load_u32(cd::kClientFreeFrames);
        s.stream_position = c.load_u32(cd::kStreamPosition);
        s.client_write_frame = c.load_u32(cd::kClientWriteFrame);
        s.client_write_byte = c.load_u32(cd::kClientWriteByte);
        s.reply_status = c.load_u32(cd::kReplyStatus);
        s.stream_present = c.load_u8(cd::kStreamPresent) != 0;
        s.connected = c.load_u8(cd::kConnected) != 0;
        return s;
    }

    MicResult<audio::DriverWriteStats> write_samples(std::span<const std::int16_t> samples) override {
        if (!connection_) return tl::unexpected(VirtualMicError::not_installed());
        // A view of the caller's buffer, not a copy, with its length in bytes: 480 samples make
        // 960.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                  samples.size() * sizeof(std::int16_t));
        auto written = audio::write_driver_frames(*connection_, bytes);
        if (!written) return tl::unexpected(map_virtual_mic_error(written.error()));
        return *written;
    }

    void request_reset() override { reset_requested_ = true; }

    // Works in a fixed order: collect a finished reopen, check the held connection, hand a rebuild
    // to the watcher, or open on this thread. A reset usually gives Reconnecting, perhaps several
    // times, then Connected or ReconnectFailed. ReconnectFailed is a value, not an error, and the
    // next call sends the watcher a new, empty request.
    MicResult<ConnectOutcome> connect() override {
        if (reconnect_pending_) {
            auto result = results_.try_recv();
            if (result) {
                reconnect_pending_ = false;
                if (auto* error = std::get_if<VirtualMicError>(&*result)) {
                    return ConnectOutcome{ConnectOutcome::Kind::ReconnectFailed, *error};
                }
                connection_ = std::move(std::get<DriverConnection>(*result));
                capture_was_running_ = false;
                return ConnectOutcome{ConnectOutcome::Kind::Connected, std::nullopt};
            }
            // The watcher ended without answering. Clearing the flag lets the send below fail too,
            // which leads to an open on this thread. An empty slot leaves the flag set.
            if (result.error() == base::RecvError::Disconnected) reconnect_pending_ = false;
        }
        if (connection_ && !reset_requested_) {
            // An open channel outlives the driver's removal: only the interface's presence tells.
            if (audio::virtual_mic_driver_installed(platform_.device_io)) {
                return ConnectOutcome{ConnectOutcome::Kind::AlreadyConnected, std::nullopt};
            }
            LOG_WARN(kLogTarget, "Windows virtual microphone driver removed; closing the channel");
            connection_.reset();
            capture_was_running_ = false;
            return tl::unexpected(VirtualMicError::not_installed());
        }
        // Once a reset has gone through the watcher, watcher_in_use_ sends later opens there too,
        // including those after a driver removal.
        if ((reset_requested_ || watcher_in_use_) && watcher_alive_) {
            if (reconnect_pending_) return ConnectOutcome{ConnectOutcome::Kind::Reconnecting, std::nullopt};
            ReopenRequest carried = std::move(connection_);
            // Moving out of an optional leaves it engaged with a moved-from value, so it must be
            // emptied for the connection_ tests to hold.
            connection_.reset();
            auto offered = requests_.try_send(std::move(carried));
            if (offered) {
                reconnect_pending_ = true;
                watcher_in_use_ = true;
                reset_requested_ = false;
                return ConnectOutcome{ConnectOutcome::Kind::Reconnecting, std::nullopt};
            }
            // A refused send hands the connection back. With a full slot, reset_requested_ is
            // untouched, so the next call tries again.
            connection_ = std::move(offered.error().value);
            if (!offered.error().is_disconnected()) {
                return ConnectOutcome{ConnectOutcome::Kind::Reconnecting, std::nullopt};
            }
            // The watcher has ended: from now on the session reopens on this thread.
            watcher_alive_ = false;
        }
        reset_requested_ = false;
        connection_.reset();
        auto opened = audio::open_render_pipe(platform_.device_io);
        if (!opened) return tl::unexpected(map_virtual_mic_error(opened.error()));
        connection_ = std::move(*opened);
        capture_was_running_ = false;
        LOG_INFO(kLogTarget, "Windows virtual microphone connected");
        return ConnectOutcome{ConnectOutcome::Kind::Connected, std::nullopt};
    }

private:
    platform::Platform& platform_;
    // Empty when there is no connection and while the watcher has it.
    std::optional<DriverConnection> connection_;
    base::Sender<ReopenRequest> requests_;
    base::Receiver<ReopenResult> results_;
    platform::JoinHandle watcher_;
    // Goes false for good when the watcher cannot start or is found to have ended.
    bool watcher_alive_ = true;
    // Limits the traffic to one request and one result at a time, which is why one slot each way
    // is enough.
    bool reconnect_pending_ = false;
    bool watcher_in_use_ = false;
    bool reset_requested_ = false;
    bool capture_was_running_ = false;
};

}  // namespace

DriverSessionFactory::DriverSessionFactory(platform::Platform& platform) : platform_(platform) {}

// Each session gets its own watcher thread. The device is opened by the first connect, not here.
std::unique_ptr<VirtualMicSession> DriverSessionFactory::create_virtual_mic_session() {
    return std::make_unique<DriverVirtualMicSession>(platform_);
}

}  // namespace ostrelle::virtual_mic
