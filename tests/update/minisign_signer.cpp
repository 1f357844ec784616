/*
 * Makes a throwaway Ed25519 key pair with libsodium and writes minisign key and signature texts
 * from it. The constructor fills the pair and a random key id, and the const methods only read
 * them, so a signer's public key always matches its signatures. The signing path builds the
 * four-line text first, then encodes that whole text, so its binary lines end up in Base64 twice.
 */
#include "minisign_signer.h"

#include <sodium.h>

#include <stdexcept>

#include "base/base64.h"

namespace ostrelle::update::testing {

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
    return base::base64_encode(bytes);
}

}  // namespace

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string base64_of(std::string_view text) {
    return base64(bytes_of(text));
}

MinisignSigner::MinisignSigner() {
    // sodium_init returns 1 when the library is already running, so a second signer in the same
    // process passes; only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignSigner::public_key() const {
    // The key line holds 2 marker bytes, 8 id bytes and 32 key bytes, 42 in all.
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), public_key_.begin(), public_key_.end());
    return base64_of("untrusted comment: minisign public key\n" + base64(line) + "\n");
}

std::string MinisignSigner::sign_text(std::span<const std::uint8_t> data, bool prehashed,
                                      std::string_view trusted_comment) const {
    std::array<std::uint8_t, 64> signature{};
    if (prehashed) {
        std::array<std::uint8_t, 64> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_key_.data());
    }
    std::vector<std::uint8_t> line = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());

    // The global signature covers the 64 raw signature bytes and then the comment, without its
    // prefix or newline. The marker and key id stay outside both signatures.
    std::vector<std::uint8_t> global_data(signature.begin(), signature.end());
    global_data.insert(global_data.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, global_data.data(), global_data.size(), secret_key_.data());

    return "untrusted comment: signature from the test key\n" + base64(line) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string MinisignSigner::sign(std::span<const std::uint8_t> data, bool prehashed,
                                 std::string_view trusted_comment) const {
    return base64_of(sign_text(data, prehashed, trusted_comment));
}

}  // namespace ostrelle::update::testing
