/*
 * Drives the property handlers and registry helpers with hand-made requests and an in-memory
 * registry, so no system state is involved. A property test fills a PropertyRequest, calls one
 * handler, and checks the returned status together with the value_size that the handler wrote
 * back. Where a value buffer is supplied it starts out as 0xEE, so a byte that was left alone can
 * be told from one that was written as zero. The registry tests pass FakeRegistry through the
 * RegistryAccess interface, then look at what reached it or what came back.
 */
#include "core/property.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/ks_types.h"

namespace lumaduct::core {
namespace {

// size_after is the value_size expected after the call: the size needed for a size query, 0 when
// even the flags do not fit, and the bytes written on success. whole separates the full 40-byte
// description from the 4-byte flags.
struct DescribeCase {
    const char* name;
    std::uint32_t value_size;
    std::uint16_t type_id;
    NtStatus status;
    std::uint32_t size_after;
    bool whole;
};

TEST(DescribeProperty, BySizeOfTheValueBuffer) {
    const DescribeCase cases[] = {
        {"size query", 0, VT_UI4, STATUS_BUFFER_OVERFLOW, 40, false},
        {"too small for the flags", 3, VT_UI4, STATUS_BUFFER_TOO_SMALL, 0, false},
        {"flags only", 4, VT_UI4, STATUS_SUCCESS, 4, false},
        {"flags only up to 39", 39, VT_UI4, STATUS_SUCCESS, 4, false},
        {"whole description", 40, VT_UI4, STATUS_SUCCESS, 40, true},
        {"whole description, no type", 64, kNoTypeId, STATUS_SUCCESS, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is 64 bytes in each case, whatever value_size claims, so a write past the
        // claimed size lands in the 0xEE bytes and can be seen.
        std::vector<std::uint8_t> value(64, 0xEE);
        PropertyRequest r;
        r.verb = KSPROPERTY_TYPE_BASICSUPPORT;
        r.item_flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
        r.value = value.data();
        r.value_size = c.value_size;
        EXPECT_EQ(describe_property(r, KSPROPTYPESETID_General, c.type_id), c.status);
        EXPECT_EQ(r.value_size, c.size_after);
        // Neither failing status may touch the buffer, and there is nothing to decode after one.
        if (!nt_success(c.status)) {
            EXPECT_EQ(value[0], 0xEE);
            continue;
        }
        EXPECT_EQ(load_u32(value.data(), 0), r.item_flags);
        // From 4 to 39 bytes just the flags are written, and the size comes back as 4 even when 39
        // were offered.
        if (!c.whole) {
            EXPECT_EQ(value[4], 0xEE) << "nothing beyond the flags";
            continue;
        }
        KsPropertyDescription d;
        std::memcpy(&d, value.data(), sizeof d);
        EXPECT_EQ(d.description_size, 40u);
        EXPECT_EQ(d.prop_type_set.flags, 0u);
        EXPECT_EQ(d.members_list_count, 0u);
        EXPECT_EQ(d.reserved, 0u);
        // Without a type, the set and id at bytes 8 to 27 stay unwritten; the first and last of
        // them are checked. The flags behind them are still zeroed, as checked above for both
        // cases.
        if (c.type_id == kNoTypeId) {
            EXPECT_EQ(value[8], 0xEE) << "type set left as it was";
            EXPECT_EQ(value[27], 0xEE);
        } else {
            EXPECT_EQ(d.prop_type_set.set, KSPROPTYPESETID_General);
            EXPECT_EQ(d.prop_type_set.id, VT_UI4);
        }
    }
}

// A value size of 0 asks for the size: the minimum comes back with STATUS_BUFFER_OVERFLOW. A value
// that is short but not empty leaves value_size as it was, so 20 stays 20, unlike
// describe_property, which reports 0. A short instance also leaves it unchanged.
TEST(CheckPropertySizes, Cases) {
    struct Case {
        const char* name;
        std::uint32_t instance_size, value_size, min_instance, min_value;
        NtStatus status;
        std::uint32_t size_after;
    };
    const Case cases[] = {
        {"size query", 4, 0, 4, 36, STATUS_BUFFER_OVERFLOW, 36},
        {"value too small", 4, 20, 4, 36, STATUS_BUFFER_TOO_SMALL, 20},
        {"instance too small", 2, 36, 4, 36, STATUS_BUFFER_TOO_SMALL, 36},
        {"no instance needed", 0, 36, 0, 36, STATUS_SUCCESS, 36},
        {"fits", 4, 40, 4, 36, STATUS_SUCCESS, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyRequest r;
        r.instance_size = c.instance_size;
        r.value_size = c.value_size;
        EXPECT_EQ(check_property_sizes(r, c.min_instance, c.min_value), c.status);
        EXPECT_EQ(r.value_size, c.size_after);
    }
}

TEST(GetCpuResources, GetAndBasicSupport) {
    std::uint8_t value[40];
    std::memset(value, 0xEE, sizeof value);
    PropertyRequest r;
    r.verb = KSPROPERTY_TYPE_GET;
    r.value = value;
    r.value_size = 8;
    EXPECT_EQ(get_cpu_resources(r), STATUS_SUCCESS);
    EXPECT_EQ(r.value_size, 4u);
    EXPECT_EQ(load_u32(value, 0), KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU);
    EXPECT_EQ(value[4], 0xEE);

    // The handler overwrites value_size on each call, so it has to be set again before the request
    // is reused.
    r.value_size = 0;
    EXPECT_EQ(get_cpu_resources(r), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(r.value_size, 4u);
    r.value_size = 2;
    EXPECT_EQ(get_cpu_resources(r), STATUS_BUFFER_TOO_SMALL);

    r.verb = KSPROPERTY_TYPE_BASICSUPPORT;
    r.item_flags = 0x201;
    r.value_size = 40;
    EXPECT_EQ(get_cpu_resources(r), STATUS_SUCCESS);
    KsPropertyDescription d;
    std::memcpy(&d, value, sizeof d);
    EXPECT_EQ(d.access_flags, 0x201u);
    EXPECT_EQ(d.prop_type_set.set, KSPROPTYPESETID_General);
    EXPECT_EQ(d.prop_type_set.id, 19u);
}

// A registry of values keyed by name, answering partial-information queries as the kernel does.
class FakeRegistry final : public RegistryAccess {
public:
    struct Value {
        std::uint32_t type;
        std::vector<std::uint8_t> data;
    };
    // Ignores the parent key and the access mask. The path comes with a length, so it is copied by
    // count and needs no terminator. The fake hands itself out as the key, which gives callers a
    // non-null handle.
    NtStatus open_key(Key* out, Key, const char16_t* path, std::uint32_t path_chars, std::uint32_t,
                      std::uint32_t attrs) override {
        opened_path.assign(path, path + path_chars);
        attributes = attrs;
        *out = this;
        return STATUS_SUCCESS;
    }
    // Lays out three 32-bit fields (0, the type and the data length) with the data at offset 12.
    // The needed size is stored before the capacity check, so the caller learns it on overflow
    // too; for an absent name it is not stored.
    NtStatus query_partial(Key, const char16_t* name, void* buffer, std::uint32_t capacity,
                           std::uint32_t* result) override {
        auto it = values.find(name);
        if (it == values.end()) return nt_status(0xC0000034u);  // object name not found
        const std::uint32_t needed = 12 + static_cast<std::uint32_t>(it->second.data.size());
        *result = needed;
        if (needed > capacity) return STATUS_BUFFER_OVERFLOW;
        store_u32(buffer, 0, 0);
        store_u32(buffer, 4, it->second.type);
        store_u32(buffer, 8, static_cast<std::uint32_t>(it->second.data.size()));
        std::memcpy(static_cast<std::uint8_t*>(buffer) + 12, it->second.data.data(), it->second.data.size());
        return STATUS_SUCCESS;
    }
    // Copies the bytes and replaces a value already stored under that name.
    NtStatus set_value(Key, const char16_t* name, std::uint32_t type, const void* data, std::uint32_t bytes) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        values[name] = {type, std::vector<std::uint8_t>(p, p + bytes)};
        return STATUS_SUCCESS;
    }
    void close_key(Key) override {}

    std::map<std::u16string, Value> values;
    std::u16string opened_path;
    std::uint32_t attributes = 0;
};

// 0x240 is the case-insensitive attribute 0x40 combined with the kernel-handle attribute 0x200.
TEST(RegistryHelpers, OpenUsesCaseInsensitiveKernelHandles) {
    FakeRegistry registry;
    RegistryAccess::Key key = nullptr;
    ASSERT_EQ(open_registry_key(registry, &key, nullptr, u"\\Registry\\Machine\\SOFTWARE", 0x8), STATUS_SUCCESS);
    EXPECT_EQ(registry.opened_path, u"\\Registry\\Machine\\SOFTWARE");
    EXPECT_EQ(registry.attributes, 0x240u);
}

// count is the capacity on the way in and the bytes copied on the way out. A 6-byte value read
// with a count of 4 succeeds with its first 4 bytes, so truncation is not reported as an error;
// with 8 the count drops to 6.
TEST(RegistryHelpers, QueryCopiesAtMostTheCallersBytes) {
    FakeRegistry registry;
    const std::uint8_t blob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(set_registry_value(registry, &registry, u"v", 3, blob, 6), STATUS_SUCCESS);

    std::uint8_t out[8] = {};
    std::uint32_t type = 0;
    std::uint32_t count = 4;
    ASSERT_EQ(query_registry_value(registry, &registry, u"v", &type, out, &count), STATUS_SUCCESS);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(out[4], 0);

    count = 8;
    ASSERT_EQ(query_registry_value(registry, &registry, u"v", &type, out, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 6u);
}

// With the 12-byte header, 516 data bytes need 528 in the query and 517 need 529, which is where
// it starts to fail. On failure both count and the output stay as they were.
TEST(RegistryHelpers, ValuesBeyond516BytesFailAndCopyNothing) {
    FakeRegistry registry;
    registry.values[u"fits"] = {3, std::vector<std::uint8_t>(516, 7)};
    registry.values[u"big"] = {3, std::vector<std::uint8_t>(517, 7)};
    std::vector<std::uint8_t> out(600, 0);
    std::uint32_t type = 0;
    std::uint32_t count = 600;
    EXPECT_EQ(query_registry_value(registry, &registry, u"fits", &type, out.data(), &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 516u);
    // The successful query left sevens here, which would hide whether the failing one copied
    // anything.
    std::fill(out.begin(), out.end(), 0);
    count = 600;
    EXPECT_EQ(query_registry_value(registry, &registry, u"big", &type, out.data(), &count), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(count, 600u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(query_registry_value(registry, &registry, u"absent", &type, out.data(), &count), nt_status(0xC0000034u));
}

}  // namespace
}  // namespace lumaduct::core
