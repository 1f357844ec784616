/*
 * Turns system errors and GUIDs into text and reads GUID text back. guid_text and parse_guid share
 * one layout, hex groups of 8-4-4-4-12 digits, so whatever the first writes, in either case and
 * with or without braces, the second reads back to an equal value. No state is kept between calls,
 * and malformed GUID text yields an empty optional.
 */
#include "setup_common/win_types.h"

#include <fmt/format.h>

#include "platform/system_error.h"

namespace ostrelle::setup {

std::string OsError::text() const {
    std::string trimmed = message;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r' ||
                                trimmed.back() == '\n')) {
        trimmed.pop_back();
    }
    // Trimming comes first so that the code's suffix follows the last word instead of a line
    // break.
    if (!code) return trimmed;
    return platform::SystemError{*code, std::move(trimmed)}.text();
}

std::string guid_text(const Guid& guid, bool braces, bool upper) {
    std::string text = upper ? fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-", guid.data1, guid.data2, guid.data3,
                                           guid.data4[0], guid.data4[1])
                             : fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-", guid.data1, guid.data2, guid.data3,
                                           guid.data4[0], guid.data4[1]);
    for (std::size_t i = 2; i < 8; ++i) {
        text += upper ? fmt::format("{:02X}", guid.data4[i]) : fmt::format("{:02x}", guid.data4[i]);
    }
    return braces ? "{" + text + "}" : text;
}

namespace {

// Empty text fails instead of reading as 0. Callers pass at most 8 digits, well within the 16 that
// the value can hold.
std::optional<std::uint64_t> hex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace

std::optional<Guid> parse_guid(std::string_view text) {
    // 38 is 36 plus both braces; with only one brace the length is 37 and the next check refuses
    // it.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    const auto d1 = hex(text.substr(0, 8));
    const auto d2 = hex(text.substr(9, 4));
    const auto d3 = hex(text.substr(14, 4));
    if (!d1 || !d2 || !d3) return std::nullopt;
    Guid guid{static_cast<std::uint32_t>(*d1), static_cast<std::uint16_t>(*d2), static_cast<std::uint16_t>(*d3), {}};
    // The last two groups joined give 16 digits, two per byte: in "BFC108002BE10318", i = 2 reads
    // "08".
    const std::string tail = std::string(text.substr(19, 4)) + std::string(text.substr(24, 12));
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = hex(std::string_view(tail).substr(i * 2, 2));
        if (!byte) return std::nullopt;
        guid.data4[i] = static_cast<std::uint8_t>(*byte);
    }
    return guid;
}

}  // namespace ostrelle::setup
