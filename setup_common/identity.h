// The driver package's identity, shared by both setup tools: the hardware id (also the kernel
// service's name), the package's file names, the device instance path the installation creates,
// and what the driver itself registers. The interface class comes from the driver's own contract.
#pragma once

#include <array>
#include <string_view>

#include "lumaduct/channel_contract.h"
#include "setup_common/win_types.h"

namespace ostrelle::setup {

inline constexpr std::string_view kHardwareId = "Ostrelle_353e0825-c25e-4b27-9e46-58fabc109afe";
inline constexpr std::u16string_view kHardwareIdW = u"Ostrelle_353e0825-c25e-4b27-9e46-58fabc109afe";
// The driver's kernel service has the hardware id as its name.
inline constexpr std::string_view kServiceName = kHardwareId;
inline constexpr std::u16string_view kServiceNameW = kHardwareIdW;

inline constexpr std::string_view kInfFileName = "ostrelle_353e0825.inf";
inline constexpr std::string_view kCatalogFileName = "ostrelle_353e0825.cat";
inline constexpr std::string_view kDriverFileName = "ostrelle_353e0825.sys";

// "Root\<device part>\<interface class in lower case>": the fixed instance the installation makes.
inline constexpr std::string_view kDevicePart = "4dfc78f2-bf7c-4ec3-be50-aafc07b6e116";
inline constexpr std::string_view kInstancePart = lumaduct::channel::kInterfaceGuidText;
inline constexpr std::string_view kDeviceInstancePath =
    "Root\\4dfc78f2-bf7c-4ec3-be50-aafc07b6e116\\353e0825-c25e-4b27-9e46-58fabc109afe";

// The device interface class the driver enables once it has started.
inline constexpr Guid kInterfaceClass{lumaduct::channel::kInterfaceGuidData1, lumaduct::channel::kInterfaceGuidData2,
                                      lumaduct::channel::kInterfaceGuidData3,
                                      {lumaduct::channel::kInterfaceGuidData4[0], lumaduct::channel::kInterfaceGuidData4[1],
                                       lumaduct::channel::kInterfaceGuidData4[2], lumaduct::channel::kInterfaceGuidData4[3],
                                       lumaduct::channel::kInterfaceGuidData4[4], lumaduct::channel::kInterfaceGuidData4[5],
                                       lumaduct::channel::kInterfaceGuidData4[6], lumaduct::channel::kInterfaceGuidData4[7]}};

// The MEDIA class the package installs into.
inline constexpr std::string_view kMediaClassName = "MEDIA";
inline constexpr Guid kMediaClass{0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The names under which the driver registers its four subdevices; the INF's interface reference
// strings.
inline constexpr std::array<std::string_view, 4> kSubdevices = {"wave_r", "topo_r", "wave_c", "topo_c"};

}  // namespace ostrelle::setup
