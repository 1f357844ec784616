/*
 * Looks up embedded page files by key and unpacks them, checking each against its recorded size.
 * The lookup returns a pointer into the set's own table, while decompress gives the caller a fresh
 * buffer. Unpacking succeeds only if the stream is complete, has exactly the recorded length and
 * uses up its input.
 */
#include "app/pages/page_set.h"

#include <algorithm>
#include <memory>
#include <string>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace ostrelle::app::pages {

// A binary search, so the files must be sorted by the same string order as the comparison here.
// lower_bound stops at the first key not less than the wanted one, which may be a different key or
// the end, hence the final check.
const PageFile* find(const PageSet& set, std::string_view key) {
    const auto it = std::lower_bound(set.files.begin(), set.files.end(), key,
                                      [](const PageFile& f, std::string_view k) { return f.key < k; });
    return it != set.files.end() && it->key == key ? &*it : nullptr;
}

namespace {

// Lets unique_ptr release the decoder on every return path below.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

base::Error damaged(const PageFile& file, std::string_view why) {
    return base::Error(fmt::format("page file {} is damaged: {}", file.key, why));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> decompress(const PageFile& file) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return base::fail(damaged(file, "no memory for the decoder"));

    // One byte more than the table says, so that a stream decoding to more shows as such.
    std::vector<std::uint8_t> out(file.size + 1);
    const std::uint8_t* next_in = file.compressed.data();
    std::size_t avail_in = file.compressed.size();
    std::uint8_t* next_out = out.data();
    std::size_t avail_out = out.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
        break;
    // For a recorded size of 100 this means all 101 bytes were filled and more were to come; a
    // stream of exactly 101 bytes ends in success and fails the length check below.
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return base::fail(damaged(file, fmt::format("it decodes to more than {} bytes", file.size + 1)));
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return base::fail(damaged(file, "the stream ends early"));
    default:
        return base::fail(damaged(file, BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
    }
    // avail_out is the space left over: a buffer of 101 with 1 left means 100 bytes decoded.
    const std::size_t decoded = out.size() - avail_out;
    if (decoded != file.size) return base::fail(damaged(file, fmt::format("it decodes to {} bytes, not {}", decoded, file.size)));
    if (avail_in != 0) return base::fail(damaged(file, "bytes follow the end of the stream"));
    // Drops the spare byte, so the caller sees only file content.
    out.resize(file.size);
    return out;
}

std::string_view content_type(FileKind kind) {
    switch (kind) {
    case FileKind::Html: return "text/html; charset=utf-8";
    case FileKind::Script: return "text/javascript; charset=utf-8";
    case FileKind::StyleSheet: return "text/css; charset=utf-8";
    case FileKind::Svg: return "image/svg+xml";
    case FileKind::Png: return "image/png";
    case FileKind::Woff2: return "font/woff2";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about an unhandled kind.
    return "application/octet-stream";
}

std::string_view kind_name(FileKind kind) {
    switch (kind) {
    case FileKind::Html: return "html";
    case FileKind::Script: return "script";
    case FileKind::StyleSheet: return "style";
    case FileKind::Svg: return "svg";
    case FileKind::Png: return "png";
    case FileKind::Woff2: return "woff2";
    }
    return "?";
}

}  // namespace ostrelle::app::pages
