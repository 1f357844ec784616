/*
 * Builds, checks, parses and writes wave formats held in a 40-byte buffer. The predicates stack
 * up: identity and subformat feed the well-formed check, which asks whether the fields agree,
 * while the supported check sets the narrower ranges a stream must meet. The two builders share
 * work by calling each other for the cases each handles. Parsing reads untyped bytes at fixed
 * offsets, checks sizes before each read, and assigns the caller's format only once its own checks
 * have passed. Nothing is kept between calls.
 */
#include "core/wave_format.h"

namespace lumaduct::core {
namespace {

constexpr Guid kBaseAudioSubtype = KSDATAFORMAT_SUBTYPE_PCM;  // {xxxxxxxx-0000-0010-8000-00AA00389B71}

// Compares all of the identifier except data1, the part that carries the format tag. A subformat
// that passes can therefore be expressed as a wave tag.
bool base_form(const Guid& g) {
    return g.data2 == kBaseAudioSubtype.data2 && g.data3 == kBaseAudioSubtype.data3 &&
           __builtin_memcmp(g.data4, kBaseAudioSubtype.data4, sizeof g.data4) == 0;
}

}  // namespace

// For the listed counts the mask has one bit per channel, for example 0x33 has four and 0x60F six.
// Any other count gives 0, which build_wave_format stores as the mask and does not treat as a
// failure.
std::uint32_t default_channel_mask(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return 0x4;
        case 2:
            return 0x3;
        case 4:
            return 0x33;
        case 6:
            return 0x60F;
        case 8:
            return 0x63F;
        default:
            return 0;
    }
}

std::uint32_t count_set_bits(std::uint32_t value) {
    std::uint32_t n = 0;
    // Each step clears the lowest set bit, so the loop runs once per set bit: 0x33, 0x32, 0x30,
    // 0x20, 0 counts four.
    for (; value != 0; value &= value - 1) ++n;
    return n;
}

bool format_is_extensible(const WaveFormat& f) {
    // Both tests matter: a PCM tag makes the format plain whatever its extra size, and fewer than
    // 22 extra bytes cannot hold the valid bits, mask and subformat.
    return f.format.format_tag != WAVE_FORMAT_PCM && f.format.extra_size >= kExtensibleExtraBytes;
}

Guid format_subformat(const WaveFormat& f) {
    if (format_is_extensible(f)) return f.sub_format;
    Guid g = kBaseAudioSubtype;
    // The tag replaces data1 of the base identifier, so a plain PCM or float tag yields the
    // matching KSDATAFORMAT_SUBTYPE value and callers can compare plain and extensible formats
    // alike.
    g.data1 = f.format.format_tag;
    return g;
}

bool format_has_identity(const WaveFormat& f) {
    if (f.format.format_tag != 0) return true;
    if (f.format.extra_size == 0) return false;
    return !guid_is_null(format_subformat(f));
}

bool format_is_well_formed(const WaveFormat& f) {
    const WaveFormatEx& w = f.format;
    if (!format_has_identity(f) || w.samples_per_sec == 0 || w.bits_per_sample == 0 || w.bits_per_sample % 8 != 0 ||
        w.channels == 0) {
        return false;
    }
    // 64-bit products: a 32-bit overflow must not make a wrong average look consistent.
    if (std::uint64_t{w.avg_bytes_per_sec} == std::uint64_t{w.block_align} * w.samples_per_sec &&
        w.block_align != std::uint32_t{w.bits_per_sample / 8u} * w.channels) {
        return false;
    }
    if (format_is_extensible(f)) {
        // An extra size of 22 or more is accepted only with the extensible tag, so a float tag
        // followed by that many extra bytes is refused.
        if (w.format_tag != WAVE_FORMAT_EXTENSIBLE) return false;
        if (!base_form(f.sub_format)) return false;
        if (f.valid_bits < 1 || f.valid_bits > w.bits_per_sample) return false;
    }
    return true;
}

bool format_is_pcm_or_float(const WaveFormat& f) {
    const Guid sub = format_subformat(f);
    return sub == KSDATAFORMAT_SUBTYPE_PCM || sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
}

