// A driver channel in memory: a CommonData block and a data buffer the test sets up, requests
// recorded with their bytes, and failures per step. Events come from a real Sync so that waits on
// them behave as the platform's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "lumaduct/channel_contract.h"
#include "platform/device_io.h"

namespace ostrelle::testing {

// Each step checks its own error field, but open_exclusive and control record the call first, so
// refused calls are counted as well. Handles refer back to this object, and the channel gives out
// addresses inside it, so it must stay in place and outlive every handle and everything that uses
// those addresses.
class FakeDeviceIo final : public platform::DeviceIo {
public:
    struct Request {
        std::uint32_t code;
        std::vector<std::uint8_t> input;
    };

    // The member initialisers of block_ and common_ have run before this body, so the setters can
    // already write through common_. The address of data is published once here; a test that makes
    // the vector reallocate has to call set_address again.
    explicit FakeDeviceIo(platform::Sync& sync) : data(lumaduct::channel::kDataBufferBytes, 0), sync_(sync) {
        set_u32(lumaduct::channel::common_data::kDataBufferBytes, lumaduct::channel::kDataBufferBytes);
        set_address(reinterpret_cast<std::uintptr_t>(data.data()));
    }

    // Set up by the test.
    std::optional<platform::InterfaceLookupError> lookup_error;
    std::optional<std::uint32_t> open_error;
    std::optional<std::uint32_t> event_error;
    std::map<std::uint32_t, std::uint32_t> control_errors;  // code -> system error, every call
    // The marker is 1 rather than 0 so that a test can also hand out a null address.
    std::uint64_t common_address_override = 1;              // 1: the real block
    std::vector<std::uint8_t> data;

    // What the program did.
    std::vector<Request> requests;
    // Counts attempts, including those refused through open_error, while open_handles rises only
    // on success and falls when the handle is destroyed.
    int opens = 0;
    int open_handles = 0;
    std::optional<platform::DeviceEvent> last_event;

    std::uint8_t* common() { return common_; }
    // Reads and writes of the block go through atomic_ref, so a test can poll or change a word
    // while another thread uses it the same way. The offset must be a multiple of four; the
    // block's alignment then meets what atomic_ref requires.
    std::uint32_t u32(std::uint32_t offset) const {
        return std::atomic_ref<const std::uint32_t>(*reinterpret_cast<const std::uint32_t*>(common_ + offset)).load();
    }
    void set_u32(std::uint32_t offset, std::uint32_t value) {
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(common_ + offset)).store(value);
    }
    // Stores the low half first and the high half four bytes on: 0x123456789 becomes 0x23456789
    // and then 0x1. These are two separate stores, so change the address only while nobody is
    // reading it.
    void set_address(std::uint64_t address) {
        set_u32(lumaduct::channel::common_data::kClientDataAddress, static_cast<std::uint32_t>(address));
        set_u32(lumaduct::channel::common_data::kClientDataAddress + 4, static_cast<std::uint32_t>(address >> 32));
    }
    std::size_t count(std::uint32_t code) const {
        std::size_t n = 0;
        for (const Request& r : requests) n += r.code == code ? 1 : 0;
        return n;
    }

    tl::expected<std::u16string, platform::InterfaceLookupError> find_interface(
        const platform::InterfaceClass& interface_class) override {
        // This comes before lookup_error, so asking for another class gives NoInterface whatever
        // failure the test has set. Only data1 is compared.
        if (interface_class.data1 != lumaduct::channel::kInterfaceGuidData1) {
            return tl::unexpected(platform::InterfaceLookupError{platform::InterfaceLookupError::Step::NoInterface, {}});
        }
        if (lookup_error) return tl::unexpected(*lookup_error);
        return std::u16string(u"\\\\?\\root#media#0000#{353e0825-c25e-4b27-9e46-58fabc109afe}");
    }

    platform::SystemResult<std::unique_ptr<platform::DeviceHandle>> open_exclusive(const std::u16string& path) override {
        last_path = path;
        ++opens;
        if (open_error) return platform::system_failure(*open_error, "refused");
        ++open_handles;
        return std::unique_ptr<platform::DeviceHandle>(std::make_unique<Handle>(*this));
    }

    platform::SystemResult<std::uint32_t> control(platform::DeviceHandle&, std::uint32_t code,
                                                  std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output) override {
        // Recorded ahead of the error lookup, so count() includes requests that fail.
        requests.push_back({code, std::vector<std::uint8_t>(input.begin(), input.end())});
        if (auto it = control_errors.find(code); it != control_errors.end()) {
            return platform::system_failure(it->second, "The request is not supported.");
        }
        // The address is returned as eight bytes in native order. Any other code, or an output
        // shorter than eight bytes, succeeds with zero bytes written.
        if (code == lumaduct::channel::IOCTL_GET_COMMON_DATA && output.size() >= 8) {
            const std::uint64_t address =
                common_address_override == 1 ? reinterpret_cast<std::uintptr_t>(common_) : common_address_override;
            std::memcpy(output.data(), &address, 8);
            return 8u;
        }
        return 0u;
    }

    platform::SystemResult<platform::DeviceEvent> create_event() override {
        if (event_error) return platform::system_failure(*event_error, "no resources");
        auto event = sync_.create_event(false, false);
        if (!event) return platform::system_failure(8, "no resources");
        // The number is raised before use, so the first event carries 0x101 and each later one a
        // different value. The copy in last_event lets the test reach the event the program is
        // waiting on.
        last_event = platform::DeviceEvent{*event, ++next_handle_};
        return *last_event;
    }

    std::u16string last_path;

private:
    struct Handle final : platform::DeviceHandle {
        explicit Handle(FakeDeviceIo& io) : io_(io) {}
        ~Handle() override { --io_.open_handles; }
        FakeDeviceIo& io_;
    };

    platform::Sync& sync_;
    alignas(64) std::uint8_t block_[lumaduct::channel::common_data::kSize + 4]{};
    std::uint8_t* common_ = block_;
    std::uint64_t next_handle_ = 0x100;
};

}  // namespace ostrelle::testing
