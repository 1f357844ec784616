/*
 * Connects the update commands to the update code. An adapter reads its arguments, builds an
 * UpdateCommandContext on the stack from the shared state, the shell and an updater plugin, and
 * hands the context's services to one update function, whose result settles the call. Reading the
 * status needs only the state, and skipping a version needs no real updater, so those two adapters
 * do without the injected one.
 */
#include "commands/update_commands.h"

#include "commands/family_encoders.h"
#include "state/app_state.h"

namespace ostrelle::commands {

// The interface returns nothing, so a failed emit is dropped and the update carries on.
void AppUpdateHost::emit_to_all(std::string_view event, const base::Json& payload) {
    (void)app_.emit_all(event, payload);
}

void AppUpdateHost::restart() {
    app_.restart();
}

void AppUpdateHost::exit(int code) {
    app_.exit(code);
}

// Members are initialised in the order they are declared, so state_ and host_ must stay above
// services_, which is built from them.
UpdateCommandContext::UpdateCommandContext(platform::shell::App& app, state::AppStateInner& state,
                                           platform::Platform& platform, update::UpdaterPlugin& updater)
    : state_{state.deployment_policy, state.update_state},
      host_(app, state.app_data_dir),
      services_{state_, host_, updater, platform.files} {}

}  // namespace ostrelle::commands

// ---- adapters ----

namespace ostrelle::commands {

namespace {

// Skipping a version reads and writes the update settings only; it never builds an updater.
class NoUpdaterPlugin final : public update::UpdaterPlugin {
public:
    // The context cannot be built without a plugin. This one lets skip_update_version run where no
    // "updater" is registered, and answers with an error should build be called after all.
    update::UpdaterResult<std::unique_ptr<update::Updater>> build() override {
        return update::updater_failure(update::UpdaterErrorKind::Other, "no updater is used here");
    }
};

// The adapters of the commands that reach the updater.
template <class Run>
void with_updater(App& app, Call& call, Run&& run) {
    // The context lives only until this function returns, so run must be done with the services by
    // then and must not keep the reference. If an argument is missing, run is not called and the
    // call is rejected.
    ArgReader args(app, call);
    auto state = args.state();
    auto platform = args.platform();
    auto updater = args.injected<update::UpdaterPlugin>("updater");
    if (!args.ok()) return args.reject();
    UpdateCommandContext context(app, *state, *platform, *updater);
    run(context.services());
}

const CommandSpec kUpdateCommands[] = {
    {"get_update_state", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         if (!args.ok()) return args.reject();
         // The view is built straight from the two update fields, with no host, platform or
         // updater.
         const update::UpdateAppState view{state->deployment_policy, state->update_state};
         finish(call, CommandResult<update::UpdateStatus>(update::get_update_state(view)));
     }},
    {"check_for_updates", Mode::Async,
     [](App& app, Call& call) {
         with_updater(app, call,
                      [&](update::UpdateServices& services) { finish(call, update::check_for_updates(services)); });
     }},
    {"download_update", Mode::Async,
     [](App& app, Call& call) {
         with_updater(app, call,
                      [&](update::UpdateServices& services) { finish(call, update::download_update(services)); });
     }},
    {"install_update", Mode::Sync,
     [](App& app, Call& call) {
         with_updater(app, call,
                      [&](update::UpdateServices& services) { finish(call, update::install_update(services)); });
     }},
    {"install_update_action", Mode::Async,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto updater = args.injected<update::UpdaterPlugin>("updater");
         // The extra arguments are read before the single ok() check, which is why this adapter
         // does not go through with_updater.
         auto kind = args.update_action_kind("kind");
         auto version = args.text("version");
         if (!args.ok()) return args.reject();
         UpdateCommandContext context(app, *state, *platform, *updater);
         auto done = update::install_update_action(context.services(), *kind, *version);
         // The error goes back as a JSON value rather than as text, so this adapter settles the
         // call itself instead of using finish; success resolves to null.
         if (!done) return call.reject_value(update::update_issue_json(done.error()));
         call.resolve(Json(nullptr));
     }},
    {"get_update_offer", Mode::Async,
     [](App& app, Call& call) {
         with_updater(app, call,
                      [&](update::UpdateServices& services) { finish(call, update::get_update_offer(services)); });
     }},
    {"skip_update_version", Mode::Sync,
     [](App& app, Call& call) {
         ArgReader args(app, call);
         auto state = args.state();
         auto platform = args.platform();
         auto version = args.text("version");
         if (!args.ok()) return args.reject();
         NoUpdaterPlugin no_updater;
         UpdateCommandContext context(app, *state, *platform, no_updater);
         finish(call, update::skip_update_version(context.services(), *version));
     }},
};

}  // namespace

std::span<const CommandSpec> update_commands() {
    return kUpdateCommands;
}

}  // namespace ostrelle::commands