// Does not test that the bits are a multiple of 8; parse_stream_format calls it on a format that
// has already passed format_is_well_formed.
bool format_is_supported(const WaveFormat& f) {
    const WaveFormatEx& w = f.format;
    if (!format_is_pcm_or_float(f)) return false;
    // Together with the block check in format_is_well_formed, this equality ties the block size to
    // channels times sample bytes.
    if (std::uint64_t{w.avg_bytes_per_sec} != std::uint64_t{w.samples_per_sec} * w.block_align) return false;
    if (format_is_extensible(f) && f.valid_bits < 8) return false;
    if (w.samples_per_sec < 1000 || w.samples_per_sec > 384000) return false;
    if (w.bits_per_sample < 8 || w.bits_per_sample > 32) return false;
    if (w.channels < 1 || w.channels > 32) return false;
    const std::uint32_t bytes = w.bits_per_sample / 8u;
    return bytes >= 1 && bytes <= 4;
}

// Meant for a plain format: the subformat is derived from the tag, so a format already tagged
// extensible would have its subformat reset to PCM. The tag must be read before it is overwritten.
// With keep_tag the tag and extra size stay, so format_is_extensible may still say no.
void make_extensible(WaveFormat& f, bool keep_tag) {
    f.sub_format =
        f.format.format_tag == WAVE_FORMAT_IEEE_FLOAT ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    if (!keep_tag) {
        f.format.format_tag = WAVE_FORMAT_EXTENSIBLE;
        f.format.extra_size = kExtensibleExtraBytes;
    }
    f.valid_bits = f.format.bits_per_sample;
    f.channel_mask = default_channel_mask(f.format.channels);
}

std::uint8_t silence_byte(const WaveFormat& f) {
    // 8-bit PCM samples are unsigned with their midpoint at 0x80; wider integer samples and floats
    // are silent when all their bytes are zero.
    return f.format.bits_per_sample == 8 ? 0x80 : 0x00;
}

bool build_simple_format(std::uint32_t rate, std::uint32_t bits, std::uint32_t channels, bool is_float,
                         WaveFormat& out) {
    if (rate == 0 || bits == 0 || channels == 0) return false;
    const bool plain_bits = is_float ? bits == 32 : (bits == 8 || bits == 16);
    if (!plain_bits || (channels != 1 && channels != 2)) {
        // This cannot recurse endlessly: build_wave_format calls back only for plain bits with one
        // or two channels, which is exactly what is not forwarded here.
        return build_wave_format(rate, bits, channels, 0, kDefaultChannelMask, false, is_float, out);
    }
    WaveFormat f{};
    f.format.format_tag = is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    f.format.channels = static_cast<std::uint16_t>(channels);
    f.format.samples_per_sec = rate;
    f.format.bits_per_sample = static_cast<std::uint16_t>(bits);
    f.format.block_align = static_cast<std::uint16_t>(channels * (bits / 8));
    // The product is taken in 64 bits because the rate has no upper bound here; an average that
    // does not fit its 32-bit field is refused instead of being cut off.
    const std::uint64_t avg = std::uint64_t{rate} * f.format.block_align;
    if (avg > 0xFFFFFFFFu) return false;
    f.format.avg_bytes_per_sec = static_cast<std::uint32_t>(avg);
    f.format.extra_size = 0;
    if (!format_is_well_formed(f)) return false;
    out = f;
    return true;
}

