/*
 * Carries out an install or uninstall from a process that lacks administrator rights by starting
 * an elevated copy of itself. Both roads probe the driver interface, relaunch, wait, probe again,
 * and derive the report from the child's exit code together with the second probe; that code is
 * all they take from the child. The install road also saves the audio defaults before the child
 * starts and restores them after it ends. The outcome of that restore is merged last because it
 * can override the status already chosen.
 */
#include "corvane/core/user_session.h"

#include <fmt/format.h>

#include "corvane/core/audio_defaults.h"
#include "corvane/core/probe.h"
#include "setup_common/text16.h"

namespace ostrelle::corvane {

setup::HrResult<bool> is_process_elevated(setup::Elevation& elevation, bool examine) {
    if (!examine) return false;
    return elevation.process_elevated();
}

// Each stage fails with its own SetupError kind: finding the executable, starting the child,
// reading its exit code. The wait has no time limit here, so the caller is blocked until the child
// ends.
tl::expected<std::int32_t, SetupError> relaunch_elevated(setup::Elevation& elevation, std::string_view action,
                                                         std::int32_t fallback_code) {
    auto executable = elevation.current_executable();
    if (!executable) return tl::unexpected(SetupError{SetupError::CurrentExecutable{executable.error()}});
    std::u16string directory = u".";
    if (const auto cut = executable->find_last_of(u"\\/"); cut != std::u16string::npos) {
        // "C:\tools\x.exe" is cut at index 8 and gives "C:\tools". A bare "C:" would mean the
        // current directory of that drive, hence the backslash added for a root.
        directory = executable->substr(0, cut);
        // The parent of "C:\x.exe" is the root "C:\".
        if (directory.size() == 2 && directory[1] == u':') directory += u'\\';
        // For "\x.exe" the cut is at 0 and the directory comes out empty; the separator itself is
        // the root then.
        if (directory.empty()) directory = executable->substr(0, 1);
    }
    setup::ShellExecuteRequest request;
    // Asks the shell to hand back the process handle; without it there would be nothing to wait on
    // or to read an exit code from.
    request.mask = setup::kSeeMaskNoCloseProcess;
    request.verb = u"runas";
    request.file = *executable;
    // The action goes in unquoted, so it has to be a single word; the callers here pass "install"
    // and "uninstall".
    request.parameters = setup::widen(fmt::format("{} --elevated-child", action));
    request.directory = directory;
    request.show = setup::kSwHide;
    auto child = elevation.shell_execute(request);
    if (!child) {
        // A declined prompt gets its own kind, so it is reported as 30 and not as the road's
        // general failure code.
        if (child.error().last_error == setup::win::kCancelled) {
            return tl::unexpected(SetupError{SetupError::ElevationCancelled{}});
        }
        return tl::unexpected(SetupError{SetupError::ElevationRequest{child.error().error}});
    }
    (*child)->wait();
    // Read only after the wait, since Windows gives a placeholder code for a process that is still
    // running.
    auto code = (*child)->exit_code();
    if (!code) return tl::unexpected(SetupError{SetupError::ReadChildExitCode{code.error()}});
    // The upper half of the range would turn negative as a signed number: a crash code of
    // 0xC0000005 becomes 42 on the install road, while 0x7FFFFFFF passes unchanged.
    if (*code >= 0x80000000u) return fallback_code;
    return static_cast<std::int32_t>(*code);
}

SetupOutcome setup_error_report(CorvaneSystem& system, std::string_view action, std::int32_t failure_code,
                                tl::expected<CorvaneHelperReport, SetupError> result) {
    if (result) {
        // In both branches the process exit code equals the one inside the report, so the JSON and
        // the process agree.
        const std::int32_t code = result->exit_code;
        return {std::move(*result), code, true};
    }
    const auto [status, exit_code] = setup_error_status(result.error(), failure_code);
    CorvaneHelperReport report = plain_report(action, status, exit_code);
    // An unknown probe result reads as not installed here, because only Present counts.
    report.driver_installed = driver_interface_present(system.setup_api);
    report.message = setup_error_text(result.error());
    return {std::move(report), exit_code, true};
}

namespace {

std::string child_message(bool install, std::int32_t code) {
    return install ? fmt::format("elevated driver setup exited with code {}", code)
                   : fmt::format("elevated driver removal exited with code {}", code);
}

// The report of a relaunch that failed on the install road: the kind's status and text, no probe.
CorvaneHelperReport install_relaunch_failure(const SetupError& error) {
    // 42 applies only to kinds without a code of their own; a cancelled prompt still gives 30.
    const auto [status, exit_code] = setup_error_status(error, 42);
    CorvaneHelperReport report = plain_report("install", status, exit_code);
    report.message = setup_error_text(error);
    report.audio_defaults_restored = true;
    return report;
}

// Rows 5 to 10 of the install road.
CorvaneHelperReport install_child_result(std::int32_t code, bool present) {
    CorvaneHelperReport report;
    // 30 is corvane's own code for a cancelled prompt and 1223 is the Windows error for it; both
    // leave as 30.
    if (code == 30 || code == 1223) {
        report = plain_report("install", "uac_cancelled", 30);
        report.message = std::string(text::kUacCancelled);
    } else if (code == 50 || code == 53) {
        // 53 is the code merge_guard_outcome gives for a restart combined with a failed audio
        // restore. It is brought back to 50 here, and this process's own restore decides whether
        // it becomes 53 again.
        report = plain_report("install", "reboot_required", 50);
        report.reboot_required = true;
        report.message = std::string(text::kRebootInstall);
    } else if (code == 0 && present) {
        // Exit code 0 is not enough. Without the interface it matches no later test either and
        // ends as install_failed, 42, with a message naming code 0 and childExitCode 0.
        report = plain_report("install", "installed", 0);
        report.ok = true;
    } else if (code == 60) {
        report = plain_report("install", "verification_failed", 60);
        report.message = child_message(true, code);
    } else if (code == 41) {
        report = plain_report("install", "payload_staging_failed", 41);
        report.message = child_message(true, code);
    } else {
        report = plain_report("install", "install_failed", 42);
        report.message = child_message(true, code);
    }
    // Set after the chain because each branch replaces the whole report.
    report.driver_installed = present;
    report.child_exit_code = code;
    return report;
}

void merge_guard_outcome(CorvaneHelperReport& report, const tl::expected<void, AudioDefaultsError>& guard) {
    if (guard) {
        report.audio_defaults_restored = true;
        return;
    }
    const bool reboot = report.reboot_required;
    // A failed restore outranks the earlier result: an installed report changes from 0 to 52 and
    // is no longer ok, and a restart report goes from 50 to 53. The driver flag and the child's
    // code keep the earlier facts.
    report.status = reboot ? "reboot_and_audio_defaults_restore_failed" : "audio_defaults_restore_failed";
    report.exit_code = reboot ? 53 : 52;
    report.ok = false;
    const std::string restore = fmt::format("failed to restore audio defaults: {}", guard.error().text());
    // An earlier message is kept in front, so a restart notice is not lost behind the audio
    // failure.
    report.message = report.message ? fmt::format("{}; {}", *report.message, restore) : restore;
    report.audio_defaults_restored = false;
}

}  // namespace

CorvaneHelperReport install_from_user_session(CorvaneSystem& system) {
    // Only a confirmed interface ends the run here; an unknown answer goes on to the installation.
    if (probe_driver_interface(system.setup_api) == InterfaceState::Present) {
        CorvaneHelperReport report = plain_report("install", "already_installed", 0);
        report.ok = true;
        report.already_installed = true;
        report.driver_installed = true;
        return report;
    }
    // Must come before the relaunch, as adding an audio device can change the defaults. If they
    // cannot be saved, the child is not started and the run ends with 51.
    auto saved = snapshot_audio_defaults(system.audio);
    if (!saved) {
        CorvaneHelperReport report = plain_report("install", "audio_defaults_snapshot_failed", 51);
        report.message =
            fmt::format("automatic driver setup was skipped because audio defaults could not be saved: {}",
                        saved.error().text());
        report.audio_defaults_restored = false;
        return report;
    }
    auto child = relaunch_elevated(system.elevation, "install", 42);
    if (!child) return install_relaunch_failure(child.error());
    const std::int32_t code = *child;
    // A default-constructed expected<void> holds success, so with no saved default the restore is
    // skipped and the report still says restored.
    tl::expected<void, AudioDefaultsError> guard;
    if (saved->holds_default()) {
        // 30, 41 and 1223 mean that the run ended before a driver manager was started, so there is
        // no new device to wait for. The restore itself still runs for them.
        if (code != 30 && code != 41 && code != 1223) system.timing.sleep(kSettlingPause);
        guard = restore_audio_defaults(system.audio, system.timing, *saved);
    }
    // Probed after the pause and the restore, so the report describes the state at the end of the
    // run.
    const bool present = probe_driver_interface(system.setup_api) == InterfaceState::Present;
    CorvaneHelperReport report = install_child_result(code, present);
    merge_guard_outcome(report, guard);
    return report;
}

CorvaneHelperReport uninstall_from_user_session(CorvaneSystem& system) {
    // The mirror of the install road: only a confirmed absence ends the run, and an unknown answer
    // still leads to a removal attempt.
    if (probe_driver_interface(system.setup_api) == InterfaceState::Absent) {
        CorvaneHelperReport report = plain_report("uninstall", "already_uninstalled", 0);
        report.ok = true;
        return report;
    }
    auto child = relaunch_elevated(system.elevation, "uninstall", 43);
    if (!child) return setup_error_report(system, "uninstall", 43, tl::unexpected(child.error())).report;
    const std::int32_t code = *child;
    // All three states matter below. Success needs Absent and driver_installed needs Present, so
    // code 0 with Unknown gives uninstall_failed, 43, and driver_installed false.
    const InterfaceState state = probe_driver_interface(system.setup_api);
    CorvaneHelperReport report;
    if (code == 1223 || code == 30) {
        report = plain_report("uninstall", "uac_cancelled", 30);
        report.message = std::string(text::kUacCancelled);
    } else if (code == 50) {
        report = plain_report("uninstall", "reboot_required", 50);
        report.reboot_required = true;
        report.message = std::string(text::kRebootUninstall);
    } else if (code == 0 && state == InterfaceState::Absent) {
        report = plain_report("uninstall", "uninstalled", 0);
        report.ok = true;
    } else {
        report = plain_report("uninstall", "uninstall_failed", 43);
        report.message = child_message(false, code);
    }
    report.driver_installed = state == InterfaceState::Present;
    report.child_exit_code = code;
    return report;
}

}  // namespace ostrelle::corvane
