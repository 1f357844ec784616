// The update offer the main page shows (the running version, the newest public release, a line
// for the user, a problem when there is one, the actions the user may pick), the update problem
// record, and the rules that turn updater failures into problems with fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "update/checker.h"

namespace ostrelle::update {

enum class UpdateActionKind { UpdatePublic };

enum class UpdateIssueCode {
    ConnectionFailed,
    ServiceUnavailable,
    UnexpectedResponse,
    UpdatesUnavailable,
    RateLimited,
    UpdateChanged,
    UpdateInProgress,
    VerificationFailed,
    InstallationFailed,
};

std::string_view action_kind_text(UpdateActionKind kind);   // "update_public"
std::string_view issue_code_text(UpdateIssueCode code);     // "connection_failed", ...

// Exactly "update_public" (case-sensitive, no trimming); otherwise an error naming the accepted text.
base::Result<UpdateActionKind> parse_action_kind(std::string_view text);

struct UpdateIssue {
    UpdateIssueCode code = UpdateIssueCode::UnexpectedResponse;
    std::string message;
    bool retryable = false;
    friend bool operator==(const UpdateIssue&, const UpdateIssue&) = default;
};

struct UpdateOption {
    std::string version;
    std::optional<std::string> release_id;
    friend bool operator==(const UpdateOption&, const UpdateOption&) = default;
};

struct UpdateAction {
    UpdateActionKind kind = UpdateActionKind::UpdatePublic;
    std::optional<std::string> version;
    std::string label;
    bool primary = false;
    bool enabled = false;
    bool requires_confirmation = false;
    std::optional<std::string> warning;
    std::optional<std::string> disabled_reason;
    friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

struct UpdateOffer {
    std::string current_version;
    std::string channel;
    std::string target;
    std::string arch;
    std::optional<UpdateOption> latest_public;
    std::string message;
    std::optional<UpdateIssue> issue;
    std::vector<UpdateAction> actions;
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// The wire forms: keys in field order, absent values as null.
base::Json update_issue_json(const UpdateIssue& issue);
base::Json update_offer_json(const UpdateOffer& offer);

// The running version, stable channel, windows x86_64, "Check for updates to see available
// versions.", nothing found, no issue, no actions.
UpdateOffer default_update_offer();

// The fixed problems.
UpdateIssue policy_managed_issue();  // updates_unavailable, the organisation's refusal
UpdateIssue update_changed_issue();
UpdateIssue update_in_progress_issue();

// The problem an updater failure is shown as. `installing` is true for failures of configuring an
// updater for an installation, of the download, the signature check and the installer.
UpdateIssue update_issue_from_error(const UpdaterError& error, bool installing);

// Runs one public check and describes its outcome; never fails (a failure becomes the issue).
UpdateOffer compute_update_offer(UpdaterPlugin& plugin);

// Succeeds when an enabled action of `kind` has exactly `version`; else update_changed.
tl::expected<void, UpdateIssue> find_offer_action(const std::vector<UpdateAction>& actions, UpdateActionKind kind,
                                                  std::string_view version);

inline constexpr std::string_view kOfferLogTarget = "ostrelle::update::offer";

}  // namespace ostrelle::update
