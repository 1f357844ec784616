// Who may own a client channel: a requester that runs as SYSTEM, or whose token has the
// Administrators or the Interactive group enabled (the rule the device's security in the
// package's INF gives too). Decided from the token's security identifiers in the layout the
// kernel keeps them, so the Windows image and the Linux simulation apply the same code.
#pragma once

#include <cstdint>

namespace lumaduct::core {

// SE_GROUP_ENABLED: the group counts in access checks (a deny-only group does not).
inline constexpr std::uint32_t kGroupEnabled = 0x4;

// One group of a token: its security identifier (revision, sub-authority count, 6-byte
// authority, 32-bit sub-authorities) and its attributes.
struct TokenGroup {
    const void* sid = nullptr;
    std::uint32_t sid_bytes = 0;
    std::uint32_t attributes = 0;
};

// S-1-5-18, the account the system runs as.
bool sid_is_local_system(const void* sid, std::uint32_t sid_bytes);
// An enabled Administrators (S-1-5-32-544) or Interactive (S-1-5-4) group.
bool group_grants_channel(const TokenGroup& group);

// `group_at(i)` gives group i of the requester's token as a TokenGroup.
template <typename GroupAt>
bool may_own_channel(const void* user_sid, std::uint32_t user_sid_bytes, std::uint32_t group_count, GroupAt group_at) {
    if (sid_is_local_system(user_sid, user_sid_bytes)) return true;
    for (std::uint32_t i = 0; i < group_count; ++i) {
        if (group_grants_channel(group_at(i))) return true;
    }
    return false;
}

}  // namespace lumaduct::core
