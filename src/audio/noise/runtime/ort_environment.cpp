/*
 * Finds the ONNX Runtime library, loads it and makes one environment that the process then shares.
 * obtain_ort_runtime searches for the file, takes the lock, fixes the path, then loads the
 * library, checks its version, reads the API table, opens the dependencies and creates the
 * environment. What it gains is kept in one ProcessState, so a retry after a failure resumes with
 * the library and dependencies already open. The first call settles the path, so a later change of
 * the variable or of the files does not alter it.
 */
#include "audio/noise/runtime/ort_environment.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "audio/noise/log_target.h"
#include "base/utf.h"
#include "logging/log.h"
#include "platform/host.h"

namespace ostrelle::audio::noise {

namespace {

namespace fs = std::filesystem;
using namespace ort;

constexpr const char* kLibraryVariable = "ORT_DYLIB_PATH";

// The mutex guards the other members. library_path is set before loading is tried, library and
// dependencies fill up as each one opens, and runtime is assigned in the last step, so ready can
// be false while some of them already hold values.
struct ProcessState {
    std::mutex mutex;
    std::optional<std::string> library_path;
    std::shared_ptr<platform::Library> library;
    std::vector<std::shared_ptr<platform::Library>> dependencies;
    OrtRuntime runtime;
    bool ready = false;
    std::optional<base::Error> last_error;
};

ProcessState& state() {
    static auto* s = new ProcessState();  // outlives every runtime, never destroyed
    return *s;
}

using base::path_text;

fs::path text_path(const std::string& text) {
    // Where paths are wide (Windows), the UTF-8 text is converted first; a narrow string handed to
    // the path there would be read in the system's code page.
    if constexpr (std::is_same_v<fs::path::value_type, wchar_t>) {
        const std::u16string wide = base::utf8_to_utf16_lossy(text);
        return fs::path(std::wstring(wide.begin(), wide.end()));
    } else {
        return fs::path(text);
    }
}

bool is_file(platform::Files& files, const fs::path& path) {
    auto meta = files.metadata(path);
    return meta && *meta && (*meta)->kind == platform::FileKind::File;
}

// Step one of loading: the file named by ORT_DYLIB_PATH, else the first candidate that exists.
std::optional<fs::path> find_library_file(OrtHost& host, const std::optional<std::string>& variable) {
    if (variable && !variable->empty() && is_file(host.files, text_path(*variable))) return text_path(*variable);
    std::optional<fs::path> executable, working_dir;
    if (auto exe = host.paths.executable_path(); exe && exe->has_parent_path()) executable = *exe;
    if (host.working_directory) {
        if (auto cwd = host.working_directory()) working_dir = *cwd;
    }
    for (const fs::path& candidate : runtime_library_candidates(executable, working_dir, host.development_search)) {
        if (is_file(host.files, candidate)) return candidate;
    }
    return std::nullopt;
}

// The path when no file was found: the variable's value or the library's name; a relative one is
// taken from the executable's folder when it is there, else left to the system's loader.
std::string default_library_path(OrtHost& host, const std::optional<std::string>& variable) {
    const std::string value = variable && !variable->empty() ? *variable : std::string(runtime_library_name());
    const fs::path path = text_path(value);
    if (path.is_absolute()) return value;
    if (auto exe = host.paths.executable_path(); exe && exe->has_parent_path()) {
        // With the value "libs/ort.so" and the program in /opt/app, this tests
        // /opt/app/libs/ort.so; when that is missing, the relative text is returned unchanged.
        const fs::path beside = exe->parent_path() / path;
        if (is_file(host.files, beside)) return path_text(beside);
    }
    return value;
}

// Runs with the state's mutex held and library_path set. A library opened by an earlier failed
// attempt is reused, so the retry starts again at the symbol lookup.
base::Status load_and_create(OrtHost& host, ProcessState& s) {
    if (!s.library) {
        auto library = host.libraries.open(text_path(*s.library_path));
        if (!library) return base::fail(library.error().context(fmt::format("Failed to load {}", *s.library_path)));
        s.library = *library;
    }
    void* symbol = s.library->symbol(kGetApiBaseSymbol);
    if (symbol == nullptr) return base::fail(fmt::format("{} does not export {}", *s.library_path, kGetApiBaseSymbol));
    GetApiBaseFn get_api_base;
    std::memcpy(&get_api_base, &symbol, sizeof(get_api_base));
    const OrtApiBase* base = get_api_base();
    if (base == nullptr) return base::fail("OrtGetApiBase returned nothing");
    const char* version_text = base->GetVersionString();
    const std::string version = version_text ? version_text : "";
    // An absent or unreadable version gives 0 here and is refused as too old.
    const unsigned minor = runtime_minor_version(version);
    if (minor < kApiVersion) {
        return base::fail(fmt::format("ONNX Runtime {} is too old; 1.{} or later is required", version, kApiVersion));
    }
    if (minor > kApiVersion) {
        LOG_WARN(kNoiseLogTarget, "ONNX Runtime library is newer than the version this program was built for",
                 logging::field("path", *s.library_path), logging::field("version", version),
                 logging::field("expected", fmt::format("1.{}", kApiVersion)));
    }
    // A newer library is also asked for version 22, so what it hands back is the interface this
    // program was written against.
    const OrtApiTable api(base->GetApi(kApiVersion));
    if (!api) return base::fail(fmt::format("ONNX Runtime {} offers no API table for version {}", version, kApiVersion));
    const std::vector<std::string> dependencies = runtime_library_dependencies();
    // Starts behind the dependencies already open: with two names and one opened before a failure,
    // the retry begins at i = 1. This relies on the list having the same order in each call.
    for (std::size_t i = s.dependencies.size(); i < dependencies.size(); ++i) {
        auto dependency = host.libraries.open(text_path(dependencies[i]));
        if (!dependency) return base::fail(dependency.error().context(fmt::format("Failed to load {}", dependencies[i])));
        s.dependencies.push_back(*dependency);
    }
    OrtEnv* env = nullptr;
    if (OrtStatus* st = api.get<slot::CreateEnvWithCustomLogger>()(ort_log_callback, nullptr, kVerbose, "default", &env)) {
        return base::fail(ort_status_error(api, st));
    }
    if (OrtStatus* st = api.get<slot::EnableTelemetryEvents>()(env)) {
        // The environment is not stored yet, so it is given back here; otherwise a retry would
        // make a second one beside it.
        api.get<slot::ReleaseEnv>()(env);
        return base::fail(ort_status_error(api, st));
    }
    s.runtime = OrtRuntime{api, env, *s.library_path};
    return {};
}

}  // namespace

// Puts the folder lib beside the executable before the executable's own folder: for /opt/app/run
// the order is /opt/app/lib, then /opt/app. Paths are built without checking that they exist;
// find_library_file does that.
std::vector<fs::path> runtime_library_candidates(const std::optional<fs::path>& executable,
                                                 const std::optional<fs::path>& working_dir, bool development_search) {
    const char* name = runtime_library_name();
    std::vector<fs::path> candidates;
    if (executable && executable->has_parent_path()) {
        const fs::path dir = executable->parent_path();
        candidates.push_back(dir / "lib" / name);
        candidates.push_back(dir / name);
    }
    if (development_search && working_dir) {
        candidates.push_back(*working_dir / "lib" / name);
        candidates.push_back(*working_dir / kDevelopmentFolder / "lib" / name);
        const fs::path parent = working_dir->parent_path();
        // A root such as / has no relative part and is its own parent, so the step upwards is left
        // out there.
        if (working_dir->has_relative_path() && parent != *working_dir) {
            candidates.push_back(parent / kDevelopmentFolder / "lib" / name);
        }
    }
    return candidates;
}

// Takes the text between the first and second dot: "1.22.0" gives 22, and so does "1.22", where
// the rest is used whole. "1.22-rc" gives 0 because parsing stops before the end, and a number too
// large for unsigned gives 0 as well.
unsigned runtime_minor_version(std::string_view version) {
    const std::size_t first = version.find('.');
    if (first == std::string_view::npos) return 0;
    std::string_view rest = version.substr(first + 1);
    rest = rest.substr(0, rest.find('.'));
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return value;
}

base::Error ort_status_error(const OrtApiTable& api, OrtStatus* status) {
    const char* text = api.get<slot::GetErrorMessage>()(status);
    base::Error error(text ? text : "ONNX Runtime reported an error without a message");
    api.get<slot::ReleaseStatus>()(status);
    return error;
}

void OSTRELLE_ORT_CALL ort_log_callback(void*, int severity, const char*, const char*, const char*, const char*) {
    if (severity == kFatal) LOG_ERROR("onnxruntime", "ONNX Runtime emitted a fatal diagnostic");
}

bool development_runtime_search() {
#ifdef OSTRELLE_DEV_RUNTIME_SEARCH
    return true;
#else
    return false;
#endif
}

base::Result<OrtHost> process_ort_host() {
    auto platform = platform::host();
    if (!platform) return tl::unexpected(platform.error());
    return ort_host(**platform);
}

// The result holds references taken from p, so they must stay valid while the host is used. The
// working directory is read when the function is called, through the overload that reports an
// error code instead of throwing.
OrtHost ort_host(platform::Platform& p) {
    return OrtHost{p.libraries, p.environment, p.paths, p.files,
                   []() -> base::Result<fs::path> {
                       std::error_code ec;
                       fs::path cwd = fs::current_path(ec);
                       if (ec) return base::fail(ec.message());
                       return cwd;
                   },
                   development_runtime_search()};
}

base::Result<const OrtRuntime*> obtain_ort_runtime(OrtHost& host) {
    ProcessState& s = state();
    const std::optional<std::string> variable = host.environment.get(kLibraryVariable);
    const std::optional<fs::path> found = find_library_file(host, variable);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (found) {
        LOG_INFO(kNoiseLogTarget, "Using ONNX Runtime library");
        if (!s.library_path) s.library_path = path_text(*found);
    } else {
        LOG_INFO(kNoiseLogTarget, "Using ONNX Runtime library from configured search path");
        if (!s.library_path) s.library_path = default_library_path(host, variable);
    }
    if (!s.ready) {
        if (auto made = load_and_create(host, s); !made) {
            s.last_error = base::Error("Failed to commit ONNX Runtime environment", made.error());
            return base::fail("ONNX Runtime initialization failed: Failed to commit ONNX Runtime environment");
        }
        s.ready = true;
    }
    if (s.runtime.env == nullptr) {
        s.last_error = base::Error("Failed to access ONNX Runtime environment");
        return base::fail("ONNX Runtime initialization failed: Failed to access ONNX Runtime environment");
    }
    // The environment was created at the verbose level; this raises it to fatal. It runs on each
    // call that gets this far, so a failure here is also retried by the next call.
    if (OrtStatus* st = s.runtime.api.get<slot::UpdateEnvWithCustomLogLevel>()(s.runtime.env, kFatal)) {
        return base::fail(ort_status_error(s.runtime.api, st));
    }
    // The pointer stays usable without the lock: the state is not destroyed, and runtime is not
    // assigned again once ready is set.
    return &s.runtime;
}

std::optional<std::string> ort_library_path() {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy made under the lock. It can hold a value although loading failed, because the
    // path is set before the attempt.
    return s.library_path;
}

std::optional<base::Error> last_ort_environment_error() {
    ProcessState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.last_error;
}

}  // namespace ostrelle::audio::noise
