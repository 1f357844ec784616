#include "platform/sim/sim_audio.h"

namespace ostrelle::platform::sim {

struct SimAudio::Impl {};

SimAudio::SimAudio(base::Clock&, Faults&, SimDriver&) : impl_(std::make_unique<Impl>()) {}
SimAudio::~SimAudio() = default;

SystemStatus SimAudio::ensure_com_initialized() {
    return {};
}

tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> SimAudio::endpoints(AudioFlow, std::uint32_t) {
    return tl::unexpected(EndpointListError{EndpointListError::Step::CreateEnumerator, SystemError{0x80004001, "Not implemented"}});
}

SystemResult<AudioEndpointRef> SimAudio::default_endpoint(AudioFlow, AudioRole) {
    return AudioEndpointRef{};
}

SystemResult<std::unique_ptr<EndpointNotificationRegistration>> SimAudio::register_notifications(
    std::shared_ptr<EndpointNotificationClient>) {
    return system_failure(0x80004001, "Not implemented");
}

}  // namespace ostrelle::platform::sim
