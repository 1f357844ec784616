/*
 * Runs the staged driver manager and makes a report from its exit code and the driver interface's
 * state. run_driver_manager builds the command line, runs the manager, cleans up its captured
 * output and then probes, waiting for a change only when the exit code counts as success. The exit
 * code is judged first and the probe confirms it, so a success code alone never yields "installed"
 * or "uninstalled". The staged files have to stay until the manager has ended, and each return
 * path removes them.
 */
#include "corvane/core/driver_manager.h"

#include <fmt/format.h>

#include "base/unicode_text.h"
#include "base/utf.h"
#include "setup_common/identity.h"
#include "setup_common/text16.h"

namespace ostrelle::corvane {

std::optional<std::string> clean_child_output(std::string_view bytes) {
    std::string text = base::trim_white_space(base::utf8_lossy(bytes));
    if (text.empty()) return std::nullopt;
    if (text.size() <= kOutputCap) return text;
    const std::u32string characters = base::utf8_to_utf32_lossy(text);
    if (characters.size() <= kOutputCap) return text + "...";
    // Cut by characters and not by bytes, so no UTF-8 sequence is split.
    return base::utf32_to_utf8_lossy(std::u32string_view(characters).substr(0, kOutputCap)) + "...";
}

std::u16string quote_argument(std::u16string_view argument) {
    const bool enclose = argument.empty() || argument.find_first_of(u" \t") != std::u16string_view::npos;
    std::u16string out;
    if (enclose) out += u'"';
    std::size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            // Each backslash is doubled and one more escapes the quote: one backslash before a
            // quote is written as three.
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        backslashes = 0;
        out += c;
    }
    // A trailing run is doubled only when the closing quote follows it; otherwise that quote would
    // be read as a literal one.
    out.append(enclose ? backslashes * 2 : backslashes, u'\\');
    if (enclose) out += u'"';
    return out;
}

namespace {

// C:\a\b.exe gives C:\a, and a run of separators counts as one. A bare file name has no parent
// here, nor has \b.exe, where nothing is left before the separator.
std::optional<std::u16string> parent_directory(std::u16string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] != u'\\' && path[end - 1] != u'/') --end;
    if (end == 0) return std::nullopt;
    std::size_t cut = end - 1;
    while (cut > 0 && (path[cut - 1] == u'\\' || path[cut - 1] == u'/')) --cut;
    if (cut == 0) return std::nullopt;
    // "C:\x" has the parent "C:\", as a root keeps its separator.
    if (cut == 2 && path[1] == u':') return std::u16string(path.substr(0, 3));
    return std::u16string(path.substr(0, cut));
}

// These are the manager's codes, not the report's: 5 is a success here, while a report uses 5 for
// missing privileges.
bool success_code(std::int32_t code) {
    return code == 0 || code == 5 || code == 6 || code == 3010 || code == 1641;
}

// Each of these is a success code too, so a run that needs a restart still goes through the wait.
bool restart_code(std::int32_t code) {
    return code == 5 || code == 3010 || code == 1641;
}

}  // namespace

// The program skips quote_argument because the program name is read by its own rule, in which
// backslashes are never escapes. It must not contain a quote itself.
std::u16string manager_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments) {
    std::u16string line;
    line += u'"';
    line += program;
    line += u'"';
    for (const std::u16string& argument : arguments) {
        line += u' ';
        line += quote_argument(argument);
    }
    return line;
}

InterfaceState wait_for_interface(CorvaneSystem& system, bool want_present) {
    const auto deadline = system.timing.monotonic() + std::chrono::duration_cast<std::chrono::nanoseconds>(kInterfaceDeadline);
    // An Unknown state never equals the wanted one, so an unreadable interface list is probed
    // again until the deadline.
    const InterfaceState wanted = want_present ? InterfaceState::Present : InterfaceState::Absent;
    for (;;) {
        const InterfaceState state = probe_driver_interface(system.setup_api);
        if (state == wanted) return state;
        // Tested after the probe, so even a wait that has run out of time ends on a fresh state.
        // The last sleep can carry the wait somewhat past the deadline.
        if (system.timing.monotonic() >= deadline) return state;
        system.timing.sleep(kProbeInterval);
    }
}

tl::expected<CorvaneHelperReport, SetupError> run_driver_manager(CorvaneSystem& system, std::string_view action,
                                                                 StagedPayload payload) {
    const StagedPaths& paths = payload.paths();
    const bool install = action == "install";
    const auto directory = parent_directory(paths.manager_path);
    // Without a directory to pass to the child nothing is started.
    if (!directory) {
        payload.remove();
        return tl::unexpected(SetupError{SetupError::ManagerPathWithoutParent{setup::narrow(paths.manager_path)}});
    }
    std::vector<std::u16string> arguments;
    if (install) {
        // Installing needs the staged INF; removal names the hardware id alone.
        arguments = {u"-q", u"-h", setup::widen(setup::kDeviceInstancePath), u"-i", std::u16string(setup::kHardwareIdW),
                     paths.inf_path};
    } else {
        arguments = {u"-q", u"-e", u"-r", std::u16string(setup::kHardwareIdW)};
    }
    auto run = system.children.run_captured(paths.manager_path, manager_command_line(paths.manager_path, arguments),
                                            *directory);
    if (!run) {
        payload.remove();
        return tl::unexpected(SetupError{SetupError::ManagerLaunch{run.error()}});
    }
    const auto exit_code = static_cast<std::int32_t>(run->exit_code);
    std::optional<std::string> out = clean_child_output(run->out);
    std::optional<std::string> err = clean_child_output(run->err);
    // Frees the raw output before the wait, which can last 30 seconds.
    run->out = {};
    run->err = {};

    // After a failure code no change is expected, so a single probe records the present state.
    const bool waited = success_code(exit_code);
    const InterfaceState state =
        waited ? wait_for_interface(system, install) : probe_driver_interface(system.setup_api);
    const bool present = state == InterfaceState::Present;

    CorvaneHelperReport report = manager_output_report(present, exit_code, paths);
    report.action = std::string(action);
    // The removal did not use the INF, so its path is left out of the report.
    if (!install) report.inf_path.reset();
    const std::int32_t failure_code = install ? 42 : 43;
    // Comes before the state checks: an install that exits with 3010 is reported as
    // reboot_required with code 50 even when the interface is already present.
    if (restart_code(exit_code)) {
        report.status = "reboot_required";
        report.exit_code = 50;
        report.reboot_required = true;
        report.message = std::string(install ? text::kRebootInstall : text::kRebootUninstall);
    } else if (waited && state == (install ? InterfaceState::Present : InterfaceState::Absent)) {
        report.status = install ? "installed" : "uninstalled";
        report.exit_code = 0;
        report.ok = true;
    } else if (waited) {
        // The manager claimed success but the wanted state was not seen in time; a last probe of
        // Unknown ends here as well.
        report.status = "verification_failed";
        report.exit_code = 60;
        report.message = std::string(install ? text::kNotFoundAfterInstall : text::kStillPresentAfterRemoval);
    } else {
        report.status = "driver_manager_failed";
        report.exit_code = failure_code;
        report.message = fmt::format("driver manager exited with code {}", exit_code);
    }
    report.stdout_text = std::move(out);
    report.stderr_text = std::move(err);
    payload.remove();
    return report;
}

}  // namespace ostrelle::corvane
