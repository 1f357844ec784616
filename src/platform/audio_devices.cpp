#include "platform/audio_devices.h"

namespace ostrelle::platform {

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
    return "?";
}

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
    return 0;
}

SystemResult<std::vector<AudioEndpointRef>> list_endpoints(AudioDevices& devices, AudioFlow flow,
                                                           std::uint32_t state_mask) {
    auto collection = devices.endpoints(flow, state_mask);
    if (!collection) return tl::unexpected(collection.error().error);
    std::vector<AudioEndpointRef> endpoints;
    const std::uint32_t count = (*collection)->count();
    endpoints.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        auto endpoint = (*collection)->item(index);
        if (!endpoint) return tl::unexpected(endpoint.error());
        endpoints.push_back(std::move(*endpoint));
    }
    return endpoints;
}

}  // namespace ostrelle::platform
