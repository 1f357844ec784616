/*
 * Builds and recognises the names of replacement temporaries. The recogniser consumes a name from
 * the front, piece by piece, so a change to the format must be made in both functions.
 */
#include "platform/files.h"

#include <fmt/format.h>

namespace ostrelle::platform {

namespace {

// Consumes one or more decimal digits at the front of `text`.
bool take_digits(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    text.remove_prefix(n);
    return n > 0;
}

bool take(std::string_view& text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix simply fails to match
    // and stays unconsumed.
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

}  // namespace

std::string replacement_temporary_name(std::string_view file_name, std::uint64_t process_id, std::uint64_t counter) {
    return fmt::format("{}.{}-{}.tmp", file_name, process_id, counter);
}

bool is_replacement_temporary(std::string_view name, std::string_view file_name) {
    // For "a.json", "a.json.12-3.tmp" matches, but "a.json.bak.12-3.tmp" stops at the first
    // digits, so a backup's temporary is not taken for the file's own.
    return take(name, file_name) && take(name, ".") && take_digits(name) && take(name, "-") && take_digits(name) &&
           name == ".tmp";
}

}  // namespace ostrelle::platform
