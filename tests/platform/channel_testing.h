// What the tests of the simulated driver's channel share: its interface class, IOCTL inputs as
// 32-bit words, and single 32-bit reads of the shared common data block.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "lumaduct/channel_contract.h"
#include "platform/device_io.h"

namespace ostrelle::platform::sim::testing {

namespace channel = lumaduct::channel;
namespace cd = lumaduct::channel::common_data;

inline const InterfaceClass kChannelInterface{channel::kInterfaceGuidData1,
                                              channel::kInterfaceGuidData2,
                                              channel::kInterfaceGuidData3,
                                              {0x9E, 0x46, 0x58, 0xFA, 0xBC, 0x10, 0x9A, 0xFE}};

inline std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list) {
    std::vector<std::uint8_t> bytes(list.size() * 4);
    std::memcpy(bytes.data(), std::data(list), bytes.size());
    return bytes;
}

inline std::uint32_t load_u32(const std::uint8_t* common, std::uint32_t offset) {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(common + offset), __ATOMIC_ACQUIRE);
}

}  // namespace ostrelle::platform::sim::testing
