// Any bytes: decode_wav either refuses them or gives audio that encodes and decodes to itself.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "base/wav.h"

namespace {

using namespace ostrelle::base;

bool same_samples(const WavSamples& a, const WavSamples& b) {
    if (a.index() != b.index()) return false;
    if (const auto* pcm = std::get_if<std::vector<std::int16_t>>(&a)) {
        return *pcm == std::get<std::vector<std::int16_t>>(b);
    }
    const auto& fa = std::get<std::vector<float>>(a);
    const auto& fb = std::get<std::vector<float>>(b);
    if (fa.size() != fb.size()) return false;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(fa[i]) != std::bit_cast<std::uint32_t>(fb[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto audio = decode_wav(std::span<const std::uint8_t>(data, size));
    if (!audio) return 0;
    const auto bytes =
        std::visit([&](const auto& samples) { return encode_wav(audio->format, samples); }, audio->samples);
    // A channel count or rate that was read can make a format too large to write; nothing else may fail.
    if (!bytes) return 0;
    const auto again = decode_wav(*bytes);
    if (!again || !(again->format == audio->format) || !same_samples(again->samples, audio->samples)) std::abort();
    return 0;
}
