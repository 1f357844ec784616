// The device services of vantrel: SetupAPI errors made readable, the present devices, a device by
// id, enabling and disabling, and flushing the volumes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "setup_common/setup_api.h"
#include "vantrel/core/messages.h"
#include "vantrel/core/system.h"

namespace ostrelle::vantrel {

// A SetupAPI code (top three bits set) in its HRESULT form 0x800F0000 | low 16 bits; others as
// they are.
std::uint32_t normalize_setup_error(std::uint32_t code);

class DeviceServices {
public:
    DeviceServices(VantrelSystem& system, Messages& messages) : system_(system), messages_(messages) {}

    std::unique_ptr<setup::DeviceList> open_present_devices();
    // The first member of `list` that carries `id` (by instance id when it holds a backslash).
    std::optional<setup::DeviceElement> find_device(setup::DeviceList& list, std::u16string_view id);
    bool device_has_id(setup::DeviceList& list, const setup::DeviceElement& device, std::u16string_view id,
                       bool by_instance);
    bool set_device_enabled(setup::DeviceList& list, const setup::DeviceElement& device, bool enable);
    void flush_volumes();

private:
    VantrelSystem& system_;
    Messages& messages_;
};

}  // namespace ostrelle::vantrel
