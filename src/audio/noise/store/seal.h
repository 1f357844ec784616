// The cipher of the protected model store: XChaCha20-Poly1305 (IETF) with the entry's name as
// associated data, so an entry cannot be passed off under another name. The nonce is derived from
// the key, the name and the content (keyed BLAKE2b), so sealing is reproducible and a nonce is
// never reused for different content. A sealed entry is nonce ‖ ciphertext ‖ tag.
//
// Used by the build's sealing tool as well as the program, so it depends on libsodium alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ostrelle::audio::noise::seal {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

using Key = std::span<const std::uint8_t, kKeySize>;

// False when libsodium cannot start (no usable random source).
bool ready();

std::vector<std::uint8_t> seal(Key key, std::string_view name, std::span<const std::uint8_t> plain);

// Deciphers `sealed` into `plain`, which holds exactly sealed.size() − kOverhead bytes. False when
// the entry was not sealed with this key under this name, or was altered; `plain` is then zero.
bool open(Key key, std::string_view name, std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plain);

}  // namespace ostrelle::audio::noise::seal
