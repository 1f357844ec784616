#include "commands/update_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "logging/log.h"
#include "update/update_config.h"

namespace ostrelle::commands {

void AppUpdateHost::emit_to_all(std::string_view event, const base::Json& payload) {
    (void)app_.emit_all(event, payload);
}

void AppUpdateHost::restart() { app_.restart(); }

void AppUpdateHost::exit(int code) { app_.exit(code); }

UpdateCommandContext::UpdateCommandContext(platform::shell::App& app, app::AppStateInner& state,
                                           platform::Platform& platform, update::UpdaterPlugin& updater)
    : state_{state.deployment_policy, state.update_state},
      host_(app, state.app_data_dir),
      services_{state_, host_, updater, platform.files} {}

update::UpdateStatus get_update_state(app::AppStateInner& state) { return state.update_state->get(); }

CommandResult<update::UpdateStatus> check_for_updates(update::UpdateServices& services) {
    using namespace update;
    if (auto issue = check_update_policy(services.state)) return tl::unexpected(issue->message);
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

}  // namespace ostrelle::commands
