// The models built into this program: the generated store, its key and the catalog over them.
#include <fmt/format.h>

#include "audio/noise/store/load_model.h"
#include "audio/noise/store/model_key.h"
#include "audio/noise/store/protected_store.h"

namespace ostrelle::audio::noise {

seal::Key embedded_store_key() { return seal::Key(kModelKey); }

// A name must pass two tests: be one of the two constants, then have an entry in the store.
// Failing either gives the same message, so a file left out of the generated store reads like an
// unknown name.
base::Result<ModelBytes> embedded_model_bytes(std::string_view file_name) {
    if (file_name != kVadModelFile && file_name != kNoiseModelFile) {
        return base::fail(fmt::format("Embedded model not found: {}", file_name));
    }
    for (const SealedEntry& entry : embedded_store()) {
        if (entry.name == file_name) return open_store_entry(entry, embedded_store_key());
    }
    return base::fail(fmt::format("Embedded model not found: {}", file_name));
}

// The catalog holds a view of the static manifest text and a function, so building one per load
// deciphers nothing; that happens when load_model.cpp calls open.
ModelCatalog embedded_catalog() { return ModelCatalog{embedded_manifest(), embedded_model_bytes}; }

base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested) {
    // The runtime host comes first, so when it is unavailable its error is returned before any
    // model is deciphered.
    auto host = process_ort_host();
    if (!host) return tl::unexpected(host.error());
    OrtSessionFactory engine(std::move(*host));
    return load_noise_model(requested, embedded_catalog(), engine);
}

base::Result<std::unique_ptr<NoiseModelRuntime>> load_noise_model(const std::optional<std::string>& requested,
                                                                 platform::Platform& platform) {
    OrtSessionFactory engine(ort_host(platform));
    return load_noise_model(requested, embedded_catalog(), engine);
}

}  // namespace ostrelle::audio::noise
