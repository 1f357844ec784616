/*
 * Checks how wave formats are built, judged, parsed from a KSDATAFORMAT and written back. The
 * build functions turn a rate, sample size and channel count into a WaveFormat, and the predicates
 * then judge it. For parsing, DataFormatBytes places a format behind a header as raw bytes, and
 * tests overwrite single fields at fixed offsets to break one rule at a time. plain and extensible
 * set the fields directly instead of using the build functions, so tests can also make
 * inconsistent formats. The last test joins both directions by writing a format and parsing it
 * again.
 */
#include "core/wave_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lumaduct::core {
namespace {

// The first inputs go to build_wave_format, with container in bytes per sample, and the fields
// after ok are the expected results. When ok is false they are zero and are not compared.
struct BuildCase {
    const char* name;
    std::uint32_t rate, bits, channels, container, mask;
    bool force, is_float;
    bool ok;
    std::uint16_t tag, out_bits, valid_bits, block_align, extra;
    std::uint32_t avg, out_mask;
};

TEST(BuildWaveFormat, CasesGiveTheExpectedLayout) {
    // bits_per_sample describes the container and valid_bits the samples in it: 24 bits in 4 bytes
    // give 32 and 24, with a stereo block of 8 bytes and 8 * 48000 = 384000 bytes per second.
    // Container 0 picks 3 bytes for 24 bits, so the stereo block is 6. A mask of 0 is an explicit
    // choice, distinct from the default marker, and cannot be expressed in a plain format. 70000
    // channels do not fit the 16-bit field.
    const BuildCase cases[] = {
        {"mono 16 with its default mask is plain", 48000, 16, 1, 2, 0x4, false, false, true, 1, 16, 0, 2, 0, 96000, 0},
        {"default marker is plain too", 48000, 16, 1, 2, kDefaultChannelMask, false, false, true, 1, 16, 0, 2, 0, 96000,
         0},
        {"mask 0 needs extensible", 48000, 16, 1, 2, 0, false, false, true, 0xFFFE, 16, 16, 2, 22, 96000, 0},
        {"mask 3 on mono needs extensible", 48000, 16, 1, 2, 0x3, false, false, true, 0xFFFE, 16, 16, 2, 22, 96000, 3},
        {"forced extensible takes the default mask", 48000, 16, 1, 2, kDefaultChannelMask, true, false, true, 0xFFFE,
         16, 16, 2, 22, 96000, 0x4},
        {"24 valid bits in 4 bytes", 48000, 24, 2, 4, kDefaultChannelMask, false, false, true, 0xFFFE, 32, 24, 8, 22,
         384000, 0x3},
        {"container 0 takes the smallest", 44100, 24, 2, 0, kDefaultChannelMask, false, false, true, 0xFFFE, 24, 24, 6,
         22, 264600, 0x3},
        {"float 32 stereo is plain tag 3", 48000, 32, 2, 0, kDefaultChannelMask, false, true, true, 3, 32, 0, 8, 0,
         384000, 0},
        {"six channels are extensible with 5.1 mask", 48000, 16, 6, 2, kDefaultChannelMask, false, false, true, 0xFFFE,
         16, 16, 12, 22, 576000, 0x60F},
        {"container below the bits fails", 48000, 24, 2, 2, kDefaultChannelMask, false, false, false, 0, 0, 0, 0, 0, 0,
         0},
        {"zero rate fails", 0, 16, 1, 2, kDefaultChannelMask, false, false, false, 0, 0, 0, 0, 0, 0, 0},
        {"zero channels fail", 48000, 16, 0, 2, kDefaultChannelMask, false, false, false, 0, 0, 0, 0, 0, 0, 0},
        {"zero bits fail", 48000, 0, 1, 2, kDefaultChannelMask, false, false, false, 0, 0, 0, 0, 0, 0, 0},
        {"channels beyond the 16-bit field fail", 48000, 16, 70000, 2, 0, false, false, false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaveFormat f{};
        const bool ok = build_wave_format(c.rate, c.bits, c.channels, c.container, c.mask, c.force, c.is_float, f);
        ASSERT_EQ(ok, c.ok);
        if (!ok) continue;
        EXPECT_EQ(f.format.format_tag, c.tag);
        EXPECT_EQ(f.format.bits_per_sample, c.out_bits);
        EXPECT_EQ(f.format.block_align, c.block_align);
        EXPECT_EQ(f.format.avg_bytes_per_sec, c.avg);
        EXPECT_EQ(f.format.extra_size, c.extra);
        EXPECT_EQ(f.format.samples_per_sec, c.rate);
        EXPECT_EQ(f.valid_bits, c.valid_bits);
        EXPECT_EQ(f.channel_mask, c.out_mask);
        // Whatever the builder accepts must also pass the check that the parser's callers rely on.
        EXPECT_TRUE(format_is_well_formed(f));
        // Only an extensible format carries a subformat to compare.
        if (c.tag == 0xFFFE) {
            EXPECT_EQ(f.sub_format, c.is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM);
        }
    }
}

// 8-bit PCM is unsigned, so its silence is the midpoint 0x80, while wider samples are signed and
// use 0. Stereo at 24 bits already needs the extensible layout, with all 24 bits valid.
TEST(BuildSimpleFormat, FallsBackToExtensibleBeyondPlainLayouts) {
    WaveFormat f{};
    ASSERT_TRUE(build_simple_format(48000, 8, 2, false, f));
    EXPECT_EQ(f.format.format_tag, WAVE_FORMAT_PCM);
    EXPECT_EQ(silence_byte(f), 0x80);
    ASSERT_TRUE(build_simple_format(48000, 24, 2, false, f));
    EXPECT_EQ(f.format.format_tag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.valid_bits, 24);
    EXPECT_EQ(silence_byte(f), 0);
    EXPECT_FALSE(build_simple_format(48000, 16, 0, false, f));
}

TEST(DefaultChannelMask, ByChannelCount) {
    // The index is the channel count, and 0 marks counts without a default mask. Each other mask
    // has one bit per channel: 0x60F has six and 0x63F has eight.
    const std::uint32_t expected[] = {0, 0x4, 0x3, 0, 0x33, 0, 0x60F, 0, 0x63F, 0, 0};
    for (std::uint32_t channels = 0; channels < std::size(expected); ++channels) {
        EXPECT_EQ(default_channel_mask(channels), expected[channels]) << channels << " channels";
    }
}

TEST(CountSetBits, Values) {
    EXPECT_EQ(count_set_bits(0), 0u);
    EXPECT_EQ(count_set_bits(0x4), 1u);
    EXPECT_EQ(count_set_bits(0x63F), 8u);
    EXPECT_EQ(count_set_bits(0xFFFFFFFF), 32u);
}

// Derives the block and average from the other fields, multiplying before dividing by 8. One
// channel of 12 bits therefore gets a block of 1 byte, which the well-formedness test uses. Any
// tag is accepted, and the extension stays zero.
WaveFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    WaveFormat f{};
    f.format.format_tag = tag;
    f.format.channels = channels;
    f.format.samples_per_sec = rate;
    f.format.bits_per_sample = bits;
    f.format.block_align = static_cast<std::uint16_t>(channels * bits / 8);
    f.format.avg_bytes_per_sec = rate * f.format.block_align;
    return f;
}

// Takes the valid bits unchecked, so a test can pass 17 for a 16-bit container.
WaveFormat extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::uint16_t valid) {
    WaveFormat f = plain(WAVE_FORMAT_EXTENSIBLE, channels, rate, bits);
    f.format.extra_size = 22;
    f.valid_bits = valid;
    f.sub_format = KSDATAFORMAT_SUBTYPE_PCM;
    f.channel_mask = default_channel_mask(channels);
    return f;
}

