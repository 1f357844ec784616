/*
 * Opens or creates registry keys and reads, writes, deletes and lists their values. Names and
 * paths come in as narrow text and are widened for the system, while value data passes through as
 * raw bytes with its type. The key object returned owns the system's handle and closes it when
 * destroyed. Sizes are asked for before data is read, and since another process may change the key
 * in between, the reads are repeated when the buffer proves too small.
 */
#include "platform/win32/win32_registry.h"

#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

HKEY root_key(RegistryRoot root) {
    return root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Registry64View picks the 64-bit view even for a 32-bit process; without it, the system chooses
// the view by the process.
REGSAM sam_of(std::uint32_t access) {
    REGSAM sam = 0;
    if ((access & RegistryRead) != 0) sam |= KEY_READ;
    if ((access & RegistryWrite) != 0) sam |= KEY_WRITE;
    if ((access & Registry64View) != 0) sam |= KEY_WOW64_64KEY;
    return sam;
}

class Win32RegistryKey final : public RegistryKey {
public:
    explicit Win32RegistryKey(HKEY key) : key_(key) {}
    ~Win32RegistryKey() override { RegCloseKey(key_); }
    // A copy would close the same key twice.
    Win32RegistryKey(const Win32RegistryKey&) = delete;
    Win32RegistryKey& operator=(const Win32RegistryKey&) = delete;

    SystemResult<RegistryValue> query_value(std::string_view name) const override {
        const std::wstring wname = widen(name);
        DWORD type = 0;
        DWORD size = 0;
        // With no data buffer, this call only fetches the size. A missing value fails here, skips
        // the loop and is returned as the error.
        LSTATUS status = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
        std::vector<std::uint8_t> data;
        // The value may grow between the two calls; ask again until it fits.
        while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
            data.resize(size);
            DWORD got = size;
            status = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(), &got);
            if (status == ERROR_SUCCESS) {
                // The value may have shrunk since its size was read, so the unused tail is
                // dropped.
                data.resize(got);
                return RegistryValue{static_cast<RegistryType>(type), std::move(data)};
            }
            // The buffer grows on each retry: with size 8 and a value now 20 bytes long the next
            // try uses 20, and if no larger size is reported it uses 264.
            if (status == ERROR_MORE_DATA) size = got > size ? got : size + 256;
        }
        return failure(static_cast<DWORD>(status));
    }

    SystemStatus set_value(std::string_view name, const RegistryValue& value) override {
        const std::wstring wname = widen(name);
        // The bytes are stored as given, so string data must already be UTF-16 with its
        // terminator.
        const LSTATUS status =
            RegSetValueExW(key_, wname.c_str(), 0, static_cast<DWORD>(value.type),
                           value.data.empty() ? nullptr : value.data.data(), static_cast<DWORD>(value.data.size()));
        // Registry calls return their error code directly, so the thread's last error is not used.
        if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
        return {};
    }

    SystemStatus delete_value(std::string_view name) override {
        const std::wstring wname = widen(name);
        const LSTATUS status = RegDeleteValueW(key_, wname.c_str());
        if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
        return {};
    }

    SystemResult<std::vector<RegistryEntry>> values() const override {
        std::vector<RegistryEntry> entries;
        std::vector<wchar_t> name;
        std::vector<std::uint8_t> data;
        for (DWORD index = 0;;) {
            DWORD max_name = 0;
            DWORD max_data = 0;
            LSTATUS status = RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              &max_name, &max_data, nullptr, nullptr);
            if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
            // The reported maximum leaves out the terminator, which RegEnumValueW needs room for:
            // a longest name of 5 units takes a buffer of 6.
            name.resize(max_name + 1);
            data.resize(max_data);
            // Both lengths go in as capacities and come back as actual lengths, so they are set
            // anew on each pass.
            DWORD name_len = static_cast<DWORD>(name.size());
            DWORD data_len = static_cast<DWORD>(data.size());
            DWORD type = 0;
            status = RegEnumValueW(key_, index, name.data(), &name_len, nullptr, &type,
                                   data.empty() ? nullptr : data.data(), &data_len);
            if (status == ERROR_NO_MORE_ITEMS) break;
            // The index stays put, so the same entry is tried again with fresh sizes.
            if (status == ERROR_MORE_DATA) continue;  // changed since the sizes were read
            if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
            entries.push_back(
                RegistryEntry{narrow(std::wstring_view(name.data(), name_len)),
                              RegistryValue{static_cast<RegistryType>(type),
                                            std::vector<std::uint8_t>(data.begin(), data.begin() + data_len)}});
            ++index;
        }
        return entries;
    }

private:
    HKEY key_;
};

}  // namespace

SystemResult<std::unique_ptr<RegistryKey>> Win32Registry::open_key(RegistryRoot root, std::string_view path,
                                                                   std::uint32_t access) {
    HKEY key = nullptr;
    // The key must already exist; otherwise the error is returned and nothing is created.
    const LSTATUS status = RegOpenKeyExW(root_key(root), widen(path).c_str(), 0, sam_of(access), &key);
    if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
    return std::make_unique<Win32RegistryKey>(key);
}

SystemResult<std::unique_ptr<RegistryKey>> Win32Registry::create_key(RegistryRoot root, std::string_view path,
                                                                     std::uint32_t access) {
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it along with missing parents. The caller
    // is not told which happened. The key is kept on disk across restarts.
    const LSTATUS status = RegCreateKeyExW(root_key(root), widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           sam_of(access), nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return failure(static_cast<DWORD>(status));
    return std::make_unique<Win32RegistryKey>(key);
}

}  // namespace ostrelle::platform::win32
