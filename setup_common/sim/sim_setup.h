// The setup tools on the simulated machine: every seam of setup_common implemented over the one
// SimMachine (its device tree, driver store, services, session, registry, files, audio and the real
// driver), programs started in-process, and Windows paths ("C:\...") mapped onto the machine's root.
//
// Programs are found by their image: a file whose bytes begin with program_marker(name) runs the
// program registered under that name, in-process, with its own command line, token and output.
// The staged driver manager and the elevated copy of corvane run this way; message boxes are
// recorded in the session and return at once; Sleep advances a ManualClock (the machine's clock
// otherwise sleeps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sim/sim_machine.h"
#include "setup_common/audio_policy.h"
#include "setup_common/boxes.h"
#include "setup_common/child_process.h"
#include "setup_common/elevation.h"
#include "setup_common/services.h"
#include "setup_common/setup_api.h"
#include "setup_common/setup_files.h"
#include "setup_common/timing.h"
#include "setup_common/wave_registry.h"

namespace ostrelle::setup::sim {

using platform::sim::FaultKey;
using platform::sim::SimMachine;

// One process of a program started on the machine.
struct SimProcess {
    std::u16string image;         // its executable, a Windows path
    std::u16string command_line;  // GetCommandLineW
    std::u16string directory;     // its working directory, a Windows path
    bool elevated = false;
    std::string out;  // what it wrote on standard output and standard error
    std::string err;
};

class SimSetup;
using SimProgram = std::function<std::uint32_t(SimSetup& setup, SimProcess& process)>;

// The seams of one process.
class SimProcessSeams {
public:
    virtual ~SimProcessSeams() = default;
    virtual Console& console() = 0;
    virtual Elevation& elevation() = 0;
    virtual ChildProcesses& children() = 0;
    virtual StagingFiles& staging() = 0;
    virtual SystemFiles& files() = 0;
    virtual AudioSystem& audio() = 0;
    virtual SetupApi& setup_api() = 0;
    virtual Services& services() = 0;
    virtual WaveRegistry& wave() = 0;
    virtual Boxes& boxes() = 0;
    virtual Timing& timing() = 0;
};

class SimSetup {
public:
    explicit SimSetup(SimMachine& machine);

    SimMachine& machine() { return machine_; }

    // "ostrelle-sim-program:<name>\n": the first bytes of a program's image.
    static std::string program_marker(std::string_view name);
    void add_program(std::string name, SimProgram program);

    // The host path of a Windows path: "C:\" is the machine's root, "/" and "\" separate, "." and
    // ".." are resolved; a relative path starts at `directory`.
    std::filesystem::path host_path(std::u16string_view windows_path, std::u16string_view directory = u"C:\\") const;
    // The Windows path of a host path under the root.
    std::u16string windows_path(const std::filesystem::path& host) const;

    // Starts the program at `image` in-process and returns its exit code: ERROR_FILE_NOT_FOUND for a
    // missing image, ERROR_BAD_EXE_FORMAT for a file that is no known program. The launch is
    // recorded in the session.
    WinResult<std::uint32_t> run(std::u16string_view image, std::u16string_view command_line,
                                 std::u16string_view directory, bool elevated, std::u16string_view verb, int show,
                                 std::string* out, std::string* err);

    // The seams of `process`; `console` replaces its console (the program's own process).
    std::unique_ptr<SimProcessSeams> seams_for(SimProcess& process, Console* console = nullptr);

    // What an installed package leaves, for a machine whose driver already runs but whose device
    // tree knows no device of it: the root device, the service, the OEM INF, the driver file and
    // the driver key, as an installation from this INF would make them.
    base::Status record_installed_package(std::string_view inf_text, std::string_view driver_image);

