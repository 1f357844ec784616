// Keys minted at run time and minisign signatures made with them, for tests. Nothing secret is
// ever written to disk.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelle::update::testing {

class MinisignSigner {
public:
    MinisignSigner();

    // Base64 of the two-line public-key file.
    std::string public_key() const;
    // Base64 of the four-line signature file; `prehashed` picks "ED" (BLAKE2b-512) over legacy "Ed".
    std::string sign(std::span<const std::uint8_t> data, bool prehashed = true,
                     std::string_view trusted_comment = "timestamp:1700000000\tfile:ostrelle-setup.exe") const;

    // The signature file's four lines before Base64, for tests that tamper with them.
    std::string sign_text(std::span<const std::uint8_t> data, bool prehashed, std::string_view trusted_comment) const;

    const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 64> secret_key_{};
};

std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string base64_of(std::string_view text);

}  // namespace ostrelle::update::testing
