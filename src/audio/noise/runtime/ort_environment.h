// ONNX Runtime as a process-wide resource: the library found and loaded once, its API table and
// one environment "default" whose logger reports only fatal diagnostics. Never unloaded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/noise/runtime/ort_api.h"
#include "base/error.h"
#include "platform/dynlib.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace ostrelle::audio::noise {

// What finding and loading the runtime needs from the machine.
struct OrtHost {
    platform::DynamicLibraries& libraries;
    platform::Environment& environment;
    platform::Paths& paths;
    platform::Files& files;
    std::function<base::Result<std::filesystem::path>()> working_directory;
    // Also look below the working directory and its parent (development builds only: a library
    // planted there would otherwise be loaded into the program).
    bool development_search;
};

// The build's setting for `development_search`.
bool development_runtime_search();
// The host of a machine's platform, with the real working directory and the build's setting.
OrtHost ort_host(platform::Platform& platform);
// The host of this process: its platform, the real working directory and the build's setting.
base::Result<OrtHost> process_ort_host();

// The runtime's file name on this machine ("onnxruntime.dll" on Windows).
const char* runtime_library_name();
// Libraries the runtime needs that must be loaded before it makes its environment, by bare name
// (searched safely by the loader), kept loaded for the life of the process.
std::vector<std::string> runtime_library_dependencies();
// The folder below the working directory that development layouts keep the runtime in.
inline constexpr const char* kDevelopmentFolder = "onnxruntime";

// Where to look for the runtime when ORT_DYLIB_PATH names no file, in order. Candidates below the
// executable need its path; the others need the working directory and development_search.
std::vector<std::filesystem::path> runtime_library_candidates(const std::optional<std::filesystem::path>& executable,
                                                              const std::optional<std::filesystem::path>& working_dir,
                                                              bool development_search);

// The minor version of a "major.minor.patch" text; 0 when that part is missing or not a number.
unsigned runtime_minor_version(std::string_view version);

// The library's API table and environment, valid until the process ends.
struct OrtRuntime {
    ort::OrtApiTable api;
    ort::OrtEnv* env = nullptr;
    std::string library_path;
};

// Chooses the library (logged), loads it and creates the environment the first time, and sets the
// environment's level to fatal. Errors read "ONNX Runtime initialization failed: ...". Concurrent
// callers wait for the first; after a failure the next call tries again with the same path.
base::Result<const OrtRuntime*> obtain_ort_runtime(OrtHost& host);

// The library path this process fixed by its first load, if any.
std::optional<std::string> ort_library_path();

// Why the last attempt to make the environment failed, with every cause (the error above carries
// only its summary).
std::optional<base::Error> last_ort_environment_error();

// The environment's logger: fatal diagnostics become one ERROR line, the rest is dropped.
void OSTRELLE_ORT_CALL ort_log_callback(void* param, int severity, const char* category, const char* log_id,
                                        const char* code_location, const char* message);

// The runtime's error text for a status, which is released.
base::Error ort_status_error(const ort::OrtApiTable& api, ort::OrtStatus* status);

}  // namespace ostrelle::audio::noise
