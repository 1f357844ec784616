/*
 * Looks up devices through SetupAPI, changes their enabled state and flushes volumes. A caller
 * opens the list of present devices, passes it to find_device, and uses the element found together
 * with that same list. find_device walks the list by index and lets device_has_id compare the ids
 * of each entry. Error codes go through normalize_setup_error before they are compared or shown.
 * Callers get only null, an empty optional or false, because the failure has already gone to the
 * message boxes where one is due.
 */
#include "vantrel/core/lookup.h"

#include <vector>

#include "setup_common/text16.h"

namespace ostrelle::vantrel {

// For example, 0xE000020B has all three top bits set and becomes 0x800F020B, while a plain Win32
// code such as 5 passes unchanged. Comparisons with Win32 constants therefore still work on the
// result.
std::uint32_t normalize_setup_error(std::uint32_t code) {
    if ((code & 0xE0000000u) == 0xE0000000u) return 0x800F0000u | (code & 0xFFFFu);
    return code;
}

// Null means that the failure has already been passed to error_box, so callers just give up.
std::unique_ptr<setup::DeviceList> DeviceServices::open_present_devices() {
    auto list = system_.setup_api.present_devices();
    if (!list) {
        const std::uint32_t code = normalize_setup_error(list.error());
        messages_.error_box(u"Cannot create device info list (%s)", {messages_.error_text(code)});
        return nullptr;
    }
    return std::move(*list);
}

// Empty both when no device matches and when the enumeration fails; only the second case raises a
// box. An id such as ROOT\NET\0000 is compared with instance ids, one without a backslash with
// hardware and compatible ids.
std::optional<setup::DeviceElement> DeviceServices::find_device(setup::DeviceList& list, std::u16string_view id) {
    const bool by_instance = id.find(u'\\') != std::u16string_view::npos;
    // The loop has no bound of its own: the list ends it by reporting kNoMoreItems.
    for (std::uint32_t index = 0;; ++index) {
        auto device = list.enum_device(index);
        if (!device) {
            const std::uint32_t code = normalize_setup_error(device.error());
            if (code == setup::win::kNoMoreItems) return std::nullopt;
            messages_.error_box(u"Cannot get info for device %u (%s)", {index, messages_.error_text(code)});
            return std::nullopt;
        }
        // A device whose ids can't be read counts as no match, and the search moves on to the next
        // one.
        if (device_has_id(list, *device, id, by_instance)) return *device;
    }
}

// Each pass asks with the buffer it has, grows it when told it is too small, and asks again; then
// it compares the strings it got. The buffer is kept from the hardware pass to the compatible
// pass.
bool DeviceServices::device_has_id(setup::DeviceList& list, const setup::DeviceElement& device,
                                   std::u16string_view id, bool by_instance) {
    enum class Pass { Instance, Hardware, Compatible };
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint32_t size = 0;  // in the pass's unit: characters for the instance id, bytes otherwise
    const auto pass_name = [](Pass pass) -> std::u16string_view {
        return pass == Pass::Instance ? u"instance" : pass == Pass::Hardware ? u"hardware" : u"compatible";
    };
    // The instance pass never shares a run with the others. That matters because `size` counts
    // characters there and bytes in the other two.
    std::vector<Pass> passes = by_instance ? std::vector<Pass>{Pass::Instance}
                                           : std::vector<Pass>{Pass::Hardware, Pass::Compatible};
    for (Pass pass : passes) {
        for (;;) {
            setup::BufferQuery query;
            if (pass == Pass::Instance) {
                // Before the first allocation the span is empty, so the call can only report the
                // size it needs.
                query = list.instance_id(device, std::span<char16_t>(reinterpret_cast<char16_t*>(buffer.get()),
                                                                      buffer ? size : 0));
            } else {
                query = list.registry_property(
                    device, pass == Pass::Hardware ? setup::DeviceProperty::HardwareIds : setup::DeviceProperty::CompatibleIds,
                    std::span<std::uint8_t>(buffer.get(), buffer ? size : 0));
            }
            if (query.error != 0) {
                const std::uint32_t code = normalize_setup_error(query.error);
                if (code == setup::win::kInsufficientBuffer) {
                    buffer.reset();
                    // Two bytes per character is exact for an instance id: 20 characters take 40
                    // bytes. For the other passes, where the size is already in bytes, it
                    // allocates double, but `size` still limits the span to the reported length.
                    const std::uint32_t bytes = query.size * 2;
                    buffer = system_.setup_api.allocate(bytes);
                    if (!buffer) {
                        messages_.error_box(u"Cannot allocate %u bytes for device id buffer", {bytes});
                        return false;
                    }
                    size = query.size;
                    continue;
                }
                // Ends the whole check without a box. When it comes from the hardware pass, the
                // compatible ids aren't looked at either.
                if (code == setup::win::kInvalidData) return false;
                messages_.error_box(u"Cannot get %s id (%s)", {pass_name(pass), messages_.error_text(code)});
                return false;
            }
            // A list of NUL-terminated strings ending at an empty one or at the reported length.
            const std::size_t units = pass == Pass::Instance ? query.size : query.size / 2;
            const std::u16string_view values(reinterpret_cast<const char16_t*>(buffer.get()), buffer ? units : 0);
            std::size_t at = 0;
            while (at < values.size()) {
                const std::u16string_view one = setup::up_to_nul(values.substr(at));
                if (one.empty()) break;
                if (setup::equal_ignoring_case(one, id)) return true;
                // An instance id is a single string, so nothing after its NUL is compared.
                if (pass == Pass::Instance) break;
                // Steps over the string and its NUL. In "ab\0cde\0\0" the strings start at 0 and
                // 3, and the empty one at 7 ends the list.
                at += one.size() + 1;
            }
            break;
        }
    }
    return false;
}

// The parameters must be set on the device before the class installer is called, since that call
// acts on them. The change is made for one hardware profile, and 0 stands for the current one.
bool DeviceServices::set_device_enabled(setup::DeviceList& list, const setup::DeviceElement& device, bool enable) {
    auto params = list.set_property_change_params(device, enable ? setup::kDicsEnable : setup::kDicsDisable,
                                                  setup::kDicsFlagConfigSpecific, 0);
    if (!params) {
        const std::uint32_t code = normalize_setup_error(params.error());
        messages_.error_box(u"Cannot set class installer params (%s)", {messages_.error_text(code)});
        return false;
    }
    auto changed = list.call_class_installer(setup::dif::kPropertyChange, device);
    if (!changed) {
        const std::uint32_t code = normalize_setup_error(changed.error());
        // The format supplies "able", so the argument is only "en" or "dis".
        messages_.error_box(u"Cannot %sable device (%s)",
                            {std::u16string_view(enable ? u"en" : u"dis"), messages_.error_text(code)});
        return false;
    }
    return true;
}

// Best effort: failed flushes are ignored, and without a first volume there is nothing to do.
void DeviceServices::flush_volumes() {
    auto first = system_.wave.first_volume();
    if (!first) return;
    std::unique_ptr<setup::VolumeSearch> search = std::move(first->search);
    std::u16string name = std::move(first->name);
    for (;;) {
        const std::uint32_t type = system_.wave.drive_type(name);
        if (type == setup::kDriveRemovable || type == setup::kDriveFixed || type == setup::kDriveRemote) {
            std::u16string device = name;
            // With its trailing backslash the name means the volume's root folder; without it, the
            // volume itself, which is what gets flushed.
            if (!device.empty() && device.back() == u'\\') device.pop_back();
            (void)system_.wave.flush_volume(device);
        }
        auto next = search->next();
        if (!next) break;
        name = std::move(*next);
    }
}

}  // namespace ostrelle::vantrel
