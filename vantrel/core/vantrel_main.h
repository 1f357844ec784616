// vantrel: the version test, the command line, the already-installed test, one procedure
// (installation or removal) and the final message; the result is the process exit code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/core/lookup.h"
#include "vantrel/core/messages.h"
#include "vantrel/core/system.h"

namespace ostrelle::vantrel {

// Buffer sizes of the command line's tokens, with their NUL.
inline constexpr std::size_t kDeviceIdBuffer = 256;
inline constexpr std::size_t kInfPathBuffer = 512;
inline constexpr std::size_t kFullInfPathBuffer = 260;
inline constexpr std::size_t kInstancePathBuffer = 260;
inline constexpr std::size_t kDriverPathBuffer = 256;

// The state of one run.
class Vantrel {
public:
    explicit Vantrel(VantrelSystem& system) : system_(system), messages_(system.boxes), devices_(system, messages_) {}

    int run();

    bool install_device(std::u16string_view hardware_id, std::u16string_view inf_path, bool& reboot_needed);
    bool remove_device(std::u16string_view device_id, bool& reboot_needed);

    Messages& messages() { return messages_; }
    // -h: the instance path to create; empty when none was given.
    std::u16string instance_path;

private:
    void pin_preferred_wave_devices();
    void pin_preferred_wave_device(setup::WaveDirection direction);
    void remove_leftovers(std::u16string_view service_name, std::u16string_view driver_file,
                          std::u16string_view oem_inf);
    bool remove_service(std::u16string_view service_name);
    void delete_driver_file(std::u16string_view driver_file);

    VantrelSystem& system_;
    Messages messages_;
    DeviceServices devices_;
};

int vantrel_main(VantrelSystem& system);

inline constexpr std::u16string_view kUsageText =
    u"vantrel 1.13\n"
    u"\n"
    u"Usage: vantrel [<options>] <action> <device id> [<INF file>]\n"
    u"\n"
    u"Actions:\n"
    u"\n"
    u"-i - install device  and driver.\n"
    u"-r - remove device and driver.\n"
    u"\n"
    u"<device id> should be a hardware id on installation and a hardware/instance id on removal.\n"
    u"\n"
    u"<INF file> must specify device INF file path (installation only).\n"
    u"\n"
    u"Options:\n"
    u"\n"
    u"-q - no info messages.\n"
    u"-e - no error messages.\n"
    u"-h <path> - instance id path in the \"Enum\" tree, instead of auto-generated.\n";

}  // namespace ostrelle::vantrel
