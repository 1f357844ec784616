/*
 * Answers property requests and wraps registry access behind RegistryAccess. The property
 * functions share one protocol on value_size: on entry it is the room the caller has, and on
 * return it tells the bytes written or, for a zero-size query, the bytes needed. The registry
 * functions pass their work to the backend, with query_registry_value also unpacking the reply and
 * limiting its length.
 */
#include "core/property.h"

#include "core/ks_types.h"
#include "core/text.h"

namespace lumaduct::core {

NtStatus describe_property(PropertyRequest& request, const Guid& type_set, std::uint16_t type_id) {
    const std::uint32_t v = request.value_size;
    if (v == 0) {
        // A zero size asks how much room is needed; STATUS_BUFFER_OVERFLOW is a warning that goes
        // back together with that size.
        request.value_size = kPropertyDescriptionBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (v < 4 || request.value == nullptr) {
        request.value_size = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    auto* out = static_cast<std::uint8_t*>(request.value);
    store_u32(out, 0, request.item_flags);
    // A caller with room for one word but not the full description gets just the access flags, and
    // that counts as success.
    if (v < kPropertyDescriptionBytes) {
        request.value_size = 4;
        return STATUS_SUCCESS;
    }
    store_u32(out, 4, kPropertyDescriptionBytes);
    if (type_id != kNoTypeId) {
        store_guid(out, 8, type_set);
        store_u32(out, 24, type_id);
    }
    store_u32(out, 28, 0);  // type flags
    store_u32(out, 32, 0);  // member lists
    store_u32(out, 36, 0);
    request.value_size = kPropertyDescriptionBytes;
    return STATUS_SUCCESS;
}

NtStatus check_property_sizes(PropertyRequest& request, std::uint32_t min_instance, std::uint32_t min_value) {
    if (request.value_size == 0) {
        request.value_size = min_value;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request.value_size < min_value) return STATUS_BUFFER_TOO_SMALL;
    // A min_instance of 0 means the property takes no instance data.
    if (min_instance != 0 && request.instance_size < min_instance) return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NtStatus get_cpu_resources(PropertyRequest& request) {
    // Tested before the sizes, because describe_property has size rules of its own.
    if ((request.verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0) {
        return describe_property(request, KSPROPTYPESETID_General, VT_UI4);
    }
    if (request.value_size == 0) {
        request.value_size = 4;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request.value_size < 4 || request.value == nullptr) return STATUS_BUFFER_TOO_SMALL;
    store_u32(request.value, 0, KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    request.value_size = 4;
    return STATUS_SUCCESS;
}

NtStatus open_registry_key(RegistryAccess& registry, RegistryAccess::Key* out, RegistryAccess::Key parent,
                           const char16_t* path, std::uint32_t desired_access) {
    if (out == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
    return registry.open_key(out, parent, path, wide_length(path), desired_access,
                             kObjCaseInsensitive | kObjKernelHandle);
}

NtStatus query_registry_value(RegistryAccess& registry, RegistryAccess::Key key, const char16_t* name,
                              std::uint32_t* type, void* buffer, std::uint32_t* byte_count) {
    if (byte_count == nullptr) return STATUS_INVALID_PARAMETER;
    alignas(8) std::uint8_t info[kPartialInfoBufferBytes];
    std::uint32_t result = 0;
    const NtStatus status = registry.query_partial(key, name, info, sizeof info, &result);
    if (!nt_success(status)) return status;
    // The reply holds the type at offset 4, the data length at 8 and the data behind the header.
    const std::uint32_t data_length = load_u32(info, 8);
    // The backend's answer is not trusted to stay inside the local buffer.
    const std::uint32_t stored = kPartialInfoBufferBytes - kPartialInfoHeaderBytes;
    // Longer data is cut without an error: 10 bytes stored and room for 4 give 4 bytes, a count of
    // 4 and success.
    std::uint32_t n = data_length < *byte_count ? data_length : *byte_count;
    if (n > stored) n = stored;
    if (type != nullptr) *type = load_u32(info, 4);
    if (n != 0 && buffer != nullptr) copy_bytes(buffer, info + kPartialInfoHeaderBytes, n);
    *byte_count = buffer != nullptr ? n : 0;
    return STATUS_SUCCESS;
}

NtStatus set_registry_value(RegistryAccess& registry, RegistryAccess::Key key, const char16_t* name, std::uint32_t type,
                            const void* data, std::uint32_t bytes) {
    return registry.set_value(key, name, type, data, bytes);
}

}  // namespace lumaduct::core
