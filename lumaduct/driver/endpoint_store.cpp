/*
 * Finds the entries for one endpoint in the system's capture or render store and overwrites their
 * device format value with the endpoint's current format. The instance key taken from the driver's
 * interface link, together with the miniport's subdevice name, decides which entries match. The
 * support library's open, query and set helpers work through KernelRegistry, while subkeys are
 * enumerated directly. All of it must run at PASSIVE_LEVEL, the only level the registry layer
 * allows.
 */
#include "driver/endpoint_store.h"

#include "core/endpoint_store.h"
#include "core/property.h"
#include "core/text.h"
#include "driver/adapter.h"
#include "driver/wavert_miniport.h"

namespace lumaduct::driver {

namespace {

// The support library's registry helpers over the kernel's registry.
class KernelRegistry final : public core::RegistryAccess {
public:
    core::NtStatus open_key(Key* out, Key parent, const char16_t* path, std::uint32_t path_chars,
                            std::uint32_t desired_access, std::uint32_t attributes) override {
        HANDLE key = nullptr;
        // A failed open hands back null, which OpenKey's destructor takes as nothing to close.
        const NTSTATUS status = kplat::registry_open_key(&key, parent, path, path_chars, desired_access, attributes);
        *out = NT_SUCCESS(status) ? key : nullptr;
        return status;
    }
    core::NtStatus query_partial(Key key, const char16_t* name, void* buffer, std::uint32_t capacity,
                                 std::uint32_t* result_bytes) override {
        // ULONG is unsigned long on Windows, so the std::uint32_t result cannot be passed by
        // address; the length is copied out on failure too.
        ULONG result = 0;
        const NTSTATUS status = kplat::registry_query_value(key, name, buffer, capacity, &result);
        *result_bytes = result;
        return status;
    }
    core::NtStatus set_value(Key key, const char16_t* name, std::uint32_t type, const void* data,
                             std::uint32_t bytes) override {
        return kplat::registry_set_value(key, name, type, data, bytes);
    }
    void close_key(Key key) override { kplat::registry_close_key(key); }
};

// Keys opened here close when the scope ends.
class OpenKey {
public:
    explicit OpenKey(core::RegistryAccess& registry) : registry_(registry) {}
    ~OpenKey() {
        if (key_ != nullptr) {
            registry_.close_key(key_);
        }
    }
    // A copy would close the same handle a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    core::RegistryAccess::Key* out() { return &key_; }
    core::RegistryAccess::Key get() const { return key_; }

private:
    // Must outlive this object, since the destructor closes through it; locals die in reverse
    // order, so the registry is declared before its keys.
    core::RegistryAccess& registry_;
    core::RegistryAccess::Key key_ = nullptr;
};

constexpr ULONG kSubkeyCapacity = 280;

// The endpoint store entry `subkey` (its "\Properties" key): written when its name value belongs
// to this subdevice of this device. STATUS_SUCCESS when written, STATUS_NOT_FOUND when the entry
// is another's or has no name, else the failing status.
NTSTATUS write_if_own(core::RegistryAccess& registry, core::RegistryAccess::Key store, const char16_t* subkey,
                      const char16_t* instance_key, std::uint32_t key_chars, const Endpoint& endpoint,
                      const WaveRtMiniport& miniport) {
    // An enumerated name takes at most 279 characters and a terminator, so 280 plus the length of
    // the suffix holds both parts uncut.
    char16_t path[kSubkeyCapacity + sizeof core::kEndpointPropertiesKey / sizeof(char16_t)];
    core::format_text(path, sizeof path / sizeof path[0], u"%s%s", subkey, core::kEndpointPropertiesKey);
    OpenKey properties(registry);
    // Reading alone would not let the format be written back.
    NTSTATUS status = core::open_registry_key(registry, properties.out(), store, path, KEY_READ | KEY_SET_VALUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    alignas(4) std::uint8_t name[core::kEndpointNameBytes];
    std::uint32_t type = 0;
    // Goes in as the size of the buffer and is then used as the length of the name in the
    // comparison.
    std::uint32_t bytes = sizeof name;
    status = core::query_registry_value(registry, properties.get(), core::kEndpointNameValue, &type, name, &bytes);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return STATUS_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (type != REG_SZ || !core::endpoint_names_subdevice(name, bytes, instance_key, key_chars, miniport.name())) {
        return STATUS_NOT_FOUND;
    }
    core::WaveFormat format;
    // An endpoint that cannot give its format counts as no match, so the walk goes on and the
    // stored value stays as it was.
    if (!endpoint_current_format(endpoint, true, format)) {
        return STATUS_NOT_FOUND;
    }
    std::uint8_t value[core::kDeviceFormatValueBytes];
    core::write_device_format_value(format, value);
    return core::set_registry_value(registry, properties.get(), core::kDeviceFormatValue, REG_BINARY, value,
                                    sizeof value);
}

}  // namespace

NTSTATUS write_endpoint_device_format(const Endpoint& endpoint, const WaveRtMiniport& miniport) {
    const UNICODE_STRING* link = interface_link();
    if (link == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    char16_t instance_key[core::kInstanceKeyCapacity];
    std::uint32_t key_chars = 0;
    NTSTATUS status =
        core::instance_key_from_link(kplat::text_of(*link), kplat::chars_of(*link), instance_key, &key_chars);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KernelRegistry registry;
    OpenKey store(registry);
    // The null parent makes the path absolute. Enumeration is the only right needed here, because
    // each properties key is opened with its own access.
    status = core::open_registry_key(registry, store.out(), nullptr,
                                     miniport.capture() ? core::kEndpointStoreCapture : core::kEndpointStoreRender,
                                     KEY_ENUMERATE_SUB_KEYS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NTSTATUS result = STATUS_NOT_FOUND;
    for (ULONG index = 0;; ++index) {
        char16_t subkey[kSubkeyCapacity];
        status = kplat::registry_enumerate_subkey(store.get(), index, subkey, kSubkeyCapacity);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The walk goes on after a write, so several matching entries all get the format:
        // another's, own, nameless gives STATUS_SUCCESS. A real failure ends it at once, and
        // entries already written keep the new format.
        status = write_if_own(registry, store.get(), subkey, instance_key, key_chars, endpoint, miniport);
        if (status == STATUS_SUCCESS) {
            result = status;
        } else if (status != STATUS_NOT_FOUND) {
            return status;
        }
    }
    return result;
}

}  // namespace lumaduct::driver