// Support and well-formedness are separate questions: callers ask both.
TEST(FormatPredicates, WellFormedAndSupported) {
    struct Case {
        const char* name;
        WaveFormat format;
        bool identity, well_formed, supported;
    };
    // The average of 144000 matches the wrong block of 3, so the block is compared with 2 * 16 / 8
    // = 4 and the format is not well formed.
    WaveFormat odd_align = plain(1, 2, 48000, 16);
    odd_align.format.block_align = 3;
    odd_align.format.avg_bytes_per_sec = 3 * 48000;
    // Here the average matches nothing, and the block of 3 is then not compared at all: the format
    // counts as well formed but is not supported.
    WaveFormat unmatched_avg = plain(1, 2, 48000, 16);
    unmatched_avg.format.block_align = 3;
    unmatched_avg.format.avg_bytes_per_sec = 1;
    // With an extension present the subformat still identifies the format, though the tag has to
    // be 0xFFFE for it to be well formed.
    WaveFormat tagless_with_sub = extensible(1, 48000, 16, 16);
    tagless_with_sub.format.format_tag = 0;
    // Neither a tag nor an extension is left to identify this one.
    WaveFormat tagless_without_extra = plain(0, 1, 48000, 16);
    // This GUID names a specifier and is not built from a wave format tag, so it cannot name a
    // sample type.
    WaveFormat foreign_sub = extensible(1, 48000, 16, 16);
    foreign_sub.sub_format = KSDATAFORMAT_SPECIFIER_DSOUND;
    WaveFormat valid_too_wide = extensible(1, 48000, 16, 17);
    WaveFormat valid_small = extensible(1, 48000, 16, 7);
    WaveFormat adpcm = plain(2, 1, 48000, 16);
    // Neither answer implies the other: 500 Hz is well formed but not supported, and 12-bit
    // samples are the reverse. The channel limit falls between 32 and 33.
    const Case cases[] = {
        {"plain pcm", plain(1, 1, 48000, 16), true, true, true},
        {"float", plain(3, 2, 48000, 32), true, true, true},
        {"extensible", extensible(2, 48000, 32, 24), true, true, true},
        {"32 channels", plain(1, 32, 48000, 16), true, true, true},
        {"500 Hz", plain(1, 1, 500, 16), true, true, false},
        {"64-bit samples", plain(1, 1, 48000, 64), true, true, false},
        {"33 channels", plain(1, 33, 48000, 8), true, true, false},
        {"bits not a multiple of 8", plain(1, 1, 48000, 12), true, false, true},
        {"block align disagrees with a matching average", odd_align, true, false, true},
        {"block align unchecked when the average disagrees", unmatched_avg, true, true, false},
        {"tag 0 without extra has no identity", tagless_without_extra, false, false, false},
        {"tag 0 extensible needs tag 0xFFFE", tagless_with_sub, true, false, true},
        {"subformat outside the audio base", foreign_sub, true, false, false},
        {"valid bits above bits", valid_too_wide, true, false, true},
        {"valid bits below 8 not supported", valid_small, true, true, false},
        {"non-pcm tag", adpcm, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_has_identity(c.format), c.identity);
        EXPECT_EQ(format_is_well_formed(c.format), c.well_formed);
        EXPECT_EQ(format_is_supported(c.format), c.supported);
    }
}

