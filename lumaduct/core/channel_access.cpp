/*
 * Decides from raw security identifier bytes whether a token's user or one of its groups qualifies
 * for a channel. Both public checks end in sid_is, which compares the bytes with a small table of
 * known identifiers and answers false for anything malformed.
 */
#include "core/channel_access.h"

#include "core/bytes.h"

namespace lumaduct::core {
namespace {

constexpr std::uint8_t kNtAuthority = 5;

struct WellKnownSid {
    std::uint8_t sub_authority_count;
    std::uint32_t sub_authorities[2];
};
constexpr WellKnownSid kLocalSystem = {1, {18, 0}};
constexpr WellKnownSid kInteractive = {1, {4, 0}};
constexpr WellKnownSid kAdministrators = {2, {32, 544}};

// A well-formed identifier of the NT authority with exactly the given sub-authorities.
bool sid_is(const void* sid, std::uint32_t sid_bytes, const WellKnownSid& known) {
    if (sid == nullptr || sid_bytes < 8) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(sid);
    const std::uint8_t count = bytes[1];
    // The length is checked before any sub-authority is read: two of them need 8 + 4 * 2 = 16
    // bytes. Longer buffers are accepted.
    if (bytes[0] != 1 || count != known.sub_authority_count || sid_bytes < 8u + 4u * count) return false;
    // The authority is big-endian, so its value 5 sits in the last of six bytes and the first five
    // must be zero.
    for (int i = 2; i < 7; ++i) {
        if (bytes[i] != 0) return false;
    }
    if (bytes[7] != kNtAuthority) return false;
    for (std::uint8_t i = 0; i < count; ++i) {
        if (load_u32(bytes, 8u + 4u * i) != known.sub_authorities[i]) return false;
    }
    return true;
}

}  // namespace

bool sid_is_local_system(const void* sid, std::uint32_t sid_bytes) {
    return sid_is(sid, sid_bytes, kLocalSystem);
}

bool group_grants_channel(const TokenGroup& group) {
    if ((group.attributes & kGroupEnabled) == 0) return false;
    return sid_is(group.sid, group.sid_bytes, kAdministrators) || sid_is(group.sid, group.sid_bytes, kInteractive);
}

}  // namespace lumaduct::core
