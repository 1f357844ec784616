/*
 * Takes a run from the command line to the process exit code. run_command picks the road and
 * returns a SetupOutcome without writing to the console; print_outcome then writes either the
 * report or the usage text, as the outcome's print flag says. Plain install and uninstall go
 * through the user session functions, while the quiet and elevated-child modes take elevated_road,
 * which checks elevation, then the driver's state, and only then stages and runs the driver
 * manager.
 */
#include "corvane/core/corvane_main.h"

#include <fmt/format.h>

#include "corvane/core/driver_manager.h"
#include "corvane/core/probe.h"
#include "corvane/core/user_session.h"

namespace ostrelle::corvane {

namespace {

// Makes the process exit code the same as the one in the report. It is read out before the report
// is moved from.
SetupOutcome finished(CorvaneHelperReport report) {
    const std::int32_t code = report.exit_code;
    return {std::move(report), code, true};
}

// Changes nothing: exit code 0 with the driver present, 10 otherwise.
SetupOutcome status_road(CorvaneSystem& system) {
    const bool present = driver_interface_present(system.setup_api);
    CorvaneHelperReport report = plain_report("status", present ? "installed" : "not_installed", present ? 0 : 10);
    report.ok = present;
    report.already_installed = present;
    report.driver_installed = present;
    return finished(std::move(report));
}

SetupOutcome elevated_road(CorvaneSystem& system, Payload payload, Action action) {
    const bool install = action == Action::Install;
    const std::string_view word = action_word(action);
    auto elevated = is_process_elevated(system.elevation, true);
    // A failed elevation check ends like a missing elevation, with code 5; the message tells the
    // two apart.
    if (!elevated) {
        const bool present = driver_interface_present(system.setup_api);
        CorvaneHelperReport report = plain_report(word, "insufficient_privileges", 5);
        report.driver_installed = present;
        report.message = fmt::format("failed to verify process elevation: {}", system_error_text(elevated.error()));
        return finished(std::move(report));
    }
    // One probe serves all the decisions below. An Unknown state is reported as not installed, but
    // it takes neither shortcut, so install and uninstall both go on to the driver manager.
    const InterfaceState state = probe_driver_interface(system.setup_api);
    const bool present = state == InterfaceState::Present;
    if (!*elevated) {
        CorvaneHelperReport report = plain_report(word, "insufficient_privileges", 5);
        report.driver_installed = present;
        report.message = std::string(install ? text::kInstallNeedsElevation : text::kRemovalNeedsElevation);
        return finished(std::move(report));
    }
    // Returns before staging, so an installed driver leaves no files to clean up.
    if (install && present) {
        CorvaneHelperReport report = plain_report(word, "already_installed", 0);
        report.ok = true;
        report.already_installed = true;
        report.driver_installed = true;
        return finished(std::move(report));
    }
    // An interface list that cannot be read is not taken for a removed driver.
    if (!install && state == InterfaceState::Absent) {
        CorvaneHelperReport report = plain_report(word, "already_uninstalled", 0);
        report.ok = true;
        return finished(std::move(report));
    }
    // The code for a failed install or removal; run_driver_manager uses the same pair.
    const std::int32_t failure_code = install ? 42 : 43;
    auto staged = stage_driver_payload(system.staging, payload);
    if (!staged) {
        // A staging error is wrapped as a SetupError so that it becomes a report in the same way
        // as an error from the manager run.
        return setup_error_report(system, word, failure_code,
                                  tl::unexpected(SetupError{SetupError::PayloadStaging{std::move(staged.error())}}));
    }
    // Ownership of the staged files passes to run_driver_manager, which removes them.
    return setup_error_report(system, word, failure_code, run_driver_manager(system, word, std::move(*staged)));
}

}  // namespace

SetupOutcome run_command(CorvaneSystem& system, Payload payload,
                         const std::variant<CorvaneCommand, UsageError>& command) {
    if (const auto* usage = std::get_if<UsageError>(&command)) {
        CorvaneHelperReport report = plain_report("usage", "invalid_command", 64);
        report.message = usage->message;
        return finished(std::move(report));
    }
    const CorvaneCommand& recognised = std::get<CorvaneCommand>(command);
    switch (recognised.action) {
        case Action::Help:
            // With print false the empty report is never serialized; print_outcome writes the
            // usage text instead.
            return {CorvaneHelperReport{}, 0, false};
        case Action::Status:
            return status_road(system);
        case Action::Install:
        case Action::Uninstall:
            // Only the plain mode goes through the user session. The other two modes report
            // missing elevation and do not ask for it.
            if (recognised.mode == CommandMode::Plain) {
                return finished(recognised.action == Action::Install ? install_from_user_session(system)
                                                                     : uninstall_from_user_session(system));
            }
            return elevated_road(system, payload, recognised.action);
    }
    // Reached only by an action outside the enumerators.
    return status_road(system);
}

std::int32_t print_outcome(setup::Console& console, const SetupOutcome& outcome) {
    std::string text;
    if (!outcome.print) {
        text = std::string(kUsageText);
    } else {
        auto line = serialize_report(outcome.report);
        // A report that cannot be serialized is replaced by the fallback line, and the outcome's
        // exit code still stands.
        text = line ? *line : std::string(kSerializationFallback);
        // The usage text already ends with a line break, so only the report gets one.
        text += '\n';
    }
    if (auto written = console.write_out(text); !written) {
        console.write_err(fmt::format("failed printing to stdout: {}\n", written.error().text()));
        // Replaces the command's own code: an install that succeeded still exits with 2 when its
        // report cannot be written.
        return kPrintFailedExitCode;
    }
    return outcome.print ? outcome.exit_code : 0;
}

std::int32_t corvane_main(CorvaneSystem& system, Payload payload) {
    const auto command = recognise_command_line(system.console.command_line());
    return print_outcome(system.console, run_command(system, payload, command));
}

}  // namespace ostrelle::corvane
