// Little-endian loads and stores at byte offsets, and the GUID type. Wire formats here are read
// and written through these helpers so that unaligned fields never become unaligned accesses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumaduct::core {

// The bytes are copied into an aligned local, so any offset works. Nothing is swapped: the
// little-endian result relies on a little-endian processor, where bytes 34 12 give 0x1234. The
// caller must make sure that offset + 2 bytes are readable; none of these helpers checks bounds.
inline std::uint16_t load_u16(const void* base, std::size_t offset) {
    std::uint16_t v;
    __builtin_memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}
inline std::uint32_t load_u32(const void* base, std::size_t offset) {
    std::uint32_t v;
    __builtin_memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}
inline std::uint64_t load_u64(const void* base, std::size_t offset) {
    std::uint64_t v;
    __builtin_memcpy(&v, static_cast<const std::uint8_t*>(base) + offset, sizeof v);
    return v;
}
// Writes exactly two bytes and leaves the neighbours alone, so adjacent fields can be stored in
// any order.
inline void store_u16(void* base, std::size_t offset, std::uint16_t v) {
    __builtin_memcpy(static_cast<std::uint8_t*>(base) + offset, &v, sizeof v);
}
inline void store_u32(void* base, std::size_t offset, std::uint32_t v) {
    __builtin_memcpy(static_cast<std::uint8_t*>(base) + offset, &v, sizeof v);
}
inline void store_u64(void* base, std::size_t offset, std::uint64_t v) {
    __builtin_memcpy(static_cast<std::uint8_t*>(base) + offset, &v, sizeof v);
}

// The ranges must not overlap, as for memcpy.
inline void copy_bytes(void* dst, const void* src, std::size_t n) {
    __builtin_memcpy(dst, src, n);
}
inline void fill_bytes(void* dst, std::uint8_t value, std::size_t n) {
    __builtin_memset(dst, value, n);
}

// Same memory layout as the Windows GUID (16 bytes, 4-byte aligned).
struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];

    // Compares member by member rather than with memcmp, so that it also works in constant
    // expressions.
    friend constexpr bool operator==(const Guid& a, const Guid& b) {
        if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
        for (int i = 0; i < 8; ++i) {
            if (a.data4[i] != b.data4[i]) return false;
        }
        return true;
    }
};
// load_guid and store_guid copy the structure whole, so padding would shift the wire format: 4 + 2
// + 2 + 8 leaves none.
static_assert(sizeof(Guid) == 16);

inline Guid load_guid(const void* base, std::size_t offset) {
    Guid g;
    __builtin_memcpy(&g, static_cast<const std::uint8_t*>(base) + offset, sizeof g);
    return g;
}
inline void store_guid(void* base, std::size_t offset, const Guid& g) {
    __builtin_memcpy(static_cast<std::uint8_t*>(base) + offset, &g, sizeof g);
}

// Null means that all 16 bytes are zero.
constexpr bool guid_is_null(const Guid& g) {
    return g == Guid{};
}

}  // namespace lumaduct::core
