// The offer's records and wire forms, and the classification of updater failures.
#include <gtest/gtest.h>

#include "base/json.h"
#include "update/offer.h"
#include "update/status.h"

namespace ostrelle::update {
namespace {

// Comparing the whole dumped string pins key order as well as values. An absent release or issue
// must appear as null and an empty action list as [], so no key may be left out.
TEST(Offer, DefaultOfferWireForm) {
    EXPECT_EQ(base::dump_json(update_offer_json(default_update_offer())),
              R"({"current_version":"3.3.0","channel":"stable","target":"windows","arch":"x86_64",)"
              R"("latest_public":null,"message":"Check for updates to see available versions.","issue":null,"actions":[]})");
}

// Fills the optional parts that the default offer leaves empty. A release without an id still
// writes release_id as null.
TEST(Offer, FullOfferWireForm) {
    UpdateOffer offer = default_update_offer();
    offer.latest_public = UpdateOption{"3.4.0", std::nullopt};
    offer.message = "Version 3.4.0 is available.";
    offer.issue = update_changed_issue();
    // The three flags are positional: primary, enabled, requires_confirmation. The two texts after
    // them are the warning and the disabled reason, as the expected JSON below shows.
    offer.actions.push_back(UpdateAction{UpdateActionKind::UpdatePublic, "3.4.0", "Update to 3.4.0", true, false, true,
                                         "Careful", "Not now"});
    EXPECT_EQ(base::dump_json(update_offer_json(offer)),
              R"({"current_version":"3.3.0","channel":"stable","target":"windows","arch":"x86_64",)"
              R"("latest_public":{"version":"3.4.0","release_id":null},"message":"Version 3.4.0 is available.",)"
              R"("issue":{"code":"update_changed","message":"The available update changed. Check for updates again and retry.","retryable":true},)"
              R"("actions":[{"kind":"update_public","version":"3.4.0","label":"Update to 3.4.0","primary":true,)"
              R"("enabled":false,"requires_confirmation":true,"warning":"Careful","disabled_reason":"Not now"}]})");
}

// Parsing does no case folding, trimming or swapping of hyphen for underscore. The error message
// must contain the accepted spelling, so a caller can see what was expected.
TEST(Offer, ActionKindParsesExactly) {
    EXPECT_EQ(parse_action_kind("update_public"), UpdateActionKind::UpdatePublic);
    for (const char* text : {"Update_Public", "UPDATE_PUBLIC", "update-public", " update_public", "update_public ", ""}) {
        auto kind = parse_action_kind(text);
        // The assertion stops the test here if a bad spelling parses, because the next line reads
        // the error, which exists only on failure.
        ASSERT_FALSE(kind) << text;
        EXPECT_NE(kind.error().message().find("update_public"), std::string::npos);
    }
}

TEST(Offer, StatusWireForms) {
    // Missing notes are written as null rather than dropped. JSON has no NaN, so a progress that
    // is not a number also becomes null. The value 12.5 is exact in a float, so its text carries
    // no rounding digits.
    const std::pair<UpdateStatus, const char*> cases[] = {
        {StatusIdle{}, R"({"status":"idle"})"},
        {StatusChecking{}, R"({"status":"checking"})"},
        {StatusAvailable{"3.4.0", std::nullopt, "https://x/p.exe"},
         R"({"status":"available","version":"3.4.0","notes":null,"download_url":"https://x/p.exe"})"},
        {StatusAvailable{"3.4.0", "Fixes", "https://x/p.exe"},
         R"({"status":"available","version":"3.4.0","notes":"Fixes","download_url":"https://x/p.exe"})"},
        {StatusDownloading{12.5f}, R"({"status":"downloading","progress":12.5})"},
        {StatusDownloading{std::numeric_limits<float>::quiet_NaN()}, R"({"status":"downloading","progress":null})"},
        {StatusReady{"3.4.0"}, R"({"status":"ready","version":"3.4.0"})"},
        {StatusError{"Download failed: x"}, R"({"status":"error","message":"Download failed: x"})"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(base::dump_json(update_status_json(status)), text);
}

// Runs each listed error kind through update_issue_from_error twice, once as a failed check and
// once as a failed installation, and compares code, message and retry flag with the table.
TEST(Offer, FailuresAreClassified) {
    using K = UpdaterErrorKind;
    using C = UpdateIssueCode;
    // One row gives the expected code for both phases, but a single retry flag, since that does
    // not depend on the phase. Only the message for checking is stored; the one for installing is
    // derived in the loop.
    struct Case {
        K kind;
        C checking;
        C installing;
        bool retryable;
        const char* checking_message;
    };
    const char* unavailable = "Updates aren't available for this build of Ostrelle.";
    const char* unexpected = "The update service returned an unexpected response. Please try again later.";
    const char* service = "The update service is temporarily unavailable. Please try again later.";
    const char* connection = "We couldn't reach the update service. Check your internet connection and try again.";
    const char* verification = "The update couldn't be verified, so it wasn't installed. Please try again later.";
    const char* other = "Something went wrong while checking for updates. Please try again.";
    // The first six rows are configuration or platform problems, and they alone are not retryable.
    // The last two rows are the only ones whose code changes between phases. While checking they
    // share the code UnexpectedResponse with ManifestUnreadable but carry a different message, so
    // the message cannot be derived from the code alone.
    const Case cases[] = {
        {K::EmptyEndpoints, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::InvalidVersion, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::UnsupportedArch, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::UnsupportedOs, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::InvalidUrl, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::InsecureTransport, C::UpdatesUnavailable, C::UpdatesUnavailable, false, unavailable},
        {K::ManifestUnreadable, C::UnexpectedResponse, C::UnexpectedResponse, true, unexpected},
        {K::PlatformMissing, C::UnexpectedResponse, C::UnexpectedResponse, true, unexpected},
        {K::NoUsableRelease, C::ServiceUnavailable, C::ServiceUnavailable, true, service},
        {K::Network, C::ConnectionFailed, C::ConnectionFailed, true, connection},
        {K::HttpConnect, C::ConnectionFailed, C::ConnectionFailed, true, connection},
        {K::HttpTimeout, C::ConnectionFailed, C::ConnectionFailed, true, connection},
        {K::Signature, C::VerificationFailed, C::VerificationFailed, true, verification},
        {K::HttpOther, C::UnexpectedResponse, C::InstallationFailed, true, other},
        {K::Other, C::UnexpectedResponse, C::InstallationFailed, true, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // This text must not reach the user: the comparisons below expect the fixed sentences from
        // the table instead.
        const UpdaterError error{c.kind, "the updater's own words"};
        const UpdateIssue checking = update_issue_from_error(error, false);
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        EXPECT_EQ(checking, (UpdateIssue{c.checking, c.checking_message, c.retryable}));
        const UpdateIssue installing = update_issue_from_error(error, true);
        EXPECT_EQ(installing.code, c.installing);
        EXPECT_EQ(installing.retryable, c.retryable);
        // Installing has its own sentence only for InstallationFailed. For example, HttpOther
        // switches to it, while Network keeps the connection sentence from the checking phase.
        if (c.installing == C::InstallationFailed) {
            EXPECT_EQ(installing.message, "Ostrelle couldn't install the update. Please try again.");
        } else {
            EXPECT_EQ(installing.message, c.checking_message);
        }
    }
}

// An action is found only if kind and version match and it is enabled. The version is compared as
// exact text, so "v3.4.0" does not find "3.4.0", although versions_equal treats those two as the
// same.
TEST(Offer, FindOfferActionNeedsAnEnabledActionOfExactlyThatVersion) {
    const UpdateAction enabled{UpdateActionKind::UpdatePublic, "3.4.0", "Update to 3.4.0", true, true, false, {}, {}};
    UpdateAction disabled = enabled;
    disabled.enabled = false;
    EXPECT_TRUE(find_offer_action({enabled}, UpdateActionKind::UpdatePublic, "3.4.0"));
    for (const char* version : {"v3.4.0", "3.4.0 ", "3.4.1", ""}) {
        // A version that is no longer offered is reported as a changed update, which asks the user
        // to check again.
        EXPECT_EQ(find_offer_action({enabled}, UpdateActionKind::UpdatePublic, version).error(), update_changed_issue());
    }
    // The disabled copy differs from the accepted action in that one flag, so the flag alone
    // causes the refusal. An empty list is refused too.
    EXPECT_FALSE(find_offer_action({disabled}, UpdateActionKind::UpdatePublic, "3.4.0"));
    EXPECT_FALSE(find_offer_action({}, UpdateActionKind::UpdatePublic, "3.4.0"));
}

}  // namespace
}  // namespace ostrelle::update

#include "update/changelog.h"

namespace ostrelle::update {
namespace {

TEST(Changelog, LinkEncodesTheVersionAsAComponent) {
    EXPECT_EQ(changelog_link("3.4.0"), "https://updates.invalid/changelog#3.4.0");
    // Dots, hyphens, letters and digits pass through, while "+" becomes %2B, "/" becomes %2F and
    // the space %20. The "é" is encoded byte by byte from its UTF-8 form, giving %C3%A9.
    EXPECT_EQ(changelog_link("3.4.0-rc.1+b/7 é"), "https://updates.invalid/changelog#3.4.0-rc.1%2Bb%2F7%20%C3%A9");
}

}  // namespace
}  // namespace ostrelle::update
