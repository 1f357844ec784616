/*
 * Turns a device selection into a capture endpoint and answers requests for that one at a time.
 * input_resolver_thread pulls a request from the channel and hands it to serve, which picks its
 * branch by the type held in the variant. Resolve and Prefetch share resolve_physical_input and
 * the one cache entry, so a Prefetch served first lets a matching Resolve skip the device lookup.
 * Replies carry back the generation and revision of their request.
 */
#include "audio/input_resolver.h"

#include <chrono>

#include <fmt/format.h>

#include "config/app_config.h"
#include "devices/input_devices.h"
#include "logging/log.h"
#include "platform/platform.h"

namespace ostrelle::audio {

using platform::AudioEndpointRef;

std::string device_name_or_unknown(platform::AudioEndpoint& device) {
    auto name = devices::endpoint_name(device);
    return name ? std::move(*name) : std::string("unknown");
}

std::string selection_debug(const config::DeviceSelection& selection) { return config::to_log_text(selection); }

// Matches the whole name exactly and takes the first hit when two devices share a name. A failed
// listing gives the same empty result as no match.
std::optional<AudioEndpointRef> find_input_device_by_name(platform::AudioDevices& audio, std::string_view name) {
    auto listed = devices::list_input_devices(audio);
    if (!listed) return std::nullopt;
    for (devices::InputDevice& d : *listed) {
        if (d.name == name) return std::move(d.endpoint);
    }
    return std::nullopt;
}

std::optional<AudioEndpointRef> find_usable_input_device(platform::AudioDevices& audio, std::string_view name) {
    if (name.empty() || name == devices::kDefaultId || name == devices::kNoInputId) return std::nullopt;
    if (devices::is_own_virtual_microphone(name)) return std::nullopt;
    auto found = find_input_device_by_name(audio, name);
    if (!found) return std::nullopt;
    // The name is read again from the endpoint itself. A device whose name can't be read is
    // refused, because it can't be shown to differ from the virtual microphone.
    auto own = devices::endpoint_name(**found);
    if (!own || devices::is_own_virtual_microphone(*own)) return std::nullopt;
    return found;
}

base::Result<AudioEndpointRef> resolve_physical_input(platform::AudioDevices& audio, std::string_view id) {
    if (id == devices::kNoInputId || id.empty()) return base::fail("No input device selected");
    if (id == devices::kDefaultId) {
        if (auto com = audio.ensure_com_initialized(); !com) return base::fail("No default input device found");
        auto device = audio.default_endpoint(platform::AudioFlow::Capture, platform::AudioRole::Console);
        if (!device || !*device) return base::fail("No default input device found");
        auto name = devices::endpoint_name(**device);
        // An unreadable name is an error here instead of "unknown": without it the check below for
        // the virtual microphone could not be made.
        if (!name) return base::fail(base::Error("failed to identify the default input device", name.error()));
        if (devices::is_own_virtual_microphone(*name)) {
            return base::fail("System default input is Ostrelle; select a physical microphone");
        }
        return std::move(*device);
    }
    // Tested ahead of find_usable_input_device, which would refuse the same name with an empty
    // result and so end in the vaguer "not found" text.
    if (devices::is_own_virtual_microphone(id)) return base::fail("Ostrelle cannot use its own virtual microphone as input");
    auto found = find_usable_input_device(audio, id);
    if (!found) return base::fail(fmt::format("Input device '{}' not found", id));
    return std::move(*found);
}

InputResolver::InputResolver(platform::Platform& platform, base::Sender<ResolverReply> replies)
    : platform_(platform), replies_(std::move(replies)) {}

std::optional<std::pair<std::string, std::uint64_t>> InputResolver::cached() const {
    if (!cache_) return std::nullopt;
    return std::pair{cache_->name, cache_->revision};
}

bool InputResolver::serve(ResolverRequest request) {
    using Kind = config::DeviceSelection::Kind;
    base::Clock& clock = platform_.clock;
    auto elapsed_ms = [&](base::TimePoint since) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count());
    };
    return std::visit(
        [&](auto& r) -> bool {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ResolverRequest::Resolve>) {
                const base::TimePoint began = clock.now();
                ResolverReply::Resolved reply{std::string(), r.selection, r.generation, r.revision};
                bool cache_hit = false;
                // A hit needs a named device, the same selection and the same revision: an entry
                // stored at revision 4 is passed over by a request at revision 5, which resolves
                // again and replaces it on success. The default is left out because the system can
                // switch it without the selection changing.
                if (cache_ && r.selection.kind == Kind::Specific && cache_->selection == r.selection &&
                    cache_->revision == r.revision) {
                    reply.outcome = ResolvedInput{cache_->device, cache_->name, true};
                    cache_hit = true;
                } else {
                    auto device = resolve_physical_input(platform_.audio_devices,
                                                         devices::device_selection_id(r.selection));
                    if (device) {
                        std::string name = device_name_or_unknown(**device);
                        // The cache takes its copies before the next line moves the device and
                        // name away, so the two lines can't be swapped. Resolving the default, or
                        // failing, leaves an earlier entry in place.
                        if (r.selection.kind == Kind::Specific) cache_ = Cache{name, r.selection, *device, r.revision};
                        reply.outcome = ResolvedInput{std::move(*device), std::move(name), false};
                    } else {
                        reply.outcome = device.error().message();
                    }
                }
                LOG_INFO(kPhysicalInputLogTarget, "Physical input resolved", logging::field("generation", r.generation),
                         logging::field("selection", selection_debug(r.selection)),
                         logging::field("cache_hit", cache_hit), logging::field("resolve_ms", elapsed_ms(began)));
                // A reply that can't be delivered returns false, which ends the thread's loop.
                return replies_.send(ResolverReply{std::move(reply)}).has_value();
            } else if constexpr (std::is_same_v<T, ResolverRequest::Prefetch>) {
                const base::TimePoint began = clock.now();
                if (r.selection.kind != Kind::Specific) return true;
                if (cache_ && cache_->selection == r.selection && cache_->revision == r.revision) return true;
                auto device = resolve_physical_input(platform_.audio_devices, r.selection.id);
                // A failed prefetch sends no reply and doesn't end the thread; a later Resolve for
                // the selection repeats the lookup and reports the error.
                if (!device) {
                    LOG_DEBUG(kPhysicalInputLogTarget, "Input-device prefetch failed",
                              logging::field("error", device.error().message()),
                              logging::field("selection", selection_debug(r.selection)));
                    return true;
                }
                // Braces evaluate their items left to right, so the name is read before the
                // endpoint is moved out.
                cache_ = Cache{device_name_or_unknown(**device), r.selection, std::move(*device), r.revision};
                LOG_INFO(kPhysicalInputLogTarget, "Physical input prefetched",
                         logging::field("selection", selection_debug(r.selection)),
                         logging::field("resolve_ms", elapsed_ms(began)));
                return true;
            } else if constexpr (std::is_same_v<T, ResolverRequest::CheckDefault>) {
                const auto current = devices::default_input_device_name(platform_.audio_devices);
                // True when the default has a readable name, differs from the one sent and is not
                // the virtual microphone. With "Mic A" sent, a default of "Mic B" gives true; an
                // unreadable name gives false.
                const bool changed =
                    current && *current != r.device_name && !devices::is_own_virtual_microphone(*current);
                return replies_.send(ResolverReply{ResolverReply::DefaultChecked{r.generation, r.revision, changed}})
                    .has_value();
            } else if constexpr (std::is_same_v<T, ResolverRequest::Invalidate>) {
                // The revision isn't compared, so an entry for this selection goes whatever its
                // revision, while an entry for another selection stays.
                if (cache_ && cache_->selection == r.selection) cache_.reset();
                return true;
            } else {
                return false;
            }
        },
        request.value);
}

void input_resolver_thread(platform::Platform& platform, base::Receiver<ResolverRequest> requests,
                           base::Sender<ResolverReply> replies) {
    InputResolver resolver(platform, std::move(replies));
    for (;;) {
        auto request = requests.recv();
        if (!request || !resolver.serve(std::move(*request))) return;
    }
}

}  // namespace ostrelle::audio
