// Turning the user's choice of microphone into an input device, refusing the program's own
// virtual microphone; and the "input-resolver" thread that does it off the supervisor's thread,
// with a one-entry cache of the last named device it found.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "config/app_config.h"
#include "platform/platform.h"

namespace ostrelle::audio {

inline constexpr std::string_view kPhysicalInputLogTarget = "ostrelle::audio::physical_input";

struct ResolvedInput {
    platform::AudioEndpointRef device;
    std::string name;  // "unknown" when unreadable
    bool cache_hit = false;
};

base::Result<platform::AudioEndpointRef> resolve_physical_input(platform::AudioDevices& devices, std::string_view id);
std::optional<platform::AudioEndpointRef> find_usable_input_device(platform::AudioDevices& devices,
                                                                   std::string_view name);
std::optional<platform::AudioEndpointRef> find_input_device_by_name(platform::AudioDevices& devices,
                                                                    std::string_view name);
// The device's name, or "unknown".
std::string device_name_or_unknown(platform::AudioEndpoint& device);
// None, Default, Specific("...").
std::string selection_debug(const config::DeviceSelection& selection);

struct ResolverRequest {
    struct Resolve {
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        config::DeviceSelection selection;
    };
    struct Prefetch {
        std::uint64_t revision = 0;
        config::DeviceSelection selection;
    };
    struct CheckDefault {
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        std::string device_name;
    };
    struct Invalidate {
        config::DeviceSelection selection;
    };
    struct Shutdown {};
    std::variant<Resolve, Prefetch, CheckDefault, Invalidate, Shutdown> value;
};

struct ResolverReply {
    struct Resolved {
        std::variant<ResolvedInput, std::string> outcome;  // the device, or the error's text
        config::DeviceSelection selection;
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
    };
    struct DefaultChecked {
        std::uint64_t generation = 0;
        std::uint64_t revision = 0;
        bool changed = false;
    };
    std::variant<Resolved, DefaultChecked> value;
};

// The resolver's state and one step per request; the thread body loops over it.
class InputResolver {
public:
    InputResolver(platform::Platform& platform, base::Sender<ResolverReply> replies);
    // False when the thread is to end (Shutdown, or the supervisor gone).
    bool serve(ResolverRequest request);

    // For tests: the cached device's name and revision.
    std::optional<std::pair<std::string, std::uint64_t>> cached() const;

private:
    struct Cache {
        std::string name;
        config::DeviceSelection selection;
        platform::AudioEndpointRef device;
        std::uint64_t revision = 0;
    };

    platform::Platform& platform_;
    base::Sender<ResolverReply> replies_;
    std::optional<Cache> cache_;
};

void input_resolver_thread(platform::Platform& platform, base::Receiver<ResolverRequest> requests,
                           base::Sender<ResolverReply> replies);

}  // namespace ostrelle::audio
