// The status family of update commands (check, get, skip, install, download) over the shared
// update status, and the policy gate every command that looks for, downloads or installs an update
// passes first. The shell registers them as commands; here they are plain functions that run on
// the calling thread (the async runtime's workers, or the event-loop thread for get, skip and
// install) and answer with the reply or the command's error text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "deployment_policy/deployment_policy.h"
#include "platform/files.h"
#include "update/checker.h"
#include "update/host.h"
#include "update/offer.h"
#include "update/status.h"

namespace ostrelle::update {

// The fields of the program's shared state that the update commands read and write.
struct UpdateAppState {
    // Read once at start-up, before the state is shared; only read afterwards.
    deployment_policy::DeploymentPolicy deployment_policy;
    std::shared_ptr<UpdateStatusCell> update_state = std::make_shared<UpdateStatusCell>();
};

// Everything a command is handed.
struct UpdateServices {
    UpdateAppState& state;
    UpdateHost& host;
    UpdaterPlugin& updater;
    platform::Files& files;
};

template <class T>
using CommandResult = tl::expected<T, std::string>;

inline constexpr std::string_view kCheckerLogTarget = "ostrelle::update::checker";

// The organisation's refusal when the policy is managed; nothing when it is self-service.
std::optional<UpdateIssue> update_policy_issue(deployment_policy::UpdatePolicy policy);
// The gate: no state, no log, no change.
std::optional<UpdateIssue> check_update_policy(const UpdateAppState& state);

UpdateStatus get_update_state(const UpdateAppState& state);
CommandResult<UpdateStatus> check_for_updates(UpdateServices& services);
// record_skipped_version: not gated.
CommandResult<void> skip_update_version(UpdateServices& services, const std::string& version);
// Gate, then install_ready_update. Restarts the program when an update is ready.
CommandResult<void> install_update(UpdateServices& services);
CommandResult<void> install_ready_update(UpdateServices& services);
// Fetches, verifies and installs the update the last check reported as available.
CommandResult<void> download_update(UpdateServices& services);

}  // namespace ostrelle::update
