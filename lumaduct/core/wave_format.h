// Pure functions over wave formats (a 40-byte WAVEFORMATEXTENSIBLE buffer; a plain WAVEFORMATEX
// uses its first 18 bytes) and kernel-streaming data formats. No allocation, no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ks_types.h"
#include "core/status.h"

namespace lumaduct::core {

using WaveFormat = WaveFormatExtensible;
static_assert(sizeof(WaveFormat) == 40);

inline constexpr std::uint32_t kDefaultChannelMask = 0xFFFFFFFFu;  // "use the default" marker
inline constexpr std::uint32_t kDataFormatHeaderBytes = 64;
inline constexpr std::uint32_t kMinWaveDataFormatBytes = 82;    // header + WAVEFORMATEX
inline constexpr std::uint32_t kMinDsoundDataFormatBytes = 90;  // header + 8 + WAVEFORMATEX
inline constexpr std::uint32_t kExtensibleDataFormatBytes = 104;
inline constexpr std::uint16_t kExtensibleExtraBytes = 22;

std::uint32_t default_channel_mask(std::uint32_t channels);
std::uint32_t count_set_bits(std::uint32_t value);

bool format_is_extensible(const WaveFormat& f);
// The subformat: the field itself when extensible, else the base audio identifier with the tag.
Guid format_subformat(const WaveFormat& f);
bool format_has_identity(const WaveFormat& f);
bool format_is_well_formed(const WaveFormat& f);
bool format_is_supported(const WaveFormat& f);
bool format_is_pcm_or_float(const WaveFormat& f);
void make_extensible(WaveFormat& f, bool keep_tag);
std::uint8_t silence_byte(const WaveFormat& f);

// container 0 takes the smallest that holds the bits; mask kDefaultChannelMask takes the
// default for the channel count. Returns false when no valid format can be built.
bool build_wave_format(std::uint32_t rate, std::uint32_t bits, std::uint32_t channels, std::uint32_t container,
                       std::uint32_t mask, bool force_extensible, bool is_float, WaveFormat& out);
bool build_simple_format(std::uint32_t rate, std::uint32_t bits, std::uint32_t channels, bool is_float,
                         WaveFormat& out);

struct SignalProcessingMode {
    bool present = false;
    Guid mode{};
};

// Parses a KSDATAFORMAT (with its wave format and optional attribute list) from `data`, of which
// `available` bytes may be read. `limit` (0 = none) is the caller's bound on the format size.
// Nothing outside the available bytes is ever read: a format or attribute list that claims more
// is refused with STATUS_INVALID_PARAMETER. STATUS_MORE_ENTRIES counts as success.
NtStatus parse_data_format(const void* data, std::size_t available, std::uint32_t limit, SignalProcessingMode* mode,
                           bool skip_attributes, WaveFormat& out);

// A stream's format as its creation and a later change take it: parsed with the attribute list
// skipped, refused with STATUS_NO_MATCH unless supported, and made extensible; `was_extensible`
// says whether it came so.
NtStatus parse_stream_format(const void* data, std::size_t available, WaveFormat& out, bool& was_extensible);

// Writes a KSDATAFORMAT header followed by the format; returns its size (82 + extra size), or 0
// when `capacity` cannot hold it.
std::uint32_t write_data_format(const WaveFormat& f, void* out, std::size_t capacity);

}  // namespace lumaduct::core
