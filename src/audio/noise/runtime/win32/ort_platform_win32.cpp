// ONNX Runtime's file on Windows. The published onnxruntime.dll delay-loads dxcore.dll for its
// device discovery; where the system lacks it the process would end at that first call, so it is
// loaded first and a failure makes the runtime count as unusable.
#include "audio/noise/runtime/ort_environment.h"

namespace ostrelle::audio::noise {

const char* runtime_library_name() { return "onnxruntime.dll"; }

std::vector<std::string> runtime_library_dependencies() { return {"dxcore.dll"}; }

}  // namespace ostrelle::audio::noise
