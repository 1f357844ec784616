// An in-memory registry: keys and value names compare without regard to letter case, as the
// real one does; handles carry the access they were opened with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/ktypes.h"

namespace lumaduct::sim {

class SimRegistry {
public:
    struct Value {
        ULONG type = 0;
        std::vector<std::uint8_t> data;
    };

    // Creates every missing key along `path` ("\Registry\Machine\..."); returns nothing.
    void create_key(const std::u16string& path);
    void set_value(const std::u16string& key_path, const std::u16string& name, ULONG type,
                   std::vector<std::uint8_t> data);
    void set_string(const std::u16string& key_path, const std::u16string& name, const std::u16string& text);
    bool get_value(const std::u16string& key_path, const std::u16string& name, Value& out) const;
    // Subkey names of `key_path` in enumeration order (the order they were created).
    std::vector<std::u16string> subkeys(const std::u16string& key_path) const;

    // The system's audio endpoint store with one capture and one render endpoint of another
    // device, and, when `include_own` is set, the entries of the driver's own endpoints.
    void seed_audio_endpoints(bool include_own, const std::u16string& own_instance);

    // Kernel-side access through handles.
    NTSTATUS open(HANDLE* handle, HANDLE parent, const std::u16string& path, ACCESS_MASK access);
    void close(HANDLE handle);
    NTSTATUS enumerate(HANDLE handle, ULONG index, std::u16string& name);
    NTSTATUS query(HANDLE handle, const std::u16string& name, Value& out);
    NTSTATUS write(HANDLE handle, const std::u16string& name, ULONG type, const void* data, ULONG bytes);
    std::size_t open_handles() const;

private:
    struct Key {
        std::u16string name;
        std::vector<std::unique_ptr<Key>> children;
        std::vector<std::pair<std::u16string, Value>> values;
    };
    struct OpenKey {
        Key* key;
        ACCESS_MASK access;
    };

    Key* find(const std::u16string& path, bool create) const;
    Key* find_from(Key* start, const std::u16string& path, bool create) const;

    mutable std::mutex mutex_;
    std::unique_ptr<Key> root_ = std::make_unique<Key>();
    std::map<std::uintptr_t, OpenKey> handles_;
    std::uintptr_t next_handle_ = 0x1000;
};

}  // namespace lumaduct::sim
