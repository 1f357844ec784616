// libFuzzer target for the data-format parser: arbitrary bytes as the format a caller hands the
// driver, with the first bytes choosing the caller's limit and the attribute options. Whatever
// the parser accepts must be a well-formed format that survives a write and a re-parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/wave_format.h"

using namespace lumaduct::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t options = data[0];
    const std::uint8_t limit_choice = data[1];
    data += 2;
    size -= 2;
    // An exact-size heap copy, so that AddressSanitizer sees any read past the caller's bytes.
    std::vector<std::uint8_t> bytes(data, data + size);

    std::uint32_t limit = 0;
    if ((options & 0x1) != 0) limit = limit_choice;
    if ((options & 0x2) != 0) limit = static_cast<std::uint32_t>(size);

    SignalProcessingMode mode;
    WaveFormat format{};
    const bool skip = (options & 0x4) != 0;
    const NtStatus status =
        parse_data_format(bytes.data(), bytes.size(), limit, (options & 0x8) != 0 ? &mode : nullptr, skip, format);
    if (!nt_success(status)) return 0;

    if (!format_is_well_formed(format)) std::abort();
    std::uint8_t written[kExtensibleDataFormatBytes];
    const std::uint32_t n = write_data_format(format, written, sizeof written);
    if (n != 0) {
        WaveFormat again{};
        if (!nt_success(parse_data_format(written, n, 0, nullptr, true, again))) std::abort();
        if (std::memcmp(&again.format, &format.format, 4) != 0) std::abort();
    }
    if (format_is_supported(format)) {
        WaveFormat extensible = format;
        if (!format_is_extensible(extensible)) make_extensible(extensible, false);
        if (!format_is_pcm_or_float(extensible)) std::abort();
    }
    return 0;
}
