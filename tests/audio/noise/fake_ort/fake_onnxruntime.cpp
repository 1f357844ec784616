// A stand-in for the ONNX Runtime library that drives the loader's failures: a scripted version
// text, no API table, a failing environment, or (built with FAKE_ORT_NO_EXPORT) no OrtGetApiBase at
// all. It makes environments but never sessions. Tests script it through fake_ort_configure after
// opening it at the path the loader will use, which shares the one loaded copy.
#include <array>
#include <cstring>
#include <string>

#include "audio/noise/runtime/ort_api.h"

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace ostrelle::audio::noise::ort;

struct FakeStatus {
    int code;
    std::string message;
};

std::string version = "1.22.0";
int mode = 0;  // 0 working, 1 no API table, 2 environment creation fails
int environments = 0;

#ifndef FAKE_ORT_NO_EXPORT
int env_object = 0;

OrtStatus* make_status(const char* message) { return reinterpret_cast<OrtStatus*>(new FakeStatus{1, message}); }

int OSTRELLE_ORT_CALL get_error_code(const OrtStatus* s) { return reinterpret_cast<const FakeStatus*>(s)->code; }
const char* OSTRELLE_ORT_CALL get_error_message(const OrtStatus* s) {
    return reinterpret_cast<const FakeStatus*>(s)->message.c_str();
}
void OSTRELLE_ORT_CALL release_status(OrtStatus* s) { delete reinterpret_cast<FakeStatus*>(s); }
OrtStatus* OSTRELLE_ORT_CALL create_env(LoggingFunction, void*, int, const char*, OrtEnv** out) {
    if (mode == 2) return make_status("the fake runtime refuses to make an environment");
    ++environments;
    *out = reinterpret_cast<OrtEnv*>(&env_object);
    return nullptr;
}
OrtStatus* OSTRELLE_ORT_CALL enable_telemetry(const OrtEnv*) { return nullptr; }
OrtStatus* OSTRELLE_ORT_CALL update_level(OrtEnv*, int) { return nullptr; }
void OSTRELLE_ORT_CALL release_env(OrtEnv*) {}
OrtStatus* OSTRELLE_ORT_CALL create_options(OrtSessionOptions**) { return make_status("the fake runtime makes no sessions"); }

template <class Slot>
void put(std::array<void*, slot::kSlotsRead>& table, typename Slot::Type fn) {
    std::memcpy(&table[Slot::index], &fn, sizeof(fn));
}

const std::array<void*, slot::kSlotsRead>& api_table() {
    static const auto table = [] {
        std::array<void*, slot::kSlotsRead> t{};
        put<slot::GetErrorCode>(t, get_error_code);
        put<slot::GetErrorMessage>(t, get_error_message);
        put<slot::ReleaseStatus>(t, release_status);
        put<slot::CreateEnvWithCustomLogger>(t, create_env);
        put<slot::EnableTelemetryEvents>(t, enable_telemetry);
        put<slot::UpdateEnvWithCustomLogLevel>(t, update_level);
        put<slot::ReleaseEnv>(t, release_env);
        put<slot::CreateSessionOptions>(t, create_options);
        return t;
    }();
    return table;
}

const void* OSTRELLE_ORT_CALL get_api(std::uint32_t requested) {
    if (mode == 1 || requested != kApiVersion) return nullptr;
    return api_table().data();
}
const char* OSTRELLE_ORT_CALL get_version() { return version.c_str(); }

const OrtApiBase base{get_api, get_version};
#endif

}  // namespace

FAKE_EXPORT void fake_ort_configure(const char* version_text, int fake_mode) {
    version = version_text;
    mode = fake_mode;
}

FAKE_EXPORT int fake_ort_environments() { return environments; }

#ifndef FAKE_ORT_NO_EXPORT
FAKE_EXPORT const OrtApiBase* OSTRELLE_ORT_CALL OrtGetApiBase() { return &base; }
#endif
