// Removal: the device node first; then, each on its own, the OEM INF, the kernel service once
// Windows has stopped it, and the driver file once its service is gone.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vantrel/core/vantrel_main.h"

namespace ostrelle::vantrel {

namespace {

// A REG_SZ value that fits a 512-byte buffer, as text; empty otherwise.
std::u16string read_driver_value(setup::DriverKey& key, std::u16string_view name) {
    std::vector<std::uint8_t> buffer(512);
    const setup::BufferQuery query = key.query(name, buffer);
    // Type 1 is REG_SZ. Any failure gives an empty string, which later makes the matching cleanup
    // step drop out.
    if (query.error != 0 || query.type != 1 || query.size > buffer.size()) return {};
    std::u16string text(query.size / 2, u'\0');
    std::memcpy(text.data(), buffer.data(), text.size() * 2);
    // A stored string may or may not carry its NUL, so the text is cut at the first one if there
    // is any.
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
    return text;
}

// A name the drivers folder can hold: no separator or drive, not "." or "..".
bool plain_file_name(std::u16string_view name) {
    // Used before the name is joined to the drivers folder: "..\x.sys" is refused for its
    // backslash, "x.sys" passes.
    return name.find_first_of(u"\\/:") == std::u16string_view::npos && name != u"." && name != u"..";
}

}  // namespace

// Collects the service name, driver file and INF name first, because they are read through the
// device node that the class installer call then removes. The result is true once the node is
// gone; trouble with the leftovers only raises warnings. `reboot_needed` is written only after a
// successful removal.
bool Vantrel::remove_device(std::u16string_view device_id, bool& reboot_needed) {
    auto list = devices_.open_present_devices();
    if (!list) return false;
    const auto device = devices_.find_device(*list, device_id);
    if (!device) {
        messages_.error_box(u"Device for %s not found", {device_id});
        return false;
    }

    std::u16string service_name;
    {
        // Room for 260 UTF-16 characters.
        std::vector<std::uint8_t> buffer(520);
        const setup::BufferQuery query = list->registry_property(*device, setup::DeviceProperty::Service, buffer);
        // A failed query raises no box: the name stays empty and the service step is skipped.
        if (query.error == 0) {
            // The reported size is capped at the buffer's length before it is halved into
            // characters.
            service_name.assign(reinterpret_cast<const char16_t*>(buffer.data()), std::min<std::size_t>(query.size, 520) / 2);
            if (const auto nul = service_name.find(u'\0'); nul != std::u16string::npos) service_name.resize(nul);
        }
    }
    std::u16string driver_file;
    std::u16string oem_inf;
    if (auto key = list->open_driver_key(*device)) {
        driver_file = read_driver_value(**key, u"Driver");
        oem_inf = read_driver_value(**key, u"InfPath");
    } else {
        // Only a warning: both names stay empty, their cleanup is skipped, and the device is still
        // removed.
        messages_.warn_box(u"Cannot open driver key (%s)", {messages_.error_text(normalize_setup_error(key.error()))});
    }

    // Global removal takes the device out of all hardware profiles. It has to be set before the
    // class installer runs, which works from these parameters.
    if (auto params = list->set_remove_params(*device, setup::kDiRemoveDeviceGlobal, 0); !params) {
        messages_.error_box(u"Cannot set class installer params (%s)",
                            {messages_.error_text(normalize_setup_error(params.error()))});
        return false;
    }
    if (auto removed = list->call_class_installer(setup::dif::kRemove, *device); !removed) {
        messages_.error_box(u"Cannot remove device node %x (%s)",
                            {device->devinst, messages_.error_text(normalize_setup_error(removed.error()))});
        return false;
    }
    reboot_needed = false;
    // Read after the removal, because the class installer sets these flags while it works. If they
    // can't be read, no reboot is reported.
    if (auto flags = list->install_flags(*device);
        flags && (*flags & (setup::kDiNeedReboot | setup::kDiNeedRestart)) != 0) {
        reboot_needed = true;
    }
    remove_leftovers(service_name, driver_file, oem_inf);
    return true;
}

// The steps don't stop each other, except that the driver file depends on the service. An empty
// name skips its step, and a failed INF uninstall doesn't hold back the service.
void Vantrel::remove_leftovers(std::u16string_view service_name, std::u16string_view driver_file,
                               std::u16string_view oem_inf) {
    if (!oem_inf.empty()) {
        if (auto uninstalled = system_.setup_api.uninstall_oem_inf(oem_inf); !uninstalled) {
            messages_.warn_box(u"Cannot uninstall %s (%s)",
                               {oem_inf, messages_.error_text(normalize_setup_error(uninstalled.error()))});
        }
    }
    // The file belongs to the service: it goes only once the service has, so a service that
    // another device still runs keeps its image.
    const bool service_gone = service_name.empty() || remove_service(service_name);
    if (!driver_file.empty() && service_gone) delete_driver_file(driver_file);
}

// True when the service is deleted or wasn't there to begin with. It sends no stop request; it
// only waits for the service to reach the stopped state.
bool Vantrel::remove_service(std::u16string_view service_name) {
    auto manager = system_.services.open_manager();
    if (!manager) {
        messages_.warn_box(u"Cannot open Service Manager (%s)", {messages_.error_text(manager.error())});
        return false;
    }
    auto service = (*manager)->open(service_name);
    if (!service) {
        // Already absent is the wanted outcome, so the driver file may go.
        if (service.error() == setup::win::kServiceDoesNotExist) return true;
        messages_.warn_box(u"Cannot open driver service %s (%s)", {service_name, messages_.error_text(service.error())});
        return false;
    }
    const std::uint32_t start = system_.timing.tick_count();
    for (;;) {
        // Sleeps before the first query too, which gives the service time to stop after the device
        // has gone.
        system_.timing.sleep(std::chrono::milliseconds(200));
        auto state = (*service)->query_state();
        if (!state) {
            messages_.warn_box(u"Cannot query status for service %s (%s)",
                               {service_name, messages_.error_text(state.error())});
            return false;
        }
        // Tested before the time limit, so a service that stops during the last wait still counts
        // as stopped.
        if (*state == setup::kServiceStopped) break;
        // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFF00 to 0x00000100
        // it gives 0x200, or 512.
        if (static_cast<std::uint32_t>(system_.timing.tick_count() - start) >= 30000u) {
            messages_.warn_box(u"Service %s isn't stopped", {service_name});
            return false;
        }
    }
    if (auto deleted = (*service)->remove(); !deleted) {
        messages_.warn_box(u"Cannot delete service %s (%s)", {service_name, messages_.error_text(deleted.error())});
        return false;
    }
    return true;
}

// Works on a name read from the registry. Each failure ends in a warning, and remove_device still
// succeeds.
void Vantrel::delete_driver_file(std::u16string_view driver_file) {
    // Checked before the path is built, so the file deleted lies directly in the drivers folder.
    if (!plain_file_name(driver_file)) {
        messages_.warn_box(u"Cannot delete \"%s\" (%s)", {driver_file, messages_.error_text(setup::win::kInvalidName)});
        return;
    }
    auto windows = system_.files.windows_directory();
    if (!windows) {
        messages_.warn_box(u"Cannot delete \"%s\" (%s)", {driver_file, messages_.error_text(windows.error())});
        return;
    }
    const std::u16string path = *windows + u"\\system32\\drivers\\" + std::u16string(driver_file);
    // `>=` leaves room for the terminating NUL.
    if (path.size() >= kDriverPathBuffer) {
        messages_.warn_box(u"Cannot delete \"%s\" (%s)", {driver_file, messages_.error_text(setup::win::kFilenameTooLong)});
        return;
    }
    // Windows refuses to delete a read-only file, so that one bit is cleared and the others kept.
    // The result is ignored because the delete below reports what matters.
    if (auto attributes = system_.files.attributes(path);
        attributes && (*attributes & setup::kFileAttributeReadOnly) != 0) {
        (void)system_.files.set_attributes(path, *attributes & ~setup::kFileAttributeReadOnly);
    }
    // A file that is already missing needs no warning.
    if (auto deleted = system_.files.delete_file(path); !deleted && deleted.error() != setup::win::kFileNotFound) {
        messages_.warn_box(u"Cannot delete \"%s\" (%s)", {std::u16string_view(path), messages_.error_text(deleted.error())});
    }
}

}  // namespace ostrelle::vantrel
