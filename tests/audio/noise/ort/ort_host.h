// ONNX Runtime for tests on both machines: the real library of this build, found through
// ORT_DYLIB_PATH on Linux (the path the build was configured with) and beside the test program on
// Windows, where the build copies it.
#pragma once

#include <filesystem>
#include <string>

#include "audio/noise/runtime/ort_environment.h"

namespace ostrelle::audio::noise::testing {

OrtHost test_ort_host();

// The espeak-ng speech the build made for the tests, at its own rate.
std::filesystem::path speech_wav();

}  // namespace ostrelle::audio::noise::testing
