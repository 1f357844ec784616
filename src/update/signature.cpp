/*
 * Checks package bytes against a minisign signature and public key, and hands out a
 * VerifiedPackage only when the signed comment also names the expected release. Key and signature
 * arrive as Base64 of a whole text file whose lines hold Base64 again, so each is decoded twice.
 * verified_trusted_comment does the shared work in a fixed order: both files are parsed, key ids
 * compared, the data signature checked, then the comment's signature. verify_minisign drops the
 * resulting comment; verify_package compares it with the expected version and platform.
 */
#include "update/signature.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf.h"
#include "update/semver.h"

namespace ostrelle::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Both binary lines start with two algorithm letters and an eight-byte key id. With 32 key bytes
// and 64 signature bytes the lines decode to 42 and 74 bytes.
constexpr std::size_t kKeyLineBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureLineBytes = 2 + 8 + crypto_sign_BYTES;

tl::unexpected<UpdaterError> rejected(std::string message) {
    return updater_failure(UpdaterErrorKind::Signature, std::move(message));
}

// Base64 that decodes to UTF-8 text.
UpdaterResult<std::string> decode_text(std::string_view base64, std::string_view what) {
    auto bytes = base::base64_decode(base64);
    if (!bytes) return rejected(std::string(what) + " is not valid Base64");
    std::string text(bytes->begin(), bytes->end());
    // Also guarantees that the trusted comment quoted in a later error message is valid UTF-8.
    if (!base::validate_utf8(text)) return rejected(std::string(what) + " does not decode to text");
    return text;
}

// The lines of a file that ends with or without a line break; "\r\n" counts as a break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Removes a single final break. An additional blank line at the end still counts as a line and
    // makes the callers' line counts fail.
    if (text.ends_with('\n')) text.remove_suffix(1);
    while (true) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The lines are views into the caller's text, which must outlive them; both parsers keep
        // the decoded string in a local for that reason.
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// The exact size is what keeps the copies at fixed offsets in the parsers within bounds.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view base64, std::size_t size) {
    auto bytes = base::base64_decode(base64);
    if (!bytes || bytes->size() != size) return std::nullopt;
    return std::move(*bytes);
}

UpdaterResult<void> ensure_sodium() {
    // sodium_init returns 1 when the library is already initialised, so calling this before every
    // verification is fine; only a negative result is a failure.
    if (sodium_init() < 0) return updater_failure(UpdaterErrorKind::Other, "cannot initialise libsodium");
    return {};
}

// `signature` covers the data, or its hash when `prehashed` is set. `global_signature` covers
// `signature` followed by the trusted comment, which ties the comment to the data.
struct MinisignSignature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

UpdaterResult<MinisignSignature> parse_signature(std::string_view base64_signature_file) {
    auto text = decode_text(base64_signature_file, "signature");
    if (!text) return tl::unexpected(text.error());
    const auto lines = split_lines(*text);
    if (lines.size() != 4) return rejected("signature is not a four-line minisign signature");
    // Only the prefix of this line is checked. Its text is covered by neither signature and is not
    // kept.
    if (!lines[0].starts_with(kUntrustedPrefix)) return rejected("signature lacks its untrusted comment line");
    const auto signature_line = decode_exact(lines[1], kSignatureLineBytes);
    if (!signature_line) return rejected("signature line is malformed");
    if (!lines[2].starts_with(kTrustedPrefix)) return rejected("signature lacks its trusted comment line");
    const auto global_line = decode_exact(lines[3], crypto_sign_BYTES);
    if (!global_line) return rejected("global signature line is malformed");

    MinisignSignature signature;
    const auto& bytes = *signature_line;
    // The letters differ only in case: "ED" means the signature was made over a BLAKE2b hash of
    // the data, "Ed" over the data itself.
    if (bytes[0] == 'E' && bytes[1] == 'D') {
        signature.prehashed = true;
    } else if (bytes[0] == 'E' && bytes[1] == 'd') {
        signature.prehashed = false;
    } else {
        return rejected("signature algorithm is not supported");
    }
    std::copy_n(bytes.begin() + 2, 8, signature.key_id.begin());
    std::copy_n(bytes.begin() + 10, crypto_sign_BYTES, signature.signature.begin());
    // The prefix is cut off because the global signature is made over the comment text alone.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::copy_n(global_line->begin(), crypto_sign_BYTES, signature.global_signature.begin());
    return signature;
}

}  // namespace

