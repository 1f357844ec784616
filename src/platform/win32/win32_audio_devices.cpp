#include "platform/win32/win32_audio_devices.h"

namespace ostrelle::platform::win32 {

SystemStatus Win32AudioDevices::ensure_com_initialized() {
    return {};
}

tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> Win32AudioDevices::endpoints(AudioFlow,
                                                                                                  std::uint32_t) {
    return tl::unexpected(EndpointListError{EndpointListError::Step::CreateEnumerator, SystemError{0x80004001, {}}});
}

SystemResult<AudioEndpointRef> Win32AudioDevices::default_endpoint(AudioFlow, AudioRole) {
    return system_failure(0x80004001);
}

SystemResult<std::unique_ptr<EndpointNotificationRegistration>> Win32AudioDevices::register_notifications(
    std::shared_ptr<EndpointNotificationClient>) {
    return system_failure(0x80004001);
}

}  // namespace ostrelle::platform::win32
