/*
 * Turns numeric codes and enum values of the audio layer into text and sizes, and gathers
 * endpoints into a plain vector. The lookups are pure switches that hold no state, so they can run
 * on any thread and in any order. Only the listing calls into the device interface, and it passes
 * the first error up unchanged instead of turning it into text.
 */
#include "platform/audio_devices.h"

namespace ostrelle::platform {

// The views point at string literals, so they stay valid for the whole run and nothing is
// allocated. Named constants and bare numbers share one switch, so a code entered twice does not
// compile.
std::string_view audio_error_message(std::uint32_t hresult) {
    switch (hresult) {
        case 0x88890001:
            return "The audio stream has not been initialized.";
        case 0x88890002:
            return "The audio stream has already been initialized.";
        case 0x88890003:
            return "The audio endpoint device does not support this flow.";
        case audio_error::device_invalidated:
            return "The audio endpoint device has been unplugged, disabled or removed.";
        case 0x88890005:
            return "The audio stream was not stopped.";
        case 0x88890006:
            return "The requested buffer is too large.";
        case 0x88890007:
            return "A buffer operation was called out of order.";
        case audio_error::unsupported_format:
            return "The audio engine does not support the requested format.";
        case 0x88890009:
            return "The requested size is not valid.";
        case audio_error::device_in_use:
            return "The audio endpoint device is already in use.";
        case 0x8889000B:
            return "A buffer operation is pending.";
        case audio_error::service_not_running:
            return "The Windows audio service is not running.";
        case 0x88890013:
            return "The buffer duration and the periodicity differ.";
        case 0x88890014:
            return "The stream's event handle has not been set.";
        case 0x88890019:
            return "The requested buffer size is not aligned.";
        case audio_error::com_not_initialized:
            return "CoInitialize has not been called.";
        case audio_error::changed_mode:
            return "Cannot change thread mode after it is set.";
        case audio_error::not_found:
            return "Element not found.";
        case 0x80004001:
            return "Not implemented";
        case 0x80004005:
            return "Unspecified error";
        case 0x80040154:
            return "Class not registered";
        // An empty view tells the caller that the code is unknown here. Its data pointer is null,
        // so test empty() before using it as a C string.
        default:
            return {};
    }
}

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "?";
}

// Size of one sample of one channel, not of a frame: 480 stereo F32 frames are 960 samples, so 960
// x 4 = 3840 bytes.
std::size_t sample_format_bytes(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 8;
    }
    // A caller that divides by this size must rule out 0 first.
    return 0;
}

SystemResult<std::vector<AudioEndpointRef>> list_endpoints(AudioDevices& devices, AudioFlow flow,
                                                           std::uint32_t state_mask) {
    auto collection = devices.endpoints(flow, state_mask);
    // Keeps the system error and drops the step that failed.
    if (!collection) return tl::unexpected(collection.error().error);
    std::vector<AudioEndpointRef> endpoints;
    const std::uint32_t count = (*collection)->count();
    endpoints.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        auto endpoint = (*collection)->item(index);
        // All or nothing: if item 1 of 3 fails, the endpoint already gathered is released and only
        // the error returns.
        if (!endpoint) return tl::unexpected(endpoint.error());
        endpoints.push_back(std::move(*endpoint));
    }
    // A count of 0 skips the loop and gives an empty vector, which is success. The shared
    // references keep the endpoints alive after the collection is destroyed here.
    return endpoints;
}

}  // namespace ostrelle::platform
