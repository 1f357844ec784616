// The offer family of update commands: get_update_offer, and install_update_action, which carries
// out an action of the offer: the fresh offer must still hold it, a guard keeps a second update
// from starting, and perform_update_action checks once more, downloads with progress, verifies,
// installs and restarts. Every failure is an UpdateIssue.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "update/offer.h"
#include "update/state.h"

namespace ostrelle::update {

CommandResult<UpdateOffer> get_update_offer(UpdateServices& services);

// Under one holding of the status lock: refuses while checking or downloading, else marks the
// status checking.
tl::expected<void, UpdateIssue> ensure_no_update_in_progress(UpdateStatusCell& status);

void set_update_error_status(UpdateStatusCell& status, std::string message);

// Returns only with the issue of a failure; on success the program exits for the installer, or
// restarts when the installer step returned (a host whose exit or restart returns makes it return
// success).
tl::expected<void, UpdateIssue> perform_update_action(UpdateServices& services, Updater& updater,
                                                      std::string_view expected_version);

tl::expected<void, UpdateIssue> install_update_action(UpdateServices& services, UpdateActionKind kind,
                                                      const std::string& version);

}  // namespace ostrelle::update
