// Any bytes: what the strict reader accepts, the writer writes as text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

using namespace ostrelle::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lenient = parse_json(text);
    const auto unique = parse_json_unique_keys(text);
    // Refusing a repeated key is the only difference between the two.
    if (unique && !lenient) std::abort();
    if (!lenient) return 0;
    const std::string written = dump_json(*lenient);
    const auto reread = parse_json_unique_keys(written);
    if (!reread || dump_json(*reread) != written) std::abort();
    if (dump_json(*reread, 2) != dump_json(*lenient, 2)) std::abort();
    return 0;
}
