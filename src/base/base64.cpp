/*
 * Converts bytes to padded base64 text and back, strictly. Encoding packs three bytes into a
 * 24-bit group and looks up four 6-bit indices in the alphabet. Decoding uses the inverse table,
 * built from that same alphabet at compile time, and checks length, then padding and characters,
 * before it builds any output; leftover bits are checked last.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>

namespace ostrelle::base {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real entries are 0 to 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        // The cast keeps the index within 0 to 255 where char is signed.
        table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Bytes 4D 61 6E give indices 19, 22, 5 and 46, so "TWFu".
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += kAlphabet[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    // The missing low bits are zero: a lone 4D gives indices 19 and 16, so "TQ==".
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += kAlphabet[(group >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return fail(fmt::format("invalid base64: length {} is not a multiple of 4", text.size()));
    }
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so size() - 2 is in range. At most two
    // "=" are stripped; a third stays among the data characters and fails below.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data_chars = text.size() - padding;

    for (std::size_t i = 0; i < data_chars; ++i) {
        if (kDecodeTable[static_cast<std::uint8_t>(text[i])] != kNotInAlphabet) continue;
        if (text[i] == '=') return fail(fmt::format("invalid base64: padding at offset {} before the end", i));
        return fail(fmt::format("invalid base64: character 0x{:02X} at offset {}",
                                static_cast<unsigned>(static_cast<std::uint8_t>(text[i])), i));
    }

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int bit_count = 0;
    // For "TQ==", 19 and 16 make the 12-bit value 1232; shifting out 4 bits yields 77 (4D) and
    // leaves zero. "TR==" would leave 1 and be rejected.
    for (std::size_t i = 0; i < data_chars; ++i) {
        bits = (bits << 6) | kDecodeTable[static_cast<std::uint8_t>(text[i])];
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    // What is left over must be the zero fill of the last character; anything else means the text
    // was not produced by an encoder, or was cut or altered.
    if (bits != 0) return fail("invalid base64: non-zero bits after the last byte");
    return out;
}

}  // namespace ostrelle::base