UpdaterResult<MinisignPublicKey> parse_public_key(std::string_view base64_key_file) {
    auto text = decode_text(base64_key_file, "public key");
    if (!text) return tl::unexpected(text.error());
    const auto lines = split_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
        return rejected("public key is not a two-line minisign public key");
    }
    const auto bytes = decode_exact(lines[1], kKeyLineBytes);
    if (!bytes) return rejected("public key line is malformed");
    // A key is marked "Ed" for both kinds of signature, so "ED" is not accepted here.
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return rejected("public key algorithm is not supported");
    MinisignPublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
    return key;
}

namespace {

// The trusted comment of a valid signature.
UpdaterResult<std::string> verified_trusted_comment(std::span<const std::uint8_t> data,
                                                    std::string_view base64_signature_file,
                                                    std::string_view base64_key_file) {
    if (auto ready = ensure_sodium(); !ready) return tl::unexpected(ready.error());
    auto key = parse_public_key(base64_key_file);
    if (!key) return tl::unexpected(key.error());
    auto signature = parse_signature(base64_signature_file);
    if (!signature) return tl::unexpected(signature.error());
    // The id only gives a clearer message for a wrong key; it proves nothing by itself, and the
    // checks below decide.
    if (signature->key_id != key->key_id) return rejected("signature was made with another key");

    bool valid = false;
    if (signature->prehashed) {
        // Minisign hashes with unkeyed BLAKE2b at its full 64 bytes; another digest length would
        // make valid signatures fail.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(),
                                            key->key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(signature->signature.data(), data.data(), data.size(), key->key.data()) == 0;
    }
    if (!valid) return rejected("signature does not match the data");

    // Rebuilds the signed message: the 64 signature bytes, then the comment, in this order and
    // with nothing between. Until this check passes, the comment could have been changed without
    // affecting the data signature.
    std::vector<std::uint8_t> global(signature->signature.begin(), signature->signature.end());
    global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
    if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(), global.size(),
                                    key->key.data()) != 0) {
        return rejected("trusted comment signature does not verify");
    }
    // The comment is a member, not a local variable, so it would be copied without the explicit
    // move.
    return std::move(signature->trusted_comment);
}

// The closing space is part of the prefix, so a longer product name that merely starts the same
// way does not match. Writing and checking the comment share this constant.
constexpr std::string_view kCommentProduct = "ostrelle ";

// Whether `comment` names the expected version and platform.
bool names_release(std::string_view comment, const ExpectedRelease& expected) {
    // Anything after the first tab is ignored, which leaves room for further fields in the
    // comment.
    if (const auto tab = comment.find('\t'); tab != std::string_view::npos) comment = comment.substr(0, tab);
    if (!comment.starts_with(kCommentProduct)) return false;
    comment.remove_prefix(kCommentProduct.size());
    const auto space = comment.find(' ');
    if (space == std::string_view::npos) return false;
    // For "ostrelle v3.4.0 windows-x86_64" the version is "v3.4.0", which versions_equal accepts
    // for 3.4.0. The platform is everything after that space and must match byte for byte.
    return versions_equal(comment.substr(0, space), expected.version) && comment.substr(space + 1) == expected.platform;
}

}  // namespace

// Shows only that the key signed this data and comment, not which release the data belongs to;
// verify_package adds that.
UpdaterResult<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view base64_signature_file,
                                    std::string_view base64_key_file) {
    auto comment = verified_trusted_comment(data, base64_signature_file, base64_key_file);
    if (!comment) return tl::unexpected(comment.error());
    return {};
}

// Builds the form names_release takes apart. The version must not contain a space, since the first
// space there ends the version.
std::string release_trusted_comment(std::string_view version, std::string_view platform) {
    return fmt::format("{}{} {}", kCommentProduct, version, platform);
}

UpdaterResult<VerifiedPackage> verify_package(Package package, std::string_view signature,
                                              std::string_view public_key, const ExpectedRelease& expected) {
    auto comment = verified_trusted_comment(package.bytes, signature, public_key);
    if (!comment) return tl::unexpected(comment.error());
    // A correctly signed package of another version or platform passes the signature checks and is
    // stopped only here.
    if (!names_release(*comment, expected)) {
        return rejected(fmt::format("signature is for another release (\"{}\"), not {} for {}", *comment,
                                    expected.version, expected.platform));
    }
    // The bytes are moved only after both checks have passed; on failure they are released with
    // the by-value parameter.
    return VerifiedPackage(std::move(package.bytes));
}

}  // namespace ostrelle::update
