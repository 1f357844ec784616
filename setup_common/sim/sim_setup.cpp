/*
 * Runs programs of the simulated machine as functions inside the host process and maps Windows
 * paths to a folder on the host. A program is registered under a name, and a file that begins with
 * its marker acts as its executable. Starting a process resolves the path, reads the marker,
 * records the launch in the session, calls the function and stores its exit code. Error texts come
 * from one table that the seams share. A machine whose driver is already installed can also be
 * given the matching device node and package.
 */
#include "setup_common/sim/sim_setup.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/sim/win_errors.h"
#include "setup_common/identity.h"
#include "setup_common/sim/sim_seams.h"
#include "setup_common/text16.h"

namespace ostrelle::setup::sim {

SimSetup::SimSetup(SimMachine& machine) : machine_(machine) {
    // The drivers folder exists on every Windows machine.
    std::error_code ec;
    // The error code overload keeps the constructor from throwing; a failure here is not reported.
    std::filesystem::create_directories(machine_.root() / "Windows" / "System32" / "drivers", ec);
}

// The line end is part of the marker: without it, the marker of "setup" would also match a file
// made for "setup2".
std::string SimSetup::program_marker(std::string_view name) {
    return fmt::format("ostrelle-sim-program:{}\n", name);
}

void SimSetup::add_program(std::string name, SimProgram program) {
    // A name registered again replaces the earlier program.
    programs_[std::move(name)] = std::move(program);
}

namespace {

bool separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

}  // namespace

// Turns a Windows path into a host path, whether or not the file exists. A relative path is joined
// to the given directory, which must begin with a drive, since the first two characters are
// skipped later.
std::filesystem::path SimSetup::host_path(std::u16string_view windows_path, std::u16string_view directory) const {
    std::u16string full;
    const bool absolute = windows_path.size() >= 2 && windows_path[1] == u':';
    if (absolute) {
        full = std::u16string(windows_path);
    } else if (!windows_path.empty() && separator(windows_path[0])) {
        full = u"C:" + std::u16string(windows_path);
    } else {
        full = std::u16string(directory) + u"\\" + std::u16string(windows_path);
    }
    std::vector<std::u16string> parts;
    std::u16string current;
    const auto flush = [&] {
        if (current.empty() || current == u".") {
        } else if (current == u"..") {
            // At the top there is nothing to remove, so C:\A\..\..\B becomes B directly below the
            // machine's root.
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(current);
        }
        current.clear();
    };
    // Starts after the drive letter and colon. The letter is not looked at, so paths on different
    // drives lead to the same tree.
    for (std::size_t i = 2; i < full.size(); ++i) {
        if (separator(full[i])) {
            flush();
        } else {
            current += full[i];
        }
    }
    // The last name has no separator after it, so it must be added here.
    flush();
    // Names ignore letter case, as on Windows: an existing entry of another case is the one meant.
    std::filesystem::path host = machine_.root();
    for (const std::u16string& part : parts) {
        const std::string name = narrow(part);
        std::error_code ec;
        std::filesystem::path next = host / name;
        // An exact match wins and saves the search. The link itself is tested, not its target, so
        // a link that leads nowhere still counts as an entry.
        if (!std::filesystem::exists(std::filesystem::symlink_status(next, ec)) && std::filesystem::is_directory(host, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(host, ec)) {
                if (equal_ignoring_case(widen(entry.path().filename().string()), part)) {
                    next = entry.path();
                    break;
                }
            }
        }
        // Without a match the name stays as it was written, so a file created there gets the
        // requested spelling.
        host = next;
    }
    return host;
}

std::u16string SimSetup::windows_path(const std::filesystem::path& host) const {
    const std::filesystem::path relative = host.lexically_relative(machine_.root());
    std::u16string out = u"C:";
    for (const auto& part : relative) {
        if (part == ".") continue;
        out += u"\\" + widen(part.string());
    }
    if (out == u"C:") out += u"\\";
    return out;
}

// Returns only after the program has ended. Failing to find or recognise the image is an error and
// leaves no launch record; the program's exit code is the value. Null output pointers discard the
// text.
WinResult<std::uint32_t> SimSetup::run(std::u16string_view image, std::u16string_view command_line,
                                       std::u16string_view directory, bool elevated, std::u16string_view verb, int show,
                                       std::string* out, std::string* err) {
    const std::filesystem::path host = host_path(image);
    std::ifstream file(host, std::ios::binary);
    if (!file) return win_failure(win::kFileNotFound);
    // The marker must fit into these 64 bytes. Its fixed part takes 21 and the line end 1, which
    // leaves 42 for the name. Shorter files are cut to what was read.
    std::string head(64, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    const SimProgram* program = nullptr;
    for (const auto& [name, entry] : programs_) {
        if (head.starts_with(program_marker(name))) program = &entry;
    }
    if (program == nullptr) return win_failure(win::kBadExeFormat);
    std::size_t index = 0;
    machine_.session().with([&](auto& data) {
        // The index is kept, not a reference, because the program may start others and make the
        // list grow. If the parent is entry 0 and its child entry 1, the parent's code still goes
        // to 0.
        index = data.launches.size();
        data.launches.push_back({std::u16string(image), std::u16string(command_line), std::u16string(directory),
                                 std::u16string(verb), elevated, show, std::nullopt});
    });
    SimProcess process{std::u16string(image), std::u16string(command_line), std::u16string(directory), elevated, {}, {}};
    // Called outside the session, which the program's own seams need to enter. Until it returns,
    // the launch has no exit code.
    const std::uint32_t code = (*program)(*this, process);
    machine_.session().with([&](auto& data) { data.launches[index].exit_code = code; });
    if (out != nullptr) *out = std::move(process.out);
    if (err != nullptr) *err = std::move(process.err);
    return code;
}

std::string SimSetup::system_text(std::uint32_t code) {
    // An HRESULT that wraps a Win32 code uses that code's text: 0x800704C7 becomes 0x4C7, which is
    // 1223. The reduced code cannot match again, so this recurses once at most.
    if ((code & 0xFFFF0000u) == 0x80070000u) return system_text(code & 0xFFFFu);
    switch (code) {
        case 0x80004002:
            return "No such interface supported";
        case 0x80004003:
            return "Invalid pointer";
        case 0x80004005:
            return "Unspecified error";
        case 0x80040154:
            return "Class not registered";
        case 0x80010106:
            return "Cannot change thread mode after it is set.";
        case 0x800F0203:
            return "There is no driver selected for the device information set or element.";
        case 0x800F0204:
            return "The requested device registry key does not exist.";
        case 0x800F0207:
            return "The device instance cannot be created because it already exists.";
        case 0x800F020B:
            return "The device instance does not exist in the hardware tree.";
        case 0x800F022F:
            return "The third-party INF does not contain digital signature information.";
        case 0x800F023D:
            return "The INF file is in use by devices.";
        case 0x800F0003:
            return "A syntax error in the INF.";
        case 1060:
            return "The specified service does not exist as an installed service.";
        case 1072:
            return "The specified service has been marked for deletion.";
        case 1155:
            return "No application is associated with the specified file for this operation.";
        case 1223:
            return "The operation was canceled by the user.";
        case 193:
            return "%1 is not a valid Win32 application.";
        case 123:
            return "The filename, directory name, or volume label syntax is incorrect.";
        default:
            return platform::sim::errors::message(code);
    }
}

HrError SimSetup::hr_error(std::uint32_t hresult) {
    return HrError{hresult, system_text(hresult)};
}

OsError SimSetup::os_error(std::uint32_t code) {
    return OsError{code, system_text(code)};
}

base::Status SimSetup::record_installed_package(std::string_view inf_text, std::string_view driver_image) {
    // Does nothing without an installed driver, or when a node already has the hardware id, so
    // repeated calls add no second device.
    if (!machine_.driver().installed()) return {};
    const bool known = machine_.device_tree().with([](auto& data) {
        for (const auto& node : data.nodes) {
            for (const auto& id : node.hardware_ids) {
                if (equal_ignoring_case(id, kHardwareIdW)) return true;
            }
        }
        return false;
    });
    if (known) return {};
    // The package as a staging directory would hold it, installed on the fixed root device.
    const std::u16string folder = u"C:\\Windows\\Temp\\ostrelle-package";
    const std::filesystem::path host = host_path(folder);
    std::error_code ec;
    std::filesystem::create_directories(host / "x64", ec);
    std::filesystem::create_directories(host / "x86", ec);
    const auto write = [&](const std::filesystem::path& path, std::string_view bytes) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // install_package reads it.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    write(host / kInfFileName, inf_text);
    write(host / kCatalogFileName, "catalogue");
    write(host / "x64" / kDriverFileName, driver_image);
    write(host / "x86" / kDriverFileName, driver_image);
    const std::u16string instance = widen(kDeviceInstancePath);
    machine_.device_tree().with([&](auto& data) {
        platform::sim::SimDeviceTree::Node node;
        node.devinst = data.next_devinst++;
        node.instance_id = instance;
        node.class_guid = guid_text(kMediaClass, true, false);
        node.class_name = widen(kMediaClassName);
        node.hardware_ids = {std::u16string(kHardwareIdW)};
        // The node must exist before the installation, which looks for devices with this hardware
        // id. The tree is released again before install_package is called.
        data.nodes.push_back(std::move(node));
    });
    auto installed = install_package(*this, kHardwareIdW, folder + u"\\" + widen(kInfFileName));
    // Removed before the result is checked, so the folder goes after a failed installation too.
    std::filesystem::remove_all(host, ec);
    if (!installed) {
        return base::fail(fmt::format("the package could not be recorded: {}", system_text(installed.error())));
    }
    return {};
}

}  // namespace ostrelle::setup::sim