bool build_wave_format(std::uint32_t rate, std::uint32_t bits, std::uint32_t channels, std::uint32_t container,
                       std::uint32_t mask, bool force_extensible, bool is_float, WaveFormat& out) {
    if (rate == 0 || bits == 0 || channels == 0) return false;
    // Whole bytes, rounded up: 20 bits need 3. Dividing first avoids the wrap that adding 7 to a
    // huge bit count would cause.
    const std::uint32_t smallest = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    if (container == 0) container = smallest;
    if (container < smallest) return false;

    const bool plain_bits = is_float ? bits == 32 : (bits == 8 || bits == 16);
    // The plain form has no place for a mask, a padded container or more than two channels'
    // layout, so it is used only when none of that would be lost. Stereo with mask 0x3 qualifies;
    // stereo with another explicit mask stays extensible.
    if (!force_extensible && plain_bits && (channels == 1 || channels == 2) && bits == container * 8 &&
        (mask == kDefaultChannelMask || mask == default_channel_mask(channels))) {
        return build_simple_format(rate, bits, channels, is_float, out);
    }

    // The 16-bit fields of the format bound what can be described at all.
    const std::uint64_t block_align = std::uint64_t{channels} * container;
    // For huge inputs this product can wrap, but then block_align is already above 0xFFFF and the
    // test below refuses it. With a block size in range the product fits easily.
    const std::uint64_t avg = block_align * rate;
    if (channels > 0xFFFF || container * 8ull > 0xFFFF || bits > 0xFFFF || block_align > 0xFFFF || avg > 0xFFFFFFFFu) {
        return false;
    }
    WaveFormat f{};
    f.format.format_tag = WAVE_FORMAT_EXTENSIBLE;
    f.format.channels = static_cast<std::uint16_t>(channels);
    f.format.samples_per_sec = rate;
    // The container size goes here and the real precision in valid_bits: 24 bits in a 4-byte
    // container gives 32 and 24.
    f.format.bits_per_sample = static_cast<std::uint16_t>(container * 8);
    f.valid_bits = static_cast<std::uint16_t>(bits);
    f.format.extra_size = kExtensibleExtraBytes;
    f.sub_format = is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    f.channel_mask = mask == kDefaultChannelMask ? default_channel_mask(channels) : mask;
    f.format.block_align = static_cast<std::uint16_t>(block_align);
    f.format.avg_bytes_per_sec = static_cast<std::uint32_t>(avg);
    if (!format_is_well_formed(f)) return false;
    out = f;
    return true;
}

