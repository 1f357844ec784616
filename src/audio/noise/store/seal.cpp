/*
 * Seals and opens byte strings with libsodium, laying out the nonce first, then the ciphertext
 * with its tag. Sealing derives the nonce from its inputs, while opening reads it from the front
 * of the entry and does not derive it again. ready() must have succeeded before either is used.
 */
#include "audio/noise/store/seal.h"

#include <sodium.h>

namespace ostrelle::audio::noise::seal {

namespace {

void derive_nonce(Key key, std::string_view name, std::span<const std::uint8_t> plain, std::uint8_t* nonce) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), kNonceSize);
    std::uint8_t length[8];
    // The name's length goes in first, low byte first, so that name and content cannot run
    // together: "ab" with "c" hashes differently from "a" with "bc".
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(name.size()) >> (8 * i));
    crypto_generichash_update(&state, length, sizeof(length));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    crypto_generichash_update(&state, plain.data(), plain.size());
    crypto_generichash_final(&state, nonce, kNonceSize);
}

}  // namespace

static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// sodium_init returns 1 when the library is already initialised, so repeated calls also succeed.
bool ready() { return sodium_init() >= 0; }

std::vector<std::uint8_t> seal(Key key, std::string_view name, std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> sealed(kOverhead + plain.size());
    derive_nonce(key, name, plain, sealed.data());
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceSize, &written, plain.data(), plain.size(),
                                               reinterpret_cast<const unsigned char*>(name.data()), name.size(),
                                               nullptr, sealed.data(), key.data());
    sealed.resize(kNonceSize + static_cast<std::size_t>(written));
    return sealed;
}

bool open(Key key, std::string_view name, std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plain) {
    // Both sizes must agree before anything is written: a sealed entry of 100 bytes needs a plain
    // buffer of exactly 60, since 24 + 16 are overhead.
    if (sealed.size() < kOverhead || plain.size() != sealed.size() - kOverhead) return false;
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain.data(), &written, nullptr, sealed.data() + kNonceSize, sealed.size() - kNonceSize,
        reinterpret_cast<const unsigned char*>(name.data()), name.size(), sealed.data(), key.data());
    if (rc != 0) {
        sodium_memzero(plain.data(), plain.size());
        return false;
    }
    return true;
}

}  // namespace ostrelle::audio::noise::seal
