#include "platform/win32/win32_libraries.h"

#include <cstring>
#include <string>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

class Win32Library final : public Library {
public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    ~Win32Library() override { FreeLibrary(module_); }
    Win32Library(const Win32Library&) = delete;
    Win32Library& operator=(const Win32Library&) = delete;

    void* symbol(std::string_view name) const override {
        FARPROC proc = GetProcAddress(module_, std::string(name).c_str());
        void* address = nullptr;
        static_assert(sizeof(proc) == sizeof(address));
        std::memcpy(&address, &proc, sizeof(address));
        return address;
    }

private:
    HMODULE module_;
};

}  // namespace

SystemResult<std::shared_ptr<Library>> Win32Libraries::open(const std::filesystem::path& path) {
    if (path.empty()) return failure(ERROR_INVALID_PARAMETER);
    // No "cannot find" dialog box for a missing library: the caller handles the error.
    DWORD previous_mode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
    // Never the working directory or PATH: a full path may pull its dependencies from its own
    // folder, a bare name is searched in the program's folder and System32 only.
    const DWORD search = path.is_absolute() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                                            : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    HMODULE module = LoadLibraryExW(path.wstring().c_str(), nullptr, search);
    const DWORD code = GetLastError();
    SetThreadErrorMode(previous_mode, nullptr);
    if (module == nullptr) return failure(code);
    return std::shared_ptr<Library>(std::make_shared<Win32Library>(module));
}

}  // namespace ostrelle::platform::win32