namespace {

constexpr std::uint32_t kAttributeHeaderBytes = 24;
constexpr std::uint32_t kModeAttributeBytes = 40;

// Gives the next multiple of 8, leaving multiples alone: 82 becomes 88, 104 stays 104.
constexpr std::size_t round_up_8(std::size_t n) {
    return (n + 7) & ~std::size_t{7};
}

// `bound` is how many bytes from `list` the list may occupy.
NtStatus check_attributes(const std::uint8_t* list, std::size_t bound, bool caller_limit, SignalProcessingMode* mode) {
    if (caller_limit && bound >= 1 && bound <= 7) return STATUS_INVALID_PARAMETER;
    if (bound < 8) return STATUS_INVALID_PARAMETER;
    const std::uint32_t size = load_u32(list, 0);
    const std::uint32_t count = load_u32(list, 4);
    // The smallest list taken is 32 bytes, the 8-byte list header plus one 24-byte attribute
    // header.
    if (size <= 7 || (size == 8 && count != 0) || size > bound || size < 32) return STATUS_INVALID_PARAMETER;

    std::size_t offset = 8;
    std::uint64_t sizes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // This must come before the entry is read, and it also keeps size - offset below from
        // wrapping.
        if (offset + kAttributeHeaderBytes > size) return STATUS_INVALID_PARAMETER;
        const std::uint32_t entry = load_u32(list, offset);
        if (entry < kAttributeHeaderBytes || entry > size - offset) return STATUS_INVALID_PARAMETER;
        if (!(load_guid(list, offset + 8) == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) return STATUS_NO_MATCH;
        if (entry < kModeAttributeBytes) return STATUS_INVALID_PARAMETER;
        const Guid value = load_guid(list, offset + kAttributeHeaderBytes);
        // If several entries are present, the last one stays in `mode`, and it may be filled even
        // when a later check fails, so it counts only on success. Without `mode`, a value other
        // than the default is reported as STATUS_MORE_ENTRIES.
        if (mode != nullptr) {
            mode->present = true;
            mode->mode = value;
        } else if (!(value == AUDIO_SIGNALPROCESSINGMODE_DEFAULT)) {
            return STATUS_MORE_ENTRIES;
        }
        sizes += entry;
        offset += round_up_8(entry);
    }
    // The unpadded entry sizes plus the list header must equal the stated size: one 40-byte mode
    // entry needs 48. A count of 0 fails here too, since the size is at least 32.
    if (sizes + 8 != size) return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // namespace

NtStatus parse_data_format(const void* data, std::size_t available, std::uint32_t limit, SignalProcessingMode* mode,
                           bool skip_attributes, WaveFormat& out) {
    if (mode != nullptr) *mode = SignalProcessingMode{};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (limit >= 1 && limit < kDataFormatHeaderBytes) return STATUS_INVALID_PARAMETER;
    if (bytes == nullptr || available < kDataFormatHeaderBytes) return STATUS_INVALID_PARAMETER;

    const std::uint32_t format_size = load_u32(bytes, 0);
    const std::uint32_t flags = load_u32(bytes, 4);
    if (format_size < kDataFormatHeaderBytes || (limit != 0 && format_size > limit) || format_size > available) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!(load_guid(bytes, 16) == KSDATAFORMAT_TYPE_AUDIO)) return STATUS_NO_MATCH;

    const Guid specifier = load_guid(bytes, 48);
    std::uint32_t wave_offset;
    std::uint32_t minimum;
    if (specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
        wave_offset = 64;
        minimum = kMinWaveDataFormatBytes;
    } else if (specifier == KSDATAFORMAT_SPECIFIER_DSOUND) {
        wave_offset = 72;
        minimum = kMinDsoundDataFormatBytes;
    } else {
        return STATUS_NO_MATCH;
    }
    if (format_size < minimum) return STATUS_INVALID_PARAMETER;

    WaveFormat f{};
    // The minimum checked above covers the 18-byte WAVEFORMATEX, whose last field is this extra
    // size, so the read stays inside the format.
    const std::uint16_t extra = load_u16(bytes, wave_offset + 16);
    if (extra != 0) {
        // With at least 22 extra bytes, this guarantees the full 40 bytes copied below: 82 + 22 is
        // 104, which is 64 + 40.
        if (format_size < std::uint64_t{minimum} + extra) return STATUS_INVALID_PARAMETER;
        if (extra < kExtensibleExtraBytes) return STATUS_NO_MATCH;
        // The subformat is stated twice, in the data format header and in the wave format, and the
        // two must agree.
        if (!(load_guid(bytes, wave_offset + 24) == load_guid(bytes, 32))) return STATUS_INVALID_PARAMETER;
        copy_bytes(&f, bytes + wave_offset, sizeof f);
        f.format.format_tag = WAVE_FORMAT_EXTENSIBLE;
    } else {
        copy_bytes(&f, bytes + wave_offset, sizeof(WaveFormatEx));
        if (!format_is_well_formed(f)) return STATUS_INVALID_PARAMETER;
    }
    if (!format_is_well_formed(f)) return STATUS_INVALID_PARAMETER;

    NtStatus status = STATUS_SUCCESS;
    if ((flags & KSDATAFORMAT_ATTRIBUTES) != 0 && !skip_attributes) {
        // The attribute list starts at the next 8-byte boundary after the format, so an 82-byte
        // format has its list at 88. It must fit within both the caller's limit and the available
        // bytes.
        const std::size_t at = round_up_8(format_size);
        const std::size_t end = limit != 0 ? (limit < available ? limit : available) : available;
        if (at >= end) return STATUS_INVALID_PARAMETER;
        status = check_attributes(bytes + at, end - at, limit != 0, mode);
        if (!nt_success(status)) return status;
    }
    out = f;
    return status;
}

NtStatus parse_stream_format(const void* data, std::size_t available, WaveFormat& out, bool& was_extensible) {
    const NtStatus status = parse_data_format(data, available, 0, nullptr, true, out);
    if (!nt_success(status)) return status;
    // By now `out` already holds the parsed format, so a caller can see it changed despite
    // STATUS_NO_MATCH; `was_extensible` is set only on success.
    if (!format_is_supported(out)) return STATUS_NO_MATCH;
    was_extensible = format_is_extensible(out);
    if (!was_extensible) make_extensible(out, false);
    return STATUS_SUCCESS;
}

std::uint32_t write_data_format(const WaveFormat& f, void* out, std::size_t capacity) {
    const std::uint32_t size = kMinWaveDataFormatBytes + f.format.extra_size;
    // The last test bounds the copy from `f`, which has only 40 bytes: an extra size above 22
    // would read past it.
    if (out == nullptr || capacity < size || size > kDataFormatHeaderBytes + sizeof(WaveFormat)) return 0;
    auto* bytes = static_cast<std::uint8_t*>(out);
    // Fields not set below stay zero, including the flags, so the output announces no attribute
    // list.
    KsDataFormat header{};
    header.format_size = size;
    header.major_format = KSDATAFORMAT_TYPE_AUDIO;
    header.sub_format = format_subformat(f);
    header.specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    copy_bytes(bytes, &header, sizeof header);
    copy_bytes(bytes + kDataFormatHeaderBytes, &f, size - kDataFormatHeaderBytes);
    return size;
}

}  // namespace lumaduct::core
