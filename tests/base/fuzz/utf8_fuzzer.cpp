// Any bytes as UTF-8, and as UTF-16 code units: the strict and lossy conversions must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf.h"

namespace {

using namespace ostrelle::base;

// Aborts rather than asserts, so a broken rule ends the run as a crash in a build with NDEBUG too.
void check(bool condition) {
    if (!condition) std::abort();
}

void check_utf8(std::string_view bytes) {
    const auto strict = utf8_to_utf16(bytes);
    const std::u16string lossy = utf8_to_utf16_lossy(bytes);
    const std::string repaired = utf8_lossy(bytes);
    check(strict.has_value() == validate_utf8(bytes).has_value());
    check(validate_utf8(repaired).has_value());
    // repaired has just passed validation, so it cannot equal the lone byte 0xFF, and a failed
    // conversion shows up as a mismatch.
    check(utf16_to_utf8(lossy).value_or("\xFF") == repaired);
    if (strict) {
        check(*strict == lossy);
        check(repaired == bytes);
    } else {
        check(lossy.find(u'\uFFFD') != std::u16string::npos);
    }
}

void check_utf16(std::u16string_view units) {
    const auto strict = utf16_to_utf8(units);
    const std::string lossy = utf16_to_utf8_lossy(units);
    check(validate_utf8(lossy).has_value());
    if (strict) {
        check(*strict == lossy);
        check(utf8_to_utf16(*strict).value_or(u"") == units);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    // An odd last byte is left out: 5 bytes give 2 units.
    std::u16string units(size / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The low byte comes first, so the bytes 3D D8 make the unit 0xD83D, an unpaired surrogate
        // unless a low one follows.
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    check_utf16(units);
    return 0;
}
