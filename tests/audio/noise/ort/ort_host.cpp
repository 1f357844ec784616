/*
 * Builds the OrtHost that tests give to the session factory: the native platform's services, with
 * the environment wrapped so that a build-defined library path answers for ORT_DYLIB_PATH. Other
 * variables, or all of them without that definition, go to the real environment.
 */
#include "audio/noise/ort/ort_host.h"

#include <optional>

#include "platform/native_platform.h"

namespace ostrelle::audio::noise::testing {

namespace {

// The platform's environment with ORT_DYLIB_PATH set as the build says.
class LibraryEnvironment final : public platform::Environment {
public:
    explicit LibraryEnvironment(platform::Environment& inner) : inner_(inner) {}
    std::optional<std::string> get(std::string_view name) const override {
#ifdef OSTRELLE_TEST_ORT_LIBRARY
        if (name == "ORT_DYLIB_PATH") return std::string(OSTRELLE_TEST_ORT_LIBRARY);
#endif
        return inner_.get(name);
    }

private:
    platform::Environment& inner_;
};

}  // namespace

OrtHost test_ort_host() {
    platform::Platform& p = ostrelle::testing::native_platform();
    // Static, so the wrapper outlives this call and is shared by every host returned.
    static LibraryEnvironment environment(p.environment);
    return OrtHost{p.libraries, environment, p.paths, p.files,
                   [] { return base::Result<std::filesystem::path>(std::filesystem::current_path()); }, false};
}

std::filesystem::path speech_wav() { return OSTRELLE_TEST_SPEECH_WAV; }

}  // namespace ostrelle::audio::noise::testing
