// Helpers the miniports share for kernel-streaming property requests (basic support, size checks,
// the CPU-resources property) and for the registry (through the kernel layer's RegistryAccess).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/status.h"

namespace lumaduct::core {

// The parts of a port-class property request these helpers read and write.
struct PropertyRequest {
    std::uint32_t verb = 0;        // KSPROPERTY_TYPE_* flags of the request
    std::uint32_t item_flags = 0;  // the supported verbs of the property item
    std::uint32_t node = 0xFFFFFFFFu;
    const void* instance = nullptr;
    std::uint32_t instance_size = 0;
    void* value = nullptr;
    std::uint32_t value_size = 0;  // in: the caller's buffer; out: bytes written or required
};

inline constexpr std::uint16_t kNoTypeId = 0xFFFF;
inline constexpr std::uint32_t kPropertyDescriptionBytes = 40;

NtStatus describe_property(PropertyRequest& request, const Guid& type_set, std::uint16_t type_id);
NtStatus check_property_sizes(PropertyRequest& request, std::uint32_t min_instance, std::uint32_t min_value);
NtStatus get_cpu_resources(PropertyRequest& request);

// Registry access of the kernel layer: ZwOpenKey, ZwQueryValueKey (partial information),
// ZwSetValueKey and ZwClose, or the simulated registry.
class RegistryAccess {
public:
    using Key = void*;
    // Opens `path` (counted 16-bit text) relative to `parent`, or absolute without one, with the
    // given object attributes.
    virtual NtStatus open_key(Key* out, Key parent, const char16_t* path, std::uint32_t path_chars,
                              std::uint32_t desired_access, std::uint32_t attributes) = 0;
    // KeyValuePartialInformation into `buffer`: title index, type, data length, data. Returns
    // STATUS_BUFFER_OVERFLOW when the value does not fit.
    virtual NtStatus query_partial(Key key, const char16_t* name, void* buffer, std::uint32_t capacity,
                                   std::uint32_t* result_bytes) = 0;
    virtual NtStatus set_value(Key key, const char16_t* name, std::uint32_t type, const void* data,
                               std::uint32_t bytes) = 0;
    virtual void close_key(Key key) = 0;

protected:
    ~RegistryAccess() = default;
};

inline constexpr std::uint32_t kObjCaseInsensitive = 0x40;
inline constexpr std::uint32_t kObjKernelHandle = 0x200;
inline constexpr std::uint32_t kPartialInfoHeaderBytes = 12;
inline constexpr std::uint32_t kPartialInfoBufferBytes = 528;

NtStatus open_registry_key(RegistryAccess& registry, RegistryAccess::Key* out, RegistryAccess::Key parent,
                           const char16_t* path, std::uint32_t desired_access);
// Copies min(data length, *byte_count) bytes and sets *byte_count to that number.
NtStatus query_registry_value(RegistryAccess& registry, RegistryAccess::Key key, const char16_t* name,
                              std::uint32_t* type, void* buffer, std::uint32_t* byte_count);
NtStatus set_registry_value(RegistryAccess& registry, RegistryAccess::Key key, const char16_t* name, std::uint32_t type,
                            const void* data, std::uint32_t bytes);

}  // namespace lumaduct::core
