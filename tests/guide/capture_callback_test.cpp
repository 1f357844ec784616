// The guide stream's data callback: each format's mixdown to mono 16-bit, and resampling in 10 ms
// chunks of device audio with the leftovers carried to the next buffer.
#include <gtest/gtest.h>

#include <cmath>

#include "guide/capture.h"

namespace ostrelle::guide {
namespace {

using platform::InputBlock;
using platform::SampleFormat;

// The block only points into `samples`, so the vector must stay alive while the block is read. A
// temporary passed inside the `on_block` call lasts until that call returns.
template <class T>
InputBlock block_of(const std::vector<T>& samples, SampleFormat format, std::uint16_t channels) {
    // The count is of interleaved values, not frames: three stereo frames give 6.
    return InputBlock{reinterpret_cast<const std::byte*>(samples.data()), samples.size(), format, channels};
}

// Takes blocks until `try_recv` yields nothing, so call it once the `on_block` calls have
// returned.
std::vector<SampleBlock> drain(base::Receiver<SampleBlock>& r) {
    std::vector<SampleBlock> blocks;
    while (auto b = r.try_recv()) blocks.push_back(std::move(*b));
    return blocks;
}

TEST(GuideMixdownTest, EachFormatToMono16) {
    struct Case {
        const char* what;
        SampleBlock got;
        SampleBlock want;
    };
    // The mean is cut toward zero: (3 + 0) / 2 gives 1, (-3 + 0) / 2 gives -1, and (3 + 3 + 4) / 3
    // gives 3. Two samples of -32768 need a sum wider than 16 bits. Unsigned input is centred on
    // 32768, so 32771 counts as 3. Floats are clamped to -1..1 and scaled by 32767, with NaN as 0:
    // 0.99999 becomes 32766, and a stereo mean of 2.0 becomes 32767.
    const Case cases[] = {
        {"i16 mono unchanged", downmix_to_mono_i16(std::vector<std::int16_t>{5, -32768, 32767}, 1), {5, -32768, 32767}},
        {"i16 stereo toward zero", downmix_to_mono_i16(std::vector<std::int16_t>{1000, -1000, 3, 0}, 2), {0, 1}},
        {"i16 stereo negative toward zero", downmix_to_mono_i16(std::vector<std::int16_t>{-3, 0, -32768, -32768}, 2),
         {-1, -32768}},
        {"i16 three channels, partial frame dropped",
         downmix_to_mono_i16(std::vector<std::int16_t>{3, 3, 4, 9, 9}, 3), {3}},
        {"u16 mono", downmix_to_mono_u16(std::vector<std::uint16_t>{32768, 0, 65535}, 1), {0, -32768, 32767}},
        {"u16 stereo", downmix_to_mono_u16(std::vector<std::uint16_t>{32768 + 1000, 32768 - 1000, 32771, 32768}, 2),
         {0, 1}},
        {"u16 stereo negative", downmix_to_mono_u16(std::vector<std::uint16_t>{32765, 32768}, 2), {-1}},
        {"f32 mono", downmix_to_mono_f32(std::vector<float>{1.5f, -1.0f, 0.99999f, 0.0f, -2.0f, NAN}, 1),
         {32767, -32767, 32766, 0, -32767, 0}},
        {"f32 stereo mean", downmix_to_mono_f32(std::vector<float>{1.0f, 0.0f, 2.0f, 2.0f, -0.5f}, 2), {16383, 32767}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(GuideCaptureCallbackTest, At48kHzEachBufferIsOneBlock) {
    auto [sender, receiver] = base::unbounded<SampleBlock>();
    // With no resampler there is no chunking: a non-empty buffer goes out whole as one mono block.
    GuideCaptureCallback callback(std::move(sender), std::nullopt, 2, SampleFormat::I16);
    const std::vector<std::int16_t> stereo = {1000, -1000, 3, 0, 10, 20};
    callback.on_block(block_of(stereo, SampleFormat::I16, 2));
    callback.on_block(block_of(std::vector<std::int16_t>{}, SampleFormat::I16, 2));  // empty: nothing sent
    const auto blocks = drain(receiver);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (SampleBlock{0, 1, 15}));
}

TEST(GuideCaptureCallbackTest, At44100HzChunksOf441WithLeftoversCarried) {
    auto [sender, receiver] = base::unbounded<SampleBlock>();
    auto made = audio::create_resampler(44100);
    // Two layers are checked, success and then the presence of a resampler, because `**made` below
    // dereferences both.
    ASSERT_TRUE(made && *made);
    GuideCaptureCallback callback(std::move(sender), std::move(**made), 1, SampleFormat::F32);
    // A reference resampler fed the same audio in exact 441-sample chunks.
    audio::Resampler reference(44100);

    // Five whole chunks, 2205 samples, which is also 300 + 300 + 700 + 905, so nothing is left
    // over at the end.
    std::vector<float> tone(441 * 5);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    // The callback mixes down before it resamples, so the reference must be fed 16-bit mono too.
    const SampleBlock mono = downmix_to_mono_f32(tone, 1);
    std::vector<SampleBlock> expected;
    for (std::size_t at = 0; at + 441 <= mono.size(); at += 441) {
        const auto out = reference.resample_block(std::span(mono).subspan(at, 441));
        expected.emplace_back(out.begin(), out.end());
    }

    // Buffers of 300, 300, 700, 905 samples: chunks complete across buffers.
    std::size_t at = 0;
    std::vector<std::size_t> blocks_after;
    for (std::size_t len : {300, 300, 700, 905}) {
        std::vector<float> piece(tone.begin() + static_cast<std::ptrdiff_t>(at),
                                 tone.begin() + static_cast<std::ptrdiff_t>(at + len));
        callback.on_block(block_of(piece, SampleFormat::F32, 1));
        at += len;
        blocks_after.push_back(callback.pending_count());
    }
    // 300 is short of a chunk; 600 - 441 leaves 159; 859 - 441 leaves 418; 418 + 905 = 1323 is
    // exactly three chunks.
    EXPECT_EQ(blocks_after, (std::vector<std::size_t>{300, 159, 418, 0}));
    // Compares the block boundaries as well as the samples: one block per 441-sample chunk, in
    // order, whatever the buffer sizes were.
    EXPECT_EQ(drain(receiver), expected);
}

}  // namespace
}  // namespace ostrelle::guide
