/*
 * Opens one sealed store entry into a buffer sized for its plain text, with the entry's name as
 * part of what is authenticated.
 */
#include "audio/noise/store/protected_store.h"

#include <fmt/format.h>


namespace ostrelle::audio::noise {

base::Result<ModelBytes> open_store_entry(const SealedEntry& entry, seal::Key key) {
    if (!seal::ready()) return base::fail("Failed to initialise libsodium");
    // Guards the subtraction below, which would wrap around to a huge size for an entry shorter
    // than the overhead.
    if (entry.sealed.size() < seal::kOverhead) return base::fail(fmt::format("Embedded model '{}' is damaged", entry.name));
    ModelBytes plain(entry.sealed.size() - seal::kOverhead);
    if (!seal::open(key, entry.name, entry.sealed, plain.bytes())) {
        return base::fail(fmt::format("Failed to decipher embedded model '{}'", entry.name));
    }
    return plain;
}

}  // namespace ostrelle::audio::noise
