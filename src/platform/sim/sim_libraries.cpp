#include "platform/sim/sim_libraries.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

class SimLibrary final : public Library {
public:
    SimLibrary(void* handle, Faults& faults) : handle_(handle), faults_(faults) {}
    ~SimLibrary() override { dlclose(handle_); }
    SimLibrary(const SimLibrary&) = delete;
    SimLibrary& operator=(const SimLibrary&) = delete;

    void* symbol(std::string_view name) const override {
        if (faults_.take(SimLibraries::kSymbol, name)) return nullptr;
        return dlsym(handle_, std::string(name).c_str());
    }

private:
    void* handle_;
    Faults& faults_;
};

// dlerror() is per thread but not every C library makes it so; the loader's calls are serialised.
std::mutex& loader_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

SystemResult<std::shared_ptr<Library>> SimLibraries::open(const std::filesystem::path& path) {
    if (auto code = faults_.take(kOpen, path.string())) return errors::failure(*code);
    if (path.empty()) return errors::failure(errors::kInvalidParameter);

    std::lock_guard<std::mutex> g(loader_mutex());
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // Module-not-found, as Windows answers, in the loader's own words, which say why.
        const char* detail = dlerror();
        return system_failure(errors::kModNotFound, detail != nullptr ? detail : errors::message(errors::kModNotFound));
    }
    return std::shared_ptr<Library>(std::make_shared<SimLibrary>(handle, faults_));
}

}  // namespace ostrelle::platform::sim
