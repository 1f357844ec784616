// The embedded page set: every file of the built pages, Brotli-compressed, found by its path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrelle::app::pages {

enum class FileKind : std::uint8_t { Html, Script, StyleSheet, Svg, Png, Woff2 };

// One file: its key ("/index.html", "/assets/<name>-<hash>.<ext>"), kind, size once decompressed,
// and its Brotli stream.
struct PageFile {
    std::string_view key;
    FileKind kind;
    std::size_t size;
    std::span<const std::uint8_t> compressed;
};

// A set of files sorted by key (the generator writes them so).
struct PageSet {
    std::span<const PageFile> files;
};

// The pages built into this program (generated from the built pages).
const PageSet& embedded_pages();

// The file with exactly this key, or null.
const PageFile* find(const PageSet& set, std::string_view key);

// The file's bytes, decompressed afresh. A stream that does not decode, or that decodes to another
// size than the table says, is an error naming the file's path; partial bytes are never returned.
base::Result<std::vector<std::uint8_t>> decompress(const PageFile& file);

// A content type the web engine accepts for the kind.
std::string_view content_type(FileKind kind);
std::string_view kind_name(FileKind kind);

}  // namespace ostrelle::app::pages
