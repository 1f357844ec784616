/*
 * Holds a tree of keys and values in memory and serves it two ways: by full path for setup and
 * inspection, and through numbered handles that return NTSTATUS codes. Both ways end in the same
 * path walk, which matches names part by part and, on the path side, can create what is missing.
 * One mutex guards the tree and the handle table; the public methods take it and the find helpers
 * expect it to be held. A handle entry points straight at its key, which works because keys are
 * separately allocated and no method removes one.
 */
#include "sim/sim_registry.h"

namespace lumaduct::sim {

namespace {

// Folds A to Z only, so 'A' (0x41) becomes 'a' (0x61), while letters outside ASCII must match
// exactly.
char16_t ascii_lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool same_name(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes make no difference:
// "\Registry\Machine" gives "Registry" and "Machine". An empty path gives no parts at all.
std::vector<std::u16string> split(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::u16string part;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) {
        parts.push_back(part);
    }
    return parts;
}

// Low byte first and a two-byte terminator, which counts towards the size: "AB" becomes 41 00 42
// 00 00 00, six bytes.
std::vector<std::uint8_t> utf16_bytes(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

}  // namespace

// The caller must hold mutex_. A path without parts returns `start` itself, and with `create` set
// the result is not null. The walk can add keys although the method is const, because constness
// does not reach through the owning pointers.
SimRegistry::Key* SimRegistry::find_from(Key* start, const std::u16string& path, bool create) const {
    Key* key = start;
    for (const std::u16string& part : split(path)) {
        Key* next = nullptr;
        for (auto& child : key->children) {
            if (same_name(child->name, part)) {
                next = child.get();
                break;
            }
        }
        if (next == nullptr) {
            if (!create) {
                return nullptr;
            }
            key->children.push_back(std::make_unique<Key>());
            next = key->children.back().get();
            // The key keeps the spelling it was first created with; later lookups in another case
            // find it but don't rename it.
            next->name = part;
        }
        key = next;
    }
    return key;
}

SimRegistry::Key* SimRegistry::find(const std::u16string& path, bool create) const {
    return find_from(root_.get(), path, create);
}

void SimRegistry::create_key(const std::u16string& path) {
    std::lock_guard lock(mutex_);
    find(path, true);
}

void SimRegistry::set_value(const std::u16string& key_path, const std::u16string& name, ULONG type,
                            std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Creating the missing keys here is what lets the result be used without a null check.
    Key* key = find(key_path, true);
    for (auto& [existing, value] : key->values) {
        if (same_name(existing, name)) {
            value = Value{type, std::move(data)};
            return;
        }
    }
    key->values.emplace_back(name, Value{type, std::move(data)});
}

// Takes no lock itself: set_value locks the mutex, which is not recursive.
void SimRegistry::set_string(const std::u16string& key_path, const std::u16string& name, const std::u16string& text) {
    set_value(key_path, name, REG_SZ, utf16_bytes(text));
}

// A missing key and a missing value both give false and leave `out` untouched; the lookup creates
// nothing.
bool SimRegistry::get_value(const std::u16string& key_path, const std::u16string& name, Value& out) const {
    std::lock_guard lock(mutex_);
    Key* key = find(key_path, false);
    if (key == nullptr) {
        return false;
    }
    for (const auto& [existing, value] : key->values) {
        if (same_name(existing, name)) {
            out = value;
            return true;
        }
    }
    return false;
}

// A key that does not exist gives an empty list, just like a key without children.
std::vector<std::u16string> SimRegistry::subkeys(const std::u16string& key_path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    if (Key* key = find(key_path, false)) {
        for (const auto& child : key->children) {
            names.push_back(child->name);
        }
    }
    return names;
}

// Each create_key and set_string call locks separately, so a concurrent reader can see the store
// half filled. Seeding again replaces the values rather than duplicating keys.
void SimRegistry::seed_audio_endpoints(bool include_own, const std::u16string& own_instance) {
    const std::u16string base =
        u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\";
    const std::u16string name_key = u"{233164c8-1b2c-4c7d-bc68-b671687a2567},1";
    struct Entry {
        const char16_t* flow;
        const char16_t* id;
        std::u16string interface_path;
    };
    std::vector<Entry> entries = {
        {u"Capture", u"{0.0.1.00000000}.{a1b2c3d4-0000-4000-8000-000000000001}",
         u"{1}.\\\\?\\hdaudio#func_01&ven_10ec&dev_0236#4&1a2b3c4d&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
         u"\\emic"},
        {u"Render", u"{0.0.0.00000000}.{a1b2c3d4-0000-4000-8000-000000000002}",
         u"{1}.\\\\?\\hdaudio#func_01&ven_10ec&dev_0236#4&1a2b3c4d&0&0001#{6994ad04-93ef-11d0-a3cc-00a0c9223196}"
         u"\\espeaker"},
    };
    // The own entries come after the other device's, so in a fresh store they enumerate at index 1
    // under Capture and Render. `own_instance` goes into the path unchanged.
    if (include_own) {
        const std::u16string own = u"{1}.\\\\?\\" + own_instance + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}";
        entries.push_back({u"Capture", u"{0.0.1.00000000}.{5e0c1d2a-7a55-4a42-9a7b-3f6c2f8e0c11}", own + u"\\wave_c"});
        entries.push_back({u"Render", u"{0.0.0.00000000}.{5e0c1d2a-7a55-4a42-9a7b-3f6c2f8e0c12}", own + u"\\wave_r"});
    }
    create_key(base + u"Capture");
    create_key(base + u"Render");
    for (const Entry& e : entries) {
        const std::u16string key = base + e.flow + u"\\" + e.id;
        create_key(key);
        set_string(key + u"\\Properties", name_key, e.interface_path);
    }
}

// A null parent means `path` starts at the root; otherwise it is relative to the parent's key, and
// an empty path reopens that key. Nothing is created, and `*handle` is written only on success.
// The requested access is just recorded here; enumerate, query and write check it.
NTSTATUS SimRegistry::open(HANDLE* handle, HANDLE parent, const std::u16string& path, ACCESS_MASK access) {
    std::lock_guard lock(mutex_);
    Key* start = root_.get();
    if (parent != nullptr) {
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(parent));
        if (it == handles_.end()) {
            return STATUS_INVALID_HANDLE;
        }
        start = it->second.key;
    }
    Key* key = find_from(start, path, false);
    if (key == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Ids run 0x1000, 0x1004, 0x1008 and are not reused after a close, so a stale handle is
    // reported as invalid instead of reaching another key.
    const std::uintptr_t id = next_handle_;
    next_handle_ += 4;
    handles_[id] = OpenKey{key, access};
    *handle = reinterpret_cast<HANDLE>(id);
    return STATUS_SUCCESS;
}

// Only the table entry goes; the key stays in the tree, and an unknown handle is ignored.
void SimRegistry::close(HANDLE handle) {
    std::lock_guard lock(mutex_);
    handles_.erase(reinterpret_cast<std::uintptr_t>(handle));
}

NTSTATUS SimRegistry::enumerate(HANDLE handle, ULONG index, std::u16string& name) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if ((it->second.access & KEY_ENUMERATE_SUB_KEYS) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // With two subkeys, indexes 0 and 1 succeed and 2 ends the enumeration. New keys are appended,
    // so earlier indexes keep their meaning while a caller loops.
    if (index >= it->second.key->children.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    name = it->second.key->children[index]->name;
    return STATUS_SUCCESS;
}

// `out` receives a copy made under the lock, so later writes don't change what the caller holds.
NTSTATUS SimRegistry::query(HANDLE handle, const std::u16string& name, Value& out) {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if ((it->second.access & 0x0001) == 0) {  // KEY_QUERY_VALUE
        return STATUS_ACCESS_DENIED;
    }
    for (const auto& [existing, value] : it->second.key->values) {
        if (same_name(existing, name)) {
            out = value;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS SimRegistry::write(HANDLE handle, const std::u16string& name, ULONG type, const void* data, ULONG bytes) {
    std::unique_lock lock(mutex_);
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == handles_.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if ((it->second.access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    Key* key = it->second.key;
    const auto* p = static_cast<const std::uint8_t*>(data);
    // `data` must hold at least `bytes` bytes. They are copied, so the caller may reuse its buffer
    // afterwards; zero bytes store an empty value.
    std::vector<std::uint8_t> copy(p, p + bytes);
    for (auto& [existing, value] : key->values) {
        if (same_name(existing, name)) {
            // Type and data are replaced together, so a value can change its type; its name keeps
            // the first spelling.
            value = Value{type, std::move(copy)};
            return STATUS_SUCCESS;
        }
    }
    key->values.emplace_back(name, Value{type, std::move(copy)});
    return STATUS_SUCCESS;
}

// Counts handles opened and not yet closed, so a count that stays up after the work is done shows
// a missed close.
std::size_t SimRegistry::open_handles() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

}  // namespace lumaduct::sim