    // The system's text for a Win32 code or an HRESULT; empty when it has none.
    static std::string system_text(std::uint32_t code);
    static HrError hr_error(std::uint32_t hresult);
    static OsError os_error(std::uint32_t code);

private:
    SimMachine& machine_;
    std::map<std::string, SimProgram, std::less<>> programs_;
};

// Fault keys of the setup tools' simulated calls (machine.faults()).
struct SimSetupFaults {
    // SetupAPI; subjects in comments.
    static constexpr FaultKey kGetClassDevs{"setupapi.get_class_devs"};  // "all" or "interfaces"
    static constexpr FaultKey kEnumInterfaces{"setupapi.enum_interfaces"};
    static constexpr FaultKey kCreateDeviceList{"setupapi.create_device_list"};
    static constexpr FaultKey kEnumDevice{"setupapi.enum_device"};  // the index
    static constexpr FaultKey kInstanceId{"setupapi.instance_id"};  // the instance id
    static constexpr FaultKey kProperty{"setupapi.property"};       // "hardware", "compatible", "service"
    static constexpr FaultKey kCreateDeviceInfo{"setupapi.create_device_info"};
    static constexpr FaultKey kSetHardwareIds{"setupapi.set_hardware_ids"};
    static constexpr FaultKey kSetClassInstallParams{"setupapi.set_class_install_params"};  // "propertychange", "remove"
    static constexpr FaultKey kClassInstaller{"setupapi.class_installer"};  // "register", "enable", "disable", "remove"
    static constexpr FaultKey kInstallParams{"setupapi.install_params"};
    static constexpr FaultKey kOpenDriverKey{"setupapi.open_driver_key"};
    static constexpr FaultKey kInfClass{"setupapi.inf_class"};
    static constexpr FaultKey kUpdateDriver{"newdev.update_driver"};
    static constexpr FaultKey kUninstallOemInf{"setupapi.uninstall_oem_inf"};
    static constexpr FaultKey kAllocate{"kernel32.local_alloc"};  // the size in bytes
    // Services.
    static constexpr FaultKey kOpenManager{"services.open_manager"};
    static constexpr FaultKey kOpenService{"services.open"};
    static constexpr FaultKey kQueryService{"services.query_status"};
    static constexpr FaultKey kDeleteService{"services.delete"};
    // Token, shell and processes.
    static constexpr FaultKey kOpenToken{"token.open"};
    static constexpr FaultKey kTokenInformation{"token.information"};
    static constexpr FaultKey kModuleFileName{"process.module_file_name"};
    static constexpr FaultKey kShellExecute{"shell.execute"};
    static constexpr FaultKey kElevatedExitCode{"shell.exit_code"};  // the elevated copy's GetExitCodeProcess
    static constexpr FaultKey kCreateProcess{"process.create"};
    static constexpr FaultKey kWriteOut{"console.write_out"};
    // Staging files; subjects are Windows paths as given.
    static constexpr FaultKey kProgramData{"files.program_data"};
    static constexpr FaultKey kNewGuid{"files.new_guid"};
    static constexpr FaultKey kSecurityDescriptor{"files.security_descriptor"};
    static constexpr FaultKey kCreateDirectory{"files.create_directory"};
    static constexpr FaultKey kCreateDirectories{"files.create_directories"};
    static constexpr FaultKey kCreateNew{"files.create_new"};
    static constexpr FaultKey kWriteFile{"files.write_file"};
    static constexpr FaultKey kWriteAcceptsNothing{"files.write_accepts_nothing"};  // any code: 0 bytes taken
    static constexpr FaultKey kFlushFile{"files.flush_file"};
    static constexpr FaultKey kReadBack{"files.read_back"};
    static constexpr FaultKey kReadBackAltered{"files.read_back_altered"};  // code 1: a byte differs, 2: one short
    static constexpr FaultKey kRemoveTree{"files.remove_tree"};
    static constexpr FaultKey kFullPath{"files.full_path"};
    static constexpr FaultKey kAttributes{"files.attributes"};
    static constexpr FaultKey kSetAttributes{"files.set_attributes"};
    static constexpr FaultKey kDeleteFile{"files.delete"};
    // COM and the audio policy client; codes are HRESULTs.
    static constexpr FaultKey kCoInitialize{"com.initialize"};
    static constexpr FaultKey kCreateEnumerator{"audio_policy.create_enumerator"};
    static constexpr FaultKey kDefaultEndpoint{"audio_policy.default_endpoint"};  // the row label
    static constexpr FaultKey kEndpointId{"audio_policy.endpoint_id"};            // the row label
    static constexpr FaultKey kCreatePolicyClient{"audio_policy.create_client"};
    static constexpr FaultKey kQueryPolicy{"audio_policy.query"};        // "first", "second"
    static constexpr FaultKey kSetDefault{"audio_policy.set_default"};   // the row label
    // Wave devices and volumes.
    static constexpr FaultKey kWavePreferred{"wave.preferred"};  // "in", "out"
    static constexpr FaultKey kWaveCaps{"wave.caps"};            // "in", "out"
    static constexpr FaultKey kFirstVolume{"volumes.first"};
    static constexpr FaultKey kFlushVolume{"volumes.flush"};
};

}  // namespace ostrelle::setup::sim
