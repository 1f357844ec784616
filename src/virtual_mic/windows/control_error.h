// What the virtual microphone endpoint's control answers: the error of every control operation
// and the one operation that mute control needs of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace ostrelle::virtual_mic {

class VirtualMicControlError {
public:
    enum class Kind : std::uint8_t { Failed = 0, EndpointUnavailable = 1, Unsupported = 2 };

    static VirtualMicControlError failed(std::string text) { return {Kind::Failed, std::move(text), false}; }
    static VirtualMicControlError endpoint_unavailable() {
        return {Kind::EndpointUnavailable, "virtual microphone endpoint is unavailable", false};
    }
    static VirtualMicControlError unsupported() {
        return {Kind::Unsupported, "virtual microphone output control is unsupported on this platform", false};
    }
    // The runtime did not answer in time; it may still carry the request out later.
    static VirtualMicControlError no_response() { return {Kind::Failed, "system endpoint runtime did not respond", true}; }
    static VirtualMicControlError runtime_unavailable() {
        return failed("system endpoint runtime is unavailable");
    }

    Kind kind() const { return kind_; }
    const std::string& display_text() const { return text_; }
    bool no_response_in_time() const { return late_; }

    friend bool operator==(const VirtualMicControlError&, const VirtualMicControlError&) = default;

private:
    VirtualMicControlError(Kind kind, std::string text, bool late) : kind_(kind), text_(std::move(text)), late_(late) {}
    Kind kind_;
    std::string text_;
    bool late_;
};

using VirtualMicControlStatus = tl::expected<void, VirtualMicControlError>;

using EndpointMuteResult = tl::expected<bool, VirtualMicControlError>;

// Setting and reading the endpoint's mute; the system mute runtime's control implements it.
class EndpointMute {
public:
    virtual ~EndpointMute() = default;
    virtual VirtualMicControlStatus set_endpoint_mute(bool muted) = 0;
    virtual EndpointMuteResult read_endpoint_mute() = 0;
};

}  // namespace ostrelle::virtual_mic
