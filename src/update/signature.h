// minisign signatures, verified with libsodium. The public key is the Base64 of a two-line
// minisign public-key file (an untrusted comment line, then the Base64 of "Ed", an 8-byte key id
// and the Ed25519 key); a signature is the Base64 of a four-line minisign signature file (an
// untrusted comment, the Base64 of the algorithm, key id and signature, a trusted comment, and the
// Base64 of the global signature over the signature and the trusted comment).
//
// Algorithm "ED" signs the BLAKE2b-512 hash of the data, the legacy "Ed" the data itself; nothing
// else is accepted. Whatever is malformed fails: the check fails closed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update/checker.h"

namespace ostrelle::update {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Failures are UpdaterErrorKind::Signature.
UpdaterResult<MinisignPublicKey> parse_public_key(std::string_view base64_key_file);

// Whether `data` carries a valid signature by `public_key`; failures are UpdaterErrorKind::Signature.
UpdaterResult<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view base64_signature_file,
                                    std::string_view base64_key_file);

// What a release's signature carries as its trusted comment: "ostrelle <version> <platform>" (for
// example "ostrelle 3.4.0 windows-x86_64"), optionally followed by a tab and more. The manifest is
// not signed, so only this ties a signed package to the version and platform it is offered as:
// without it an older, genuinely signed installer could be served as a newer version.
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// The package, once its signature verified and its trusted comment names `expected`; the bytes are
// moved, never copied.
UpdaterResult<VerifiedPackage> verify_package(Package package, std::string_view signature,
                                              std::string_view public_key, const ExpectedRelease& expected);

}  // namespace ostrelle::update