// The extension is filled from the plain fields: tag 3 gives the float subformat, the sample size
// gives the valid bits, and two channels give mask 0x3.
TEST(MakeExtensible, KeepsOrReplacesTheTag) {
    WaveFormat f = plain(3, 2, 48000, 32);
    make_extensible(f, false);
    EXPECT_EQ(f.format.format_tag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.format.extra_size, 22);
    EXPECT_EQ(f.sub_format, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(f.valid_bits, 32);
    EXPECT_EQ(f.channel_mask, 0x3u);
    EXPECT_TRUE(format_is_well_formed(f));

    // When the tag is kept, extra_size also stays 0, so the format still presents itself as plain
    // although its subformat and mask are filled in.
    WaveFormat kept = plain(1, 1, 48000, 16);
    make_extensible(kept, true);
    EXPECT_EQ(kept.format.format_tag, WAVE_FORMAT_PCM);
    EXPECT_EQ(kept.format.extra_size, 0);
    EXPECT_EQ(kept.sub_format, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(kept.channel_mask, 0x4u);
}

// A KSDATAFORMAT with a wave format, built field by field as a caller would send it.
struct DataFormatBytes {
    std::vector<std::uint8_t> bytes;

    // Puts the wave format at offset 64, or at 72 for the DSOUND specifier, whose eight extra
    // bytes stay zero. A plain format makes 64 + 18 = 82 bytes and an extensible one 104. These
    // sizes are the basis of the limits and patched values in the tests below.
    static DataFormatBytes make(const WaveFormat& f, std::uint16_t extra, const Guid& specifier,
                                std::uint32_t flags = 0) {
        DataFormatBytes d;
        const std::uint32_t wave_at = specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 72 : 64;
        const std::uint32_t size = wave_at + 18 + extra;
        d.bytes.assign(size, 0);
        KsDataFormat h{};
        h.format_size = size;
        h.flags = flags;
        h.major_format = KSDATAFORMAT_TYPE_AUDIO;
        // Taken from the format itself, so header and format agree until a test patches one of
        // them.
        h.sub_format = format_subformat(f);
        h.specifier = specifier;
        std::memcpy(d.bytes.data(), &h, sizeof h);
        WaveFormat copy = f;
        // The argument replaces the format's own extra size, so a test can claim an extension that
        // is too short.
        copy.format.extra_size = extra;
        // The 22 extension bytes are copied only when there is room for them. With an extra size
        // of 10 they stay zero, as copying all 40 bytes would run past the end of the vector.
        std::memcpy(d.bytes.data() + wave_at, &copy, extra >= 22 ? 40 : 18);
        return d;
    }
    // Neither setter checks bounds, so the field must lie within the bytes already present.
    void set_u32(std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
    void set_guid(std::size_t at, const Guid& g) { std::memcpy(bytes.data() + at, &g, 16); }
    // Appends an attribute list with one signal-processing-mode entry.
    void add_mode(const Guid& mode, const Guid& attribute = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE,
                  std::uint32_t entry_size = 40) {
        // The list starts at the next multiple of 8, so after an 82-byte format it begins at 88,
        // while after 104 bytes no padding is added. The header's format_size is not changed and
        // does not cover the list.
        bytes.resize((bytes.size() + 7) & ~std::size_t{7}, 0);
        const std::size_t at = bytes.size();
        // The list has an 8-byte header with its size and entry count. The entry follows with its
        // own size, the attribute at its byte 8 and the mode at its byte 24, which makes 40 bytes.
        bytes.resize(at + 8 + entry_size, 0);
        set_u32(at, 8 + entry_size);
        set_u32(at + 4, 1);
        set_u32(at + 8, entry_size);
        set_guid(at + 16, attribute);
        // An entry of 32 bytes has no room for the mode, and writing it would run past the vector.
        if (entry_size >= 40) set_guid(at + 32, mode);
    }
};

TEST(ParseDataFormat, HeaderAndWaveFormatCases) {
    const WaveFormat mono = plain(1, 1, 48000, 16);
    const WaveFormat ext = extensible(2, 48000, 32, 24);

    struct Case {
        const char* name;
        DataFormatBytes data;
        // 0 means no limit, as the rows that parse 82 and 104 bytes with it show. Otherwise the
        // limit must cover both the 64-byte header and the stated format size, so 63 and 81 fail.
        std::uint32_t limit;
        NtStatus status;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"plain pcm", DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX), 0, STATUS_SUCCESS});
    cases.push_back(
        {"extensible", DataFormatBytes::make(ext, 22, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX), 0, STATUS_SUCCESS});
    cases.push_back(
        {"dsound specifier", DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_DSOUND), 0, STATUS_SUCCESS});
    cases.push_back({"limit below a header", DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX), 63,
                     STATUS_INVALID_PARAMETER});
    cases.push_back({"format size above the limit", DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX),
                     81, STATUS_INVALID_PARAMETER});
    {
        auto d = DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // Offset 16 is the major format. The header's subtype follows at 32 and the specifier at
        // 48.
        d.set_guid(16, KSDATAFORMAT_SUBTYPE_PCM);
        cases.push_back({"major format not audio", d, 0, STATUS_NO_MATCH});
    }
    {
        auto d = DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_NONE);
        cases.push_back({"unknown specifier", d, 0, STATUS_NO_MATCH});
    }
    {
        auto d = DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // One header and the 18-byte wave format need 82 bytes, so 80 is refused although the
        // buffer still holds all 82.
        d.set_u32(0, 80);
        cases.push_back({"format size below 82", d, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        d.set_u32(0, 40);
        cases.push_back({"format size below a header", d, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = DataFormatBytes::make(mono, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // The stated size must also lie within the bytes handed in, which are 82 here.
        d.set_u32(0, 4096);
        cases.push_back({"format size beyond the caller's bytes", d, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = DataFormatBytes::make(ext, 22, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // An extra size of 22 needs 64 + 18 + 22 = 104 bytes. The vector has them, but the size
        // stated in the header decides.
        d.set_u32(0, 100);
        cases.push_back({"extra size not covered", d, 0, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = DataFormatBytes::make(ext, 10, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        cases.push_back({"extra size below 22", d, 0, STATUS_NO_MATCH});
    }
    {
        auto d = DataFormatBytes::make(ext, 22, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        // Changes the subtype in the header alone, so it no longer matches the PCM subformat in
        // the extension.
        d.set_guid(32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
        cases.push_back({"subformat differs from the header's subtype", d, 0, STATUS_INVALID_PARAMETER});
    }
    {
        WaveFormat bad = mono;
        bad.format.bits_per_sample = 12;
        cases.push_back({"plain format not well formed",
                         DataFormatBytes::make(bad, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX), 0,
                         STATUS_INVALID_PARAMETER});
    }
    {
        WaveFormat bad = ext;
        // More valid bits than the 32-bit container holds.
        bad.valid_bits = 40;
        cases.push_back({"extensible format not well formed",
                         DataFormatBytes::make(bad, 22, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX), 0,
                         STATUS_INVALID_PARAMETER});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaveFormat out{};
        EXPECT_EQ(parse_data_format(c.data.bytes.data(), c.data.bytes.size(), c.limit, nullptr, false, out), c.status);
    }
}

// A PCM tag with a full 22-byte extension is accepted, and the result carries the extensible tag
// instead, so later code sees one form.
TEST(ParseDataFormat, Pcm22ExtraIsReadAsExtensible) {
    WaveFormat f = extensible(1, 48000, 16, 16);
    f.format.format_tag = WAVE_FORMAT_PCM;
    auto d = DataFormatBytes::make(f, 22, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    // Sets the header's subtype explicitly, so the parser's comparison with the extension does not
    // depend on what format_subformat returns for this tag.
    d.set_guid(32, KSDATAFORMAT_SUBTYPE_PCM);
    WaveFormat out{};
    ASSERT_EQ(parse_data_format(d.bytes.data(), d.bytes.size(), 0, nullptr, false, out), STATUS_SUCCESS);
    EXPECT_EQ(out.format.format_tag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(out.valid_bits, 16);
    EXPECT_TRUE(format_is_extensible(out));
}

TEST(ParseDataFormat, PlainFormatLeavesTheExtensiblePartZero) {
    auto d = DataFormatBytes::make(plain(1, 1, 48000, 16), 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    d.bytes.resize(120, 0xAB);  // bytes beyond the plain format must not leak into the result
    WaveFormat out{};
    ASSERT_EQ(parse_data_format(d.bytes.data(), d.bytes.size(), 0, nullptr, false, out), STATUS_SUCCESS);
    // In the input, byte 82 is where the valid bits of an extension would begin, and it now holds
    // 0xAB. The zeros show that parsing stopped at the 18-byte format.
    EXPECT_EQ(out.valid_bits, 0);
    EXPECT_EQ(out.channel_mask, 0u);
    EXPECT_TRUE(guid_is_null(out.sub_format));
}

// Formats with an attribute list, parsed as each caller parses them: the property that proposes
// a format checks the list within the bytes it was handed; a stream's creation and format change
// skip it and may rely only on the format's own bytes.
TEST(ParseDataFormat, AttributeCases) {
    const WaveFormat ext = extensible(2, 48000, 32, 24);
    // Sets the attribute flag but adds no list. Each case appends its own, and the one that does
    // not tests a flag without a list.
    auto base = [&](const WaveFormat& f, std::uint16_t extra) {
        return DataFormatBytes::make(f, extra, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, KSDATAFORMAT_ATTRIBUTES);
    };
    const auto mono = [&] { return base(plain(1, 1, 48000, 16), 0); };
    enum Bytes { kAll, kFormatOnly };
    struct Case {
        const char* name;
        DataFormatBytes data;
        Bytes available;  // every byte, or only as many as the header's format size
        bool skip;
        bool with_output;
        NtStatus status;
    };
    std::vector<Case> cases;
    {
        // The list occupies bytes 88 to 135, beyond the format size of 82. With only the format's
        // bytes available, a caller that skips the list succeeds and one that checks it fails.
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        cases.push_back({"default mode", d, kAll, false, false, STATUS_SUCCESS});
        cases.push_back(
            {"default mode, skipped within the format's bytes", d, kFormatOnly, true, false, STATUS_SUCCESS});
        cases.push_back({"default mode, checked within the format's bytes", d, kFormatOnly, false, false,
                         STATUS_INVALID_PARAMETER});
    }
    {
        auto d = base(ext, 22);
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_RAW);
        cases.push_back(
            {"extensible, raw mode, skipped within the format's bytes", d, kFormatOnly, true, false, STATUS_SUCCESS});
    }
    {
        // A caller that passes no output can accept only the default mode here. For raw, the
        // status tells it that there was a mode it did not receive.
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_RAW);
        cases.push_back({"raw mode without an output ends early", d, kAll, false, false, STATUS_MORE_ENTRIES});
        cases.push_back({"raw mode with an output", d, kAll, false, true, STATUS_SUCCESS});
    }
    {
        // The entry has a valid shape but an attribute id that is not the processing mode, so it
        // matters only when the list is checked.
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, KSDATAFORMAT_SUBTYPE_PCM);
        cases.push_back({"unknown attribute", d, kAll, false, false, STATUS_NO_MATCH});
        cases.push_back({"unknown attribute, skipped", d, kAll, true, false, STATUS_SUCCESS});
    }
    {
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE, 32);
        cases.push_back({"mode entry shorter than 40", d, kAll, false, false, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        // The true size is 8 + 40 = 48. The vector is then extended to cover the claimed 56, so
        // the case fails on the disagreement and not on running out of bytes.
        d.set_u32(88, 56);  // list size no longer the entries plus 8
        d.bytes.resize(88 + 56, 0);
        cases.push_back({"list size disagrees with its entries", d, kAll, false, false, STATUS_INVALID_PARAMETER});
    }
    {
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        d.set_u32(88, 4096);
        cases.push_back({"list beyond the caller's bytes", d, kAll, false, false, STATUS_INVALID_PARAMETER});
    }
    cases.push_back({"flag set but no list", mono(), kAll, false, false, STATUS_INVALID_PARAMETER});
    {
        auto d = mono();
        d.add_mode(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
        // Offset 96 is the first entry's size, behind the 8-byte list header at 88.
        d.set_u32(96, 4096);  // entry size beyond the list
        cases.push_back({"entry beyond the list", d, kAll, false, false, STATUS_INVALID_PARAMETER});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t format_size = 0;
        std::memcpy(&format_size, c.data.bytes.data(), 4);
        // An exact copy, so that a read past the bytes the caller may read shows under ASan.
        const std::size_t available = c.available == kFormatOnly ? format_size : c.data.bytes.size();
        const std::vector<std::uint8_t> bytes(c.data.bytes.begin(), c.data.bytes.begin() + available);
        WaveFormat out{};
        SignalProcessingMode mode;
        EXPECT_EQ(parse_data_format(bytes.data(), bytes.size(), 0, c.with_output ? &mode : nullptr, c.skip, out),
                  c.status);
        // The single row with an output uses the raw mode, so that mode is expected here outright.
        // A row with another mode would need its own expected value.
        if (c.with_output && nt_success(c.status)) {
            EXPECT_TRUE(mode.present);
            EXPECT_EQ(mode.mode, AUDIO_SIGNALPROCESSINGMODE_RAW);
        }
    }
}

TEST(WriteDataFormat, WritesHeaderAndFormatAndRoundTrips) {
    WaveFormat f{};
    // The extension has to be forced, since mono 16-bit with the default mask would otherwise be
    // built as a plain format of 82 bytes.
    ASSERT_TRUE(build_wave_format(48000, 16, 1, 2, kDefaultChannelMask, true, false, f));
    std::uint8_t out[104];
    ASSERT_EQ(write_data_format(f, out, sizeof out), 104u);
    KsDataFormat h;
    std::memcpy(&h, out, sizeof h);
    EXPECT_EQ(h.format_size, 104u);
    EXPECT_EQ(h.major_format, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(h.sub_format, KSDATAFORMAT_SUBTYPE_PCM);
    EXPECT_EQ(h.specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
    EXPECT_EQ(std::memcmp(out + 64, &f, 40), 0);
    WaveFormat back{};
    // A limit of exactly the written size is accepted, so the limit is inclusive.
    ASSERT_EQ(parse_data_format(out, sizeof out, 104, nullptr, false, back), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&back, &f, 40), 0);

    WaveFormat mono = plain(1, 1, 48000, 16);
    EXPECT_EQ(write_data_format(mono, out, sizeof out), 82u);
    // One byte short of the 104 needed, the function reports 0 instead of a partial size.
    EXPECT_EQ(write_data_format(f, out, 103), 0u);
}

}  // namespace
}  // namespace lumaduct::core
