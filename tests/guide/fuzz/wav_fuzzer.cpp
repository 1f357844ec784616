// The guide's WAV reader on arbitrary bytes: it must never read past the buffer, and what it
// accepts must be whole 16-bit samples of the data it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "guide/processing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto samples = ostrelle::guide::decode_guide_wav(bytes);
    if (samples && samples->size() * 2 > size) std::abort();
    return 0;
}
