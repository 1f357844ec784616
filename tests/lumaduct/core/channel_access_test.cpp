// Who may own a client channel, from the security identifiers of the requester's token. The same
// code decides in the Windows image and in the simulation; these cases run in both builds.
#include "core/channel_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lumaduct::core {
namespace {

// S-1-<authority>-<sub-authorities...> in the kernel's layout.
std::vector<std::uint8_t> sid(std::uint8_t authority, std::initializer_list<std::uint32_t> subs) {
    // An eight-byte header: revision 1, the number of sub-authorities, then a six-byte authority
    // with its highest byte first, so a small authority sits in the last byte. sid(5, {18}) gives
    // 1 1 0 0 0 0 0 5 18 0 0 0, twelve bytes.
    std::vector<std::uint8_t> bytes = {1, static_cast<std::uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
    for (std::uint32_t sub : subs) {
        // Sub-authorities go lowest byte first, unlike the authority: 544 is 0x220 and becomes 20
        // 02 00 00.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
    }
    return bytes;
}

struct Group {
    std::vector<std::uint8_t> sid;
    std::uint32_t attributes;
};

// Feeds the groups one at a time through a callback, by index. Each TokenGroup only points into
// `groups`, which must outlive the call.
bool decide(const std::vector<std::uint8_t>& user, const std::vector<Group>& groups) {
    return may_own_channel(user.data(), static_cast<std::uint32_t>(user.size()),
                           static_cast<std::uint32_t>(groups.size()), [&](std::uint32_t i) {
                               return TokenGroup{groups[i].sid.data(), static_cast<std::uint32_t>(groups[i].sid.size()),
                                                 groups[i].attributes};
                           });
}

TEST(ChannelAccess, SystemAdministratorsAndTheInteractiveUser) {
    const auto person = sid(5, {21, 11, 22, 33, 1001});
    const auto administrators = sid(5, {32, 544});
    const auto interactive = sid(5, {4});
    const auto users = sid(5, {32, 545});
    // What counts is bit 0x4, the Windows flag for an enabled group: both 0x7 and the 0xE used
    // below contain it, while 0x10 and 0x0 do not.
    constexpr std::uint32_t kEnabled = 0x7;
    constexpr std::uint32_t kDenyOnly = 0x10;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> user;
        std::vector<Group> groups;
        bool allowed;
    };
    // The last three rows are near misses. They reuse the right numbers under another authority,
    // in another order or with one more sub-authority, so a match has to cover the whole
    // identifier and not just a part of it.
    const Case cases[] = {
        {"local system", sid(5, {18}), {}, true},
        {"elevated administrator", person, {{users, kEnabled}, {administrators, 0xE}}, true},
        {"interactive user", person, {{users, kEnabled}, {interactive, kEnabled}}, true},
        {"administrator of a filtered token, not interactive", person, {{administrators, kDenyOnly}}, false},
        {"interactive group present but not enabled", person, {{interactive, 0x0}}, false},
        {"local service", sid(5, {19}), {{sid(5, {6}), kEnabled}, {users, kEnabled}}, false},
        {"network service", sid(5, {20}), {{sid(5, {2}), kEnabled}}, false},
        {"system's number under another authority", sid(1, {18}), {}, false},
        {"administrators' numbers in the wrong order", person, {{sid(5, {544, 32}), kEnabled}}, false},
        {"interactive with an extra sub-authority", person, {{sid(5, {4, 0}), kEnabled}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decide(c.user, c.groups), c.allowed) << c.name;
    }
}

TEST(ChannelAccess, MalformedIdentifiersGrantNothing) {
    auto system = sid(5, {18});
    EXPECT_TRUE(sid_is_local_system(system.data(), static_cast<std::uint32_t>(system.size())));
    // One sub-authority needs 8 + 4 = 12 bytes, so 11 leaves the number incomplete although the
    // bytes behind the pointer are all there.
    EXPECT_FALSE(sid_is_local_system(system.data(), 11)) << "cut short of its sub-authority";
    EXPECT_FALSE(sid_is_local_system(nullptr, 12));
    // Byte 0 is the revision; the rest still spells local system, so only the revision can cause
    // the refusal.
    system[0] = 2;
    EXPECT_FALSE(sid_is_local_system(system.data(), 12)) << "revision 2";

    auto interactive = sid(5, {4});
    // Nine would need 8 + 9 * 4 = 44 bytes. The group is passed as enabled, so the refusal must
    // come from the length.
    interactive[1] = 9;  // claims nine sub-authorities in twelve bytes
    EXPECT_FALSE(group_grants_channel({interactive.data(), static_cast<std::uint32_t>(interactive.size()), 0x7}));
}

}  // namespace
}  // namespace lumaduct::core
