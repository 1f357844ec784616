/*
 * Carries out an accepted update, moving one shared status cell from checking through downloading
 * to ready or error. install_update_action passes the policy, the fresh offer and the guard in
 * that order, then builds an updater and hands it to perform_update_action, which does the work up
 * to the exit or restart. The guard's checking mark has to be replaced on each path that returns,
 * since a cell left at checking or downloading refuses the next update.
 */
#include "update/action.h"

#include "logging/log.h"
#include "update/download.h"
#include "update/semver.h"

namespace ostrelle::update {

CommandResult<UpdateOffer> get_update_offer(UpdateServices& services) {
    if (auto issue = check_update_policy(services.state)) return tl::unexpected(issue->message);
    return compute_update_offer(services.updater);
}

tl::expected<void, UpdateIssue> ensure_no_update_in_progress(UpdateStatusCell& status) {
    // Test and mark share one modify call, so two callers cannot both find the cell free. Idle,
    // ready and error all pass, so a failed update can be tried again.
    const bool busy = status.modify([](UpdateStatus& current) {
        if (std::holds_alternative<StatusChecking>(current) || std::holds_alternative<StatusDownloading>(current)) {
            return true;
        }
        current = StatusChecking{};
        return false;
    });
    if (busy) return tl::unexpected(update_in_progress_issue());
    return {};
}

void set_update_error_status(UpdateStatusCell& status, std::string message) {
    status.set(StatusError{std::move(message)});
}

tl::expected<void, UpdateIssue> perform_update_action(UpdateServices& services, Updater& updater,
                                                      std::string_view expected_version) {
    auto& cell = *services.state.update_state;
    LOG_INFO(kOfferLogTarget, "Installing update action", logging::field("version", expected_version));

    auto found = updater.check();
    if (!found) {
        LOG_WARN(kOfferLogTarget, "Failed to refresh update before installation",
                 logging::field("error", found.error().message));
        // Idle replaces the guard's checking mark, so another attempt may start. It also keeps
        // install_update_action from turning the status into an error, although the issue is still
        // returned.
        cell.set(StatusIdle{});
        return tl::unexpected(update_issue_from_error(found.error(), false));
    }
    if (!*found) {
        cell.set(StatusIdle{});
        return tl::unexpected(update_changed_issue());
    }
    const Release& release = **found;
    // The service may have published another version since the offer was computed: with 1.4.0
    // accepted and 1.5.0 returned, the action ends here before anything is downloaded.
    if (!versions_equal(release.version, expected_version)) {
        LOG_WARN(kOfferLogTarget, "Update version changed before installation",
                 logging::field("returned_version", release.version),
                 logging::field("expected_version", expected_version));
        cell.set(StatusIdle{});
        return tl::unexpected(update_changed_issue());
    }

    cell.set(StatusDownloading{0.0f});
    // Shared by the three steps below. Unlike the check above, a failure here leaves an error
    // status; it shows the issue's message, while the updater's own text goes to the log.
    const auto fail = [&](const UpdaterError& error) -> tl::expected<void, UpdateIssue> {
        LOG_ERROR(kOfferLogTarget, "Update install failed", logging::field("error", error.message));
        UpdateIssue issue = update_issue_from_error(error, true);
        set_update_error_status(cell, issue.message);
        return tl::unexpected(std::move(issue));
    };
    auto package = download_with_progress(updater, release, cell, services.host);
    if (!package) return fail(package.error());
    LOG_INFO(kOfferLogTarget, "Update download complete, ready to restart");
    auto verified = updater.verify(std::move(*package), release);
    if (!verified) return fail(verified.error());
    auto installed = updater.install(std::move(*verified));
    if (!installed) return fail(installed.error());

    cell.set(StatusReady{release.version});
    // The exit the installer step asked for is under way (the shell only posted it): a restart now
    // would end the loop at once and start a second program beside the installer.
    if (*installed == InstallEnd::ExitRequested) {
        LOG_INFO(kOfferLogTarget, "Exiting to apply update", logging::field("version", release.version));
        return {};
    }
    LOG_INFO(kOfferLogTarget, "Restarting to apply update", logging::field("version", release.version));
    services.host.restart();
    return {};
}

tl::expected<void, UpdateIssue> install_update_action(UpdateServices& services, UpdateActionKind kind,
                                                      const std::string& version) {
    if (auto issue = check_update_policy(services.state)) return tl::unexpected(*issue);
    const UpdateOffer offer = compute_update_offer(services.updater);
    if (auto action = find_offer_action(offer.actions, kind, version); !action) return tl::unexpected(action.error());
    auto& cell = *services.state.update_state;
    // Comes after the policy and offer tests, so a refusal by either returns before the status is
    // marked.
    if (auto guard = ensure_no_update_in_progress(cell); !guard) return tl::unexpected(guard.error());

    UpdateIssue issue;
    auto updater = services.updater.build();
    if (!updater) {
        LOG_WARN(kOfferLogTarget, "Failed to configure public updater for installation",
                 logging::field("error", updater.error().message));
        // The cell still holds the guard's checking mark here, so the modify below turns it into
        // this error.
        issue = update_issue_from_error(updater.error(), true);
    } else {
        auto performed = perform_update_action(services, **updater, version);
        if (performed) return {};
        issue = std::move(performed.error());
    }
    // Only the mark this command set is turned into the error; a later step's status stays.
    cell.modify([&](UpdateStatus& status) {
        if (std::holds_alternative<StatusChecking>(status)) status = StatusError{issue.message};
    });
    return tl::unexpected(std::move(issue));
}

}  // namespace ostrelle::update
