// The protected model store: the model files carried inside the program, enciphered (seal.h), and
// opened into self-wiping buffers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "audio/noise/store/model_bytes.h"
#include "audio/noise/store/seal.h"
#include "base/error.h"

namespace ostrelle::audio::noise {

struct SealedEntry {
    std::string_view name;
    std::span<const std::uint8_t> sealed;
};

// The entry's plain bytes, or an error when it was not sealed with `key` under its own name or
// was altered. Nothing of the plain text survives a failure.
base::Result<ModelBytes> open_store_entry(const SealedEntry& entry, seal::Key key);

// The file names of the two models the program carries.
inline constexpr std::string_view kNoiseModelFile = "v3.onnx";
inline constexpr std::string_view kVadModelFile = "vad_v3.onnx";

// The store built into this program (generated at build time) and its key (a build setting).
std::span<const SealedEntry> embedded_store();
seal::Key embedded_store_key();
// The embedded manifest text.
std::string_view embedded_manifest();

// "v3.onnx" and "vad_v3.onnx" from the embedded store, names compared exactly; any other name is
// "Embedded model not found: {}".
base::Result<ModelBytes> embedded_model_bytes(std::string_view file_name);

}  // namespace ostrelle::audio::noise
