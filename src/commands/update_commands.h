// The update commands over the program's shell: the status family (state, check, download,
// install, skip) and the offer family (offer, install an offered action).
#pragma once

#include <string>

#include "commands/dispatch.h"
#include "update/action.h"
#include "update/checker.h"
#include "update/host.h"
#include "update/state.h"

namespace ostrelle::commands {

// What the update code asks of the shell, over the application handle.
class AppUpdateHost final : public update::UpdateHost {
public:
    AppUpdateHost(platform::shell::App& app, std::filesystem::path app_data_dir)
        : app_(app), app_data_dir_(std::move(app_data_dir)) {}
    void emit_to_all(std::string_view event, const base::Json& payload) override;
    void restart() override;
    void exit(int code) override;
    std::filesystem::path app_data_dir() const override { return app_data_dir_; }

private:
    platform::shell::App& app_;
    std::filesystem::path app_data_dir_;
};

// The shared state's update fields and the shell, as the update code takes them. The status cell
// is the shared one; the policy a copy of the one read at start-up.
class UpdateCommandContext {
public:
    UpdateCommandContext(platform::shell::App& app, state::AppStateInner& state, platform::Platform& platform,
                         update::UpdaterPlugin& updater);
    update::UpdateServices& services() { return services_; }

private:
    update::UpdateAppState state_;
    AppUpdateHost host_;
    update::UpdateServices services_;
};

}  // namespace ostrelle::commands
