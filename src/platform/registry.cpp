/*
 * Translates between C++ values and the type-plus-bytes form a registry value is stored in. The
 * RegistryValue factories encode, and registry_text decodes the string types only. Text passes
 * through UTF-16 in both directions by lossy conversion, so malformed text is replaced instead of
 * failing the call. Nothing here keeps state.
 */
#include "platform/registry.h"

#include "base/utf.h"

namespace ostrelle::platform {

namespace {

// Appends low byte first, then a two-byte NUL: "A" becomes 41 00 00 00. It never clears `out`,
// which lets multi_string chain calls.
void append_utf16le(std::vector<std::uint8_t>& out, std::string_view utf8) {
    for (char16_t u : base::utf8_to_utf16_lossy(utf8)) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

}  // namespace

RegistryValue RegistryValue::string(std::string_view utf8, RegistryType type) {
    RegistryValue v{type, {}};
    append_utf16le(v.data, utf8);
    return v;
}

RegistryValue RegistryValue::multi_string(const std::vector<std::string>& utf8_strings) {
    RegistryValue v{RegistryType::MultiString, {}};
    for (const std::string& s : utf8_strings) append_utf16le(v.data, s);
    // This extra NUL ends the list: {"a", "b"} takes 10 bytes, an empty list just these two.
    v.data.push_back(0);
    v.data.push_back(0);
    return v;
}

// Little-endian: 0x12345678 is stored as 78 56 34 12.
RegistryValue RegistryValue::dword(std::uint32_t value) {
    return RegistryValue{RegistryType::Dword,
                         {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)}};
}

RegistryValue RegistryValue::binary(std::vector<std::uint8_t> bytes) {
    return RegistryValue{RegistryType::Binary, std::move(bytes)};
}

std::optional<std::string> registry_text(const RegistryValue& value) {
    if (value.type != RegistryType::String && value.type != RegistryType::ExpandString &&
        value.type != RegistryType::MultiString) {
        return std::nullopt;
    }
    // An odd trailing byte cannot hold a UTF-16 unit and is dropped.
    std::u16string units;
    units.reserve(value.data.size() / 2);
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
        units += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    }
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Trailing NULs are already gone, so only separators turn into line feeds: a, NUL, b, NUL, NUL
    // reads as "a\nb".
    if (value.type == RegistryType::MultiString) {
        for (char16_t& u : units) {
            if (u == u'\0') u = u'\n';
        }
    }
    return base::utf16_to_utf8_lossy(units);
}

}  // namespace ostrelle::platform
