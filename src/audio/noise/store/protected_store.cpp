#include "audio/noise/store/protected_store.h"

#include <fmt/format.h>

#include "audio/noise/store/model_key.h"

namespace ostrelle::audio::noise {

base::Result<ModelBytes> open_store_entry(const SealedEntry& entry, seal::Key key) {
    if (!seal::ready()) return base::fail("Failed to initialise libsodium");
    if (entry.sealed.size() < seal::kOverhead) return base::fail(fmt::format("Embedded model '{}' is damaged", entry.name));
    ModelBytes plain(entry.sealed.size() - seal::kOverhead);
    if (!seal::open(key, entry.name, entry.sealed, plain.bytes())) {
        return base::fail(fmt::format("Failed to decipher embedded model '{}'", entry.name));
    }
    return plain;
}

seal::Key embedded_store_key() { return seal::Key(kModelKey); }

base::Result<ModelBytes> embedded_model_bytes(std::string_view file_name) {
    if (file_name != kVadModelFile && file_name != kNoiseModelFile) {
        return base::fail(fmt::format("Embedded model not found: {}", file_name));
    }
    for (const SealedEntry& entry : embedded_store()) {
        if (entry.name == file_name) return open_store_entry(entry, embedded_store_key());
    }
    return base::fail(fmt::format("Embedded model not found: {}", file_name));
}

}  // namespace ostrelle::audio::noise
