// ONNX Runtime's file on the simulated machine: the Linux build of the same release.
#include "audio/noise/runtime/ort_environment.h"

namespace ostrelle::audio::noise {

const char* runtime_library_name() { return "libonnxruntime.so.1"; }

std::vector<std::string> runtime_library_dependencies() { return {}; }

}  // namespace ostrelle::audio::noise
