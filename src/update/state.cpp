#include "update/state.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "update/download.h"
#include "update/update_config.h"

namespace ostrelle::update {

namespace {

tl::unexpected<std::string> refused(const UpdateIssue& issue) {
    return tl::unexpected(issue.message);
}

}  // namespace

std::optional<UpdateIssue> update_policy_issue(deployment_policy::UpdatePolicy policy) {
    if (policy == deployment_policy::UpdatePolicy::Managed) return policy_managed_issue();
    return std::nullopt;
}

std::optional<UpdateIssue> check_update_policy(const UpdateAppState& state) {
    return update_policy_issue(state.deployment_policy.update_policy);
}

UpdateStatus get_update_state(const UpdateAppState& state) {
    return state.update_state->get();
}

CommandResult<UpdateStatus> check_for_updates(UpdateServices& services) {
    if (auto issue = check_update_policy(services.state)) return refused(*issue);
    auto& cell = *services.state.update_state;
    LOG_INFO(kCheckerLogTarget, "Checking for updates...");
    cell.set(StatusChecking{});

    auto updater = services.updater.build();
    if (!updater) {
        LOG_ERROR(kCheckerLogTarget, fmt::format("Failed to get updater: {}", updater.error().message));
        UpdateStatus status = StatusError{fmt::format("Updater not configured: {}", updater.error().message)};
        cell.set(status);
        return status;
    }
    auto found = (*updater)->check();
    if (!found) {
        // Written as an error, not idle, so that the page can tell a failed check from "nothing new".
        LOG_WARN(kCheckerLogTarget, fmt::format("Update check failed: {}", found.error().message));
        UpdateStatus status = StatusError{update_issue_from_error(found.error(), false).message};
        cell.set(status);
        return status;
    }
    if (!*found) {
        LOG_INFO(kCheckerLogTarget, "No update available, app is up to date");
        cell.set(StatusIdle{});
        return StatusIdle{};
    }
    const Release& release = **found;
    LOG_INFO(kCheckerLogTarget, fmt::format("Update available: v{}", release.version));
    const UpdateConfig config = load_update_config(services.files, services.host.app_data_dir());
    if (config.skipped_version && *config.skipped_version == release.version) {
        LOG_INFO(kCheckerLogTarget, fmt::format("Version {} is skipped by user preference", release.version));
        cell.set(StatusIdle{});
        return StatusIdle{};
    }
    UpdateStatus status = StatusAvailable{release.version, release.notes, release.download_url};
    cell.set(status);
    return status;
}

CommandResult<void> skip_update_version(UpdateServices& services, const std::string& version) {
    LOG_INFO(kCheckerLogTarget, fmt::format("Skipping version {}", version));
    const auto dir = services.host.app_data_dir();
    UpdateConfig config = load_update_config(services.files, dir);
    config.skipped_version = version;
    if (auto saved = save_update_config(services.files, dir, config); !saved) return tl::unexpected(saved.error());
    services.state.update_state->set(StatusIdle{});
    return {};
}

CommandResult<void> install_update(UpdateServices& services) {
    if (auto issue = check_update_policy(services.state)) return refused(*issue);
    return install_ready_update(services);
}

CommandResult<void> install_ready_update(UpdateServices& services) {
    if (auto issue = check_update_policy(services.state)) return refused(*issue);
    const UpdateStatus status = services.state.update_state->get();
    const auto* ready = std::get_if<StatusReady>(&status);
    if (ready == nullptr) return tl::unexpected(std::string("No update ready to install"));
    LOG_INFO(kCheckerLogTarget, fmt::format("Installing update v{} (restart required)...", ready->version));
    services.host.restart();
    return {};
}

CommandResult<void> download_update(UpdateServices& services) {
    if (auto issue = check_update_policy(services.state)) return refused(*issue);
    auto& cell = *services.state.update_state;
    // Testing for available and marking downloading under one holding of the lock lets exactly
    // one of two racing downloads start.
    const bool started = cell.modify([](UpdateStatus& status) {
        if (!std::holds_alternative<StatusAvailable>(status)) return false;
        status = StatusDownloading{0.0f};
        return true;
    });
    if (!started) return tl::unexpected(std::string("No update available to download"));
    LOG_INFO(kCheckerLogTarget, "Starting update download...");

    // Before the transfer, a failure is written as an error so that the status does not read as a
    // download in progress for ever.
    const auto fail_before_transfer = [&](std::string text) -> CommandResult<void> {
        cell.set(StatusError{text});
        return tl::unexpected(std::move(text));
    };
    auto updater = services.updater.build();
    if (!updater) return fail_before_transfer(fmt::format("Failed to get updater: {}", updater.error().message));
    auto found = (*updater)->check();
    if (!found) return fail_before_transfer(fmt::format("Failed to check for update: {}", found.error().message));
    if (!*found) return fail_before_transfer("Update no longer available");
    const Release& release = **found;

    const auto fail_transfer = [&](const UpdaterError& error) -> CommandResult<void> {
        LOG_ERROR(kCheckerLogTarget, fmt::format("Update download failed: {}", error.message));
        std::string text = fmt::format("Download failed: {}", error.message);
        cell.set(StatusError{text});
        return tl::unexpected(std::move(text));
    };
    auto package = download_with_progress(**updater, release, cell, services.host);
    if (!package) return fail_transfer(package.error());
    LOG_INFO(kCheckerLogTarget, "Update download complete, ready to install");
    auto verified = (*updater)->verify(std::move(*package), release);
    if (!verified) return fail_transfer(verified.error());
    if (auto installed = (*updater)->install(std::move(*verified)); !installed) return fail_transfer(installed.error());
    cell.set(StatusReady{release.version});
    return {};
}

}  // namespace ostrelle::update
