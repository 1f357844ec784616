/*
 * Builds the lock's key and turns a launch into JSON text and back. Encoding and decoding must
 * agree on the field names and types, and one bad field rejects the whole message rather than
 * yielding a partial launch.
 */
#include "platform/shell/single_instance.h"

#include <cstdint>

#include "base/json.h"

namespace ostrelle::platform::shell {

std::string single_instance_key(std::string_view identifier, std::string_view scope) {
    if (scope.empty()) return std::string(identifier);
    std::uint64_t hash = 1469598103934665603ull;  // FNV-1a: stable across builds and runs
    for (unsigned char c : scope) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key(identifier);
    key += '-';
    // Takes the highest four bits first, shifts 60 down to 0, so leading zeros stay and a scope of
    // whatever length adds a dash and 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4) key += kHex[(hash >> shift) & 0xf];
    return key;
}

std::string encode_launch(const LaunchInfo& launch) {
    base::Json message = {{"args", launch.args}, {"cwd", launch.cwd}};
    return base::dump_json(message);
}

ShellResult<LaunchInfo> decode_launch(std::string_view text) {
    auto parsed = base::parse_json(text);
    if (!parsed) return tl::unexpected(std::string("malformed launch message"));
    const auto& message = *parsed;
    // Extra fields are ignored and an empty args array passes.
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
        !message.contains("cwd") || !message["cwd"].is_string()) {
        return tl::unexpected(std::string("malformed launch message"));
    }
    LaunchInfo launch;
    for (const auto& arg : message["args"]) {
        if (!arg.is_string()) return tl::unexpected(std::string("malformed launch message"));
        launch.args.push_back(arg.get<std::string>());
    }
    launch.cwd = message["cwd"].get<std::string>();
    return launch;
}

}  // namespace ostrelle::platform::shell
