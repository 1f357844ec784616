// A client's thread that answers every request of the driver, as the program's engine does.
#pragma once

#include <atomic>
#include <thread>

#include "driver_fixture.h"

namespace lumaduct::testing {

// Runs a thread that waits on the client's event and answers with IOCTL_SIGNAL whenever it wakes
// to find the request-pending flag set in the common data. This lets a test block in a driver call
// that asks the client something. The client is copied at construction, so its process, device and
// event must be filled in before then, and they and the host must outlive the object.
class Responder {
public:
    Responder(sim::SimDriverHost& host, const Client& client, std::uint32_t reply = 0)
        : host_(host), client_(client), reply_(reply) {
        stop_ = host.kernel().create_event(kplat::EventKind::Notification, false);
        event_ = host.io().event_of(*client.process, client.event);
        // Started last, because run() reads both events as soon as it begins.
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        host_.kernel().set_event(stop_);
        thread_.join();
        event_->dereference();
        stop_->dereference();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    int answered() const { return answered_.load(); }

private:
    void run() {
        kplat::Event* events[] = {stop_, event_};
        // Index 1 is the client's event; the stop event at index 0 ends the loop.
        while (host_.kernel().wait_any(events, 2, nullptr) == 1) {
            if ((client_.u32(channel::common_data::kRequestFlags) & channel::kRequestPending) != 0) {
                const std::uint32_t input[2] = {1, reply_};
                ++answered_;  // counted before the driver can go on
                host_.io().device_io_control(*client_.process, client_.device, channel::IOCTL_SIGNAL, input,
                                             sizeof input, nullptr, 0, nullptr);
            }
        }
    }

    sim::SimDriverHost& host_;
    Client client_;
    std::uint32_t reply_;
    kplat::Event* stop_ = nullptr;
    kplat::Event* event_ = nullptr;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace lumaduct::testing
