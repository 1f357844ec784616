/*
 * Runs the public update check and turns its outcome into an offer: a message, perhaps an issue,
 * perhaps one action. compute_update_offer starts from the default offer and replaces only what
 * the outcome changes, while failures go through update_issue_from_error to get a fixed text. The
 * JSON functions write offers and issues out using the code texts. parse_action_kind and
 * find_offer_action work the other way, from a kind and version to an action that is still on
 * offer.
 */
#include "update/offer.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "update/update_settings.h"

namespace ostrelle::update {

namespace {

constexpr std::string_view kManagedText =
    "Updates are managed by your organization. Contact your IT administrator for assistance.";

UpdateIssue issue(UpdateIssueCode code, std::string_view message, bool retryable) {
    return UpdateIssue{code, std::string(message), retryable};
}

// Absent optional texts are written as null, so the object has the same keys whatever the action
// holds.
base::Json action_json(const UpdateAction& action) {
    base::Json json = base::Json::object();
    json["kind"] = action_kind_text(action.kind);
    json["version"] = base::text_or_null(action.version);
    json["label"] = action.label;
    json["primary"] = action.primary;
    json["enabled"] = action.enabled;
    json["requires_confirmation"] = action.requires_confirmation;
    json["warning"] = base::text_or_null(action.warning);
    json["disabled_reason"] = base::text_or_null(action.disabled_reason);
    return json;
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added. The return after it covers values outside the enumeration.
std::string_view action_kind_text(UpdateActionKind kind) {
    switch (kind) {
        case UpdateActionKind::UpdatePublic:
            return "update_public";
    }
    return "update_public";
}

// The texts must stay distinct, or a reader of the JSON could not tell the problems apart. A code
// without its own case would come out as "unexpected_response".
std::string_view issue_code_text(UpdateIssueCode code) {
    switch (code) {
        case UpdateIssueCode::ConnectionFailed:
            return "connection_failed";
        case UpdateIssueCode::ServiceUnavailable:
            return "service_unavailable";
        case UpdateIssueCode::UnexpectedResponse:
            return "unexpected_response";
        case UpdateIssueCode::UpdatesUnavailable:
            return "updates_unavailable";
        case UpdateIssueCode::RateLimited:
            return "rate_limited";
        case UpdateIssueCode::UpdateChanged:
            return "update_changed";
        case UpdateIssueCode::UpdateInProgress:
            return "update_in_progress";
        case UpdateIssueCode::VerificationFailed:
            return "verification_failed";
        case UpdateIssueCode::InstallationFailed:
            return "installation_failed";
    }
    return "unexpected_response";
}

// The accepted text has to stay the one action_kind_text returns, or a kind that was written out
// could not be read back.
base::Result<UpdateActionKind> parse_action_kind(std::string_view text) {
    if (text == "update_public") return UpdateActionKind::UpdatePublic;
    return base::fail(fmt::format("unknown variant `{}`, expected `update_public`", text));
}

base::Json update_issue_json(const UpdateIssue& value) {
    base::Json json = base::Json::object();
    json["code"] = issue_code_text(value.code);
    json["message"] = value.message;
    json["retryable"] = value.retryable;
    return json;
}

base::Json update_offer_json(const UpdateOffer& offer) {
    base::Json json = base::Json::object();
    json["current_version"] = offer.current_version;
    json["channel"] = offer.channel;
    json["target"] = offer.target;
    json["arch"] = offer.arch;
    if (offer.latest_public) {
        base::Json option = base::Json::object();
        option["version"] = offer.latest_public->version;
        option["release_id"] = base::text_or_null(offer.latest_public->release_id);
        json["latest_public"] = std::move(option);
    } else {
        json["latest_public"] = nullptr;
    }
    json["message"] = offer.message;
    json["issue"] = offer.issue ? update_issue_json(*offer.issue) : base::Json(nullptr);
    // Created before the loop so that an offer without actions carries an empty array, not a
    // missing key.
    json["actions"] = base::Json::array();
    for (const auto& action : offer.actions) json["actions"].push_back(action_json(action));
    return json;
}

// Target and architecture are constants here, not read from the machine. The members left unset
// keep their empty defaults, which stand for "nothing found, no problem".
UpdateOffer default_update_offer() {
    UpdateOffer offer;
    offer.current_version = std::string(settings::kRunningVersion);
    offer.channel = "stable";
    offer.target = "windows";
    offer.arch = "x86_64";
    offer.message = "Check for updates to see available versions.";
    return offer;
}

UpdateIssue policy_managed_issue() {
    return issue(UpdateIssueCode::UpdatesUnavailable, kManagedText, false);
}

// What find_offer_action answers when nothing matches. It is retryable because a new check can
// produce an action that does match.
UpdateIssue update_changed_issue() {
    return issue(UpdateIssueCode::UpdateChanged, "The available update changed. Check for updates again and retry.",
                 true);
}

UpdateIssue update_in_progress_issue() {
    return issue(UpdateIssueCode::UpdateInProgress, "Another update is already in progress.", false);
}

// The message of `error` is not carried into the issue, so callers that need the detail must log
// it themselves. `installing` matters only for HttpOther and Other, as the other kinds return
// inside the switch: HttpTimeout is ConnectionFailed either way, while HttpOther is
// InstallationFailed during an installation and UnexpectedResponse during a check.
UpdateIssue update_issue_from_error(const UpdaterError& error, bool installing) {
    switch (error.kind) {
        case UpdaterErrorKind::EmptyEndpoints:
        case UpdaterErrorKind::InvalidVersion:
        case UpdaterErrorKind::UnsupportedArch:
        case UpdaterErrorKind::UnsupportedOs:
        case UpdaterErrorKind::InvalidUrl:
        case UpdaterErrorKind::InsecureTransport:
            // The one group marked as not retryable. InvalidUrl and InsecureTransport are also
            // kinds that parse_manifest gives for a bad download address, so when they arrive
            // unchanged they are shown as updates being unavailable, not as an unexpected
            // response.
            return issue(UpdateIssueCode::UpdatesUnavailable, "Updates aren't available for this build of Ostrelle.",
                         false);
        case UpdaterErrorKind::ManifestUnreadable:
        case UpdaterErrorKind::PlatformMissing:
            return issue(UpdateIssueCode::UnexpectedResponse,
                         "The update service returned an unexpected response. Please try again later.", true);
        case UpdaterErrorKind::NoUsableRelease:
            return issue(UpdateIssueCode::ServiceUnavailable,
                         "The update service is temporarily unavailable. Please try again later.", true);
        case UpdaterErrorKind::Network:
        case UpdaterErrorKind::HttpConnect:
        case UpdaterErrorKind::HttpTimeout:
            return issue(UpdateIssueCode::ConnectionFailed,
                         "We couldn't reach the update service. Check your internet connection and try again.", true);
        case UpdaterErrorKind::Signature:
            return issue(UpdateIssueCode::VerificationFailed,
                         "The update couldn't be verified, so it wasn't installed. Please try again later.", true);
        case UpdaterErrorKind::HttpOther:
        case UpdaterErrorKind::Other:
            // Leaves the switch so that `installing` can pick the text below.
            break;
    }
    if (installing) {
        return issue(UpdateIssueCode::InstallationFailed, "Ostrelle couldn't install the update. Please try again.",
                     true);
    }
    return issue(UpdateIssueCode::UnexpectedResponse,
                 "Something went wrong while checking for updates. Please try again.", true);
}

UpdateOffer compute_update_offer(UpdaterPlugin& plugin) {
    UpdateOffer offer = default_update_offer();
    auto updater = plugin.build();
    // A failed build is wrapped in the result type of check(), so one test below handles both
    // failures. The result then has three outcomes: an error, success without a release, and a
    // release.
    UpdaterResult<std::optional<Release>> found =
        updater ? (*updater)->check() : UpdaterResult<std::optional<Release>>(tl::unexpected(updater.error()));
    if (!found) {
        // The log is the only place that receives the updater's own message; the offer gets the
        // fixed text.
        LOG_WARN(kOfferLogTarget, "Public update check failed", logging::field("error", found.error().message));
        offer.issue = update_issue_from_error(found.error(), false);
        // The default message stays in the offer next to the issue, and there are no actions.
        return offer;
    }
    if (!*found) {
        offer.message = "You are up to date.";
        return offer;
    }
    // Refers into `found`, which must therefore stay alive and unmoved until the last use; the
    // offer takes copies.
    const std::string& version = (*found)->version;
    // No release id is known on this path, so the JSON shows it as null.
    offer.latest_public = UpdateOption{version, std::nullopt};
    offer.message = fmt::format("Version {} is available.", version);
    UpdateAction action;
    action.kind = UpdateActionKind::UpdatePublic;
    // The same text as in `latest_public`. find_offer_action compares it byte for byte, so it must
    // not be reformatted here.
    action.version = version;
    action.label = fmt::format("Update to {}", version);
    action.primary = true;
    // The member defaults to false and find_offer_action skips disabled actions, so without this
    // line the offered update could not be picked.
    action.enabled = true;
    offer.actions.push_back(std::move(action));
    return offer;
}

tl::expected<void, UpdateIssue> find_offer_action(const std::vector<UpdateAction>& actions, UpdateActionKind kind,
                                                  std::string_view version) {
    for (const auto& action : actions) {
        // The version is compared as text, not as a semantic version: "v3.4.0" does not match an
        // action for "3.4.0". An action without a version never matches.
        if (action.enabled && action.kind == kind && action.version && *action.version == version) return {};
    }
    // An empty list, another version and a disabled action all end here with the same problem.
    return tl::unexpected(update_changed_issue());
}

}  // namespace ostrelle::update
