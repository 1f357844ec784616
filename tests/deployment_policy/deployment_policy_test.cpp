/*
 * Checks which policy load_deployment_policy derives from the simulated registry, and which
 * warning it logs when a value is unreadable or not understood. Tests write values under the
 * product key with put, or inject faults into registry calls, then call expect, which loads the
 * policy once and compares both the result and the captured log. The registry keeps its contents
 * between expect calls within one test, so later steps build on earlier ones, while each test
 * starts with an empty registry and no faults.
 */
#include "deployment_policy/deployment_policy.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/sim/sim_registry.h"

namespace ostrelle::deployment_policy {
namespace {

using logging::Level;
using platform::RegistryRoot;
using platform::RegistryType;
using platform::RegistryValue;
using platform::sim::SimRegistry;
using namespace std::string_literals;

// What a user gets when nothing is configured: both settings are left to self-service.
constexpr DeploymentPolicy self_service{UpdatePolicy::SelfService, DriverOwnership::SelfService};
// The result of a fault in either value. A valid "managed" plus "external" gives the same policy,
// so only the warning tells a fault from a deliberate lock-down.
constexpr DeploymentPolicy locked_down{UpdatePolicy::Managed, DriverOwnership::External};

// Logged when a registry call fails or the value's type is not text; the message below is for text
// that was read but not recognised.
constexpr const char* read_failure = "Failed to read deployment policy; disabling self-service actions";
constexpr const char* invalid = "Invalid deployment policy; disabling self-service actions";

// Stores the bytes exactly as given, low byte of each UTF-16 unit first, so a case can hold
// surplus or embedded NULs and a lone surrogate.
RegistryValue raw_string(std::vector<std::uint8_t> bytes) {
    return RegistryValue{RegistryType::String, std::move(bytes)};
}

struct Outcome {
    // Implicit on purpose of the tables: a bare policy in a case means that the load must log
    // nothing.
    Outcome(DeploymentPolicy p) : policy(p) {}  // NOLINT: tables read better without the type name
    // The error is a std::string rather than a C string because one expected text contains a NUL
    // in its middle.
    Outcome(DeploymentPolicy p, const char* warning, std::string error_field)
        : policy(p), message(warning), error(std::move(error_field)) {}

    DeploymentPolicy policy;
    // When null, expect demands an empty log and ignores the error text.
    const char* message = nullptr;  // the warning, if any
    std::string error;              // its `error` field
};

class DeploymentPolicyTest : public ::testing::Test {
protected:
    // Declaration order matters: the registry is built on these faults and the source on the
    // registry, so each must exist before the next.
    platform::sim::Faults faults;
    SimRegistry registry{faults};
    RegistryDeploymentPolicySource source{registry};

    // Tables call this repeatedly with the same name and rely on the new value replacing the old
    // one.
    void put(std::string_view name, RegistryValue value) {
        registry.put(RegistryRoot::CurrentUser, product_registry_key, name, std::move(value));
    }

    // The ASSERT lines here end only this helper, not the calling test, so a table goes on with
    // its next case after a failure.
    void expect(const Outcome& expected) {
        // Must exist before the load below, since the warning is logged while the policy is being
        // loaded.
        logging::LogCapture capture;
        EXPECT_EQ(load_deployment_policy(source), expected.policy);
        const auto records = capture.records();
        if (expected.message == nullptr) {
            // The streamed front() is evaluated only when the expectation fails, that is, when
            // there is at least one record.
            EXPECT_TRUE(records.empty()) << records.front().message;
            return;
        }
        // Exactly one warning, even when both values are at fault; it also guards the indexing
        // that follows.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Warn);
        EXPECT_EQ(records[0].target, log_target);
        EXPECT_EQ(records[0].message, expected.message);
        ASSERT_EQ(records[0].fields.size(), 1u);
        EXPECT_EQ(records[0].fields[0].name, "error");
        EXPECT_EQ(records[0].fields[0].value, expected.error);
    }
};

// Goes from no key, to a key without values, to a single value. Each missing value defaults on its
// own, so "external" alone leaves updates at self-service and logs nothing.
TEST_F(DeploymentPolicyTest, AMissingKeyOrValueMeansSelfService) {
    expect(self_service);
    registry.add_key(RegistryRoot::CurrentUser, product_registry_key);
    expect(self_service);
    put("DriverOwnership", RegistryValue::string("external"));
    expect(DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::External});
    // Only the user's hive counts.
    registry.put(RegistryRoot::LocalMachine, product_registry_key, "UpdatePolicy", RegistryValue::string("managed"));
    expect(DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::External});
}

// DriverOwnership is never written here, so it is SelfService in the accepted cases, and External
// in the others can come only from the lock-down.
TEST_F(DeploymentPolicyTest, ValuesAreTrimmedAndTheirAsciiLettersLowerCased) {
    const char* bad = invalid;
    struct Case {
        RegistryValue update;
        Outcome outcome;
    };
    // Trimming covers Unicode white space too (U+00A0 and U+3000 in the fourth case). NULs at the
    // end are dropped, as in "managed" followed by three of them, but one between 'm' and 'x' is
    // kept and makes the value unknown. The error quotes the text after trimming and lower-casing:
    // " \t " is reported as '' and "SelfService" as 'selfservice', which lacks the hyphen. A lone
    // surrogate shows up as U+FFFD.
    const Case cases[] = {
        {RegistryValue::string("managed"), DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::string("MANAGED"), DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::string(" \tManaged\r\n"),
         DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::string("\xC2\xA0managed\xE3\x80\x80"),
         DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::string("Self-Service"), self_service},
        {RegistryValue::string("managed", RegistryType::ExpandString),
         DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {raw_string({'m', 0, 'a', 0, 'n', 0, 'a', 0, 'g', 0, 'e', 0, 'd', 0, 0, 0, 0, 0, 0, 0}),
         DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::multi_string({"managed"}),
         DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::SelfService}},
        {RegistryValue::string(""), {locked_down, bad, "unrecognized UpdatePolicy value ''"}},
        {RegistryValue::string(" \t "), {locked_down, bad, "unrecognized UpdatePolicy value ''"}},
        {RegistryValue::string("self service"), {locked_down, bad, "unrecognized UpdatePolicy value 'self service'"}},
        {RegistryValue::string("SelfService"), {locked_down, bad, "unrecognized UpdatePolicy value 'selfservice'"}},
        {RegistryValue::string("external"), {locked_down, bad, "unrecognized UpdatePolicy value 'external'"}},
        // Letters beyond ASCII keep their case; references are not expanded.
        {RegistryValue::string("MANAGÉD"), {locked_down, bad, "unrecognized UpdatePolicy value 'managÉd'"}},
        {RegistryValue::string("%POLICY%", RegistryType::ExpandString),
         {locked_down, bad, "unrecognized UpdatePolicy value '%policy%'"}},
        {raw_string({0x00, 0xD8, 'm', 0}), {locked_down, bad, "unrecognized UpdatePolicy value '\xEF\xBF\xBDm'"}},
        {raw_string({'m', 0, 0, 0, 'x', 0}), {locked_down, bad, "unrecognized UpdatePolicy value 'm\0x'"s}},
    };
    for (const Case& c : cases) {
        // Names the value in failure messages, as expect reports the same lines for every case.
        // The dereference needs a value that can be read as text, which holds for this whole
        // table.
        SCOPED_TRACE(*platform::registry_text(c.update));
        put("UpdatePolicy", c.update);
        expect(c.outcome);
    }
}

// One bad value is enough: a valid "self-service" for updates is still overridden when the driver
// value is wrong.
TEST_F(DeploymentPolicyTest, EitherValueAtFaultLocksBothActions) {
    struct Case {
        RegistryValue update;
        RegistryValue driver;
        Outcome outcome;
    };
    // Each name has its own vocabulary, so "managed" is refused for DriverOwnership. Several
    // strings in a multi-string are joined with a newline, which makes "external" plus "managed"
    // one unknown text. Where both values are bad, only UpdatePolicy is reported, for unknown text
    // and for wrong types alike.
    const Case cases[] = {
        {RegistryValue::string("managed"), RegistryValue::string("external"), {locked_down}},
        {RegistryValue::string("self-service"), RegistryValue::string(" EXTERNAL "),
         DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::External}},
        {RegistryValue::string("managed"),
         RegistryValue::string("Vendor"),
         {locked_down, invalid, "unrecognized DriverOwnership value 'vendor'"}},
        {RegistryValue::string("self-service"),
         RegistryValue::string("managed"),
         {locked_down, invalid, "unrecognized DriverOwnership value 'managed'"}},
        {RegistryValue::string("Bogus"),
         RegistryValue::string("self-service"),
         {locked_down, invalid, "unrecognized UpdatePolicy value 'bogus'"}},
        {RegistryValue::string("Bogus"),
         RegistryValue::string("Vendor"),
         {locked_down, invalid, "unrecognized UpdatePolicy value 'bogus'"}},
        {RegistryValue::string("self-service"), RegistryValue::multi_string({"external"}),
         DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::External}},
        {RegistryValue::string("self-service"),
         RegistryValue::multi_string({"external", "managed"}),
         {locked_down, invalid, "unrecognized DriverOwnership value 'external\nmanaged'"}},
        {RegistryValue::string("self-service"),
         RegistryValue::dword(1),
         {locked_down, read_failure,
          "failed to read registry value DriverOwnership: The file type being saved or retrieved has been blocked. (os "
          "error 222)"}},
        {RegistryValue::dword(1),
         RegistryValue::binary({'e', 0}),
         {locked_down, read_failure,
          "failed to read registry value UpdatePolicy: The file type being saved or retrieved has been blocked. (os "
          "error 222)"}},
    };
    // Both values are rewritten each round, so no case depends on the one before it.
    for (const Case& c : cases) {
        put("UpdatePolicy", c.update);
        put("DriverOwnership", c.driver);
        expect(c.outcome);
    }
}

// Both stored values are valid and say self-service, so a locked policy can come only from the
// injected fault.
TEST_F(DeploymentPolicyTest, RegistryFailuresLockBothActions) {
    put("UpdatePolicy", RegistryValue::string("self-service"));
    put("DriverOwnership", RegistryValue::string("self-service"));

    faults.fail_always(SimRegistry::kOpenKey.on(product_registry_key), platform::win_error::access_denied);
    expect(
        {locked_down, read_failure, "failed to open deployment policy registry key: Access is denied. (os error 5)"});

    faults.clear_all();
    // The fault is addressed by key path, backslash and value name, so UpdatePolicy still reads
    // well and the policy is locked all the same.
    faults.fail_always(SimRegistry::kQueryValue.on(std::string(product_registry_key) + "\\DriverOwnership"),
                       platform::win_error::access_denied);
    expect(
        {locked_down, read_failure, "failed to read registry value DriverOwnership: Access is denied. (os error 5)"});

    // The first failing value is the one reported.
    faults.fail_always(SimRegistry::kQueryValue.on(std::string(product_registry_key) + "\\UpdatePolicy"),
                       platform::win_error::invalid_handle);
    // The DriverOwnership fault is still active, as nothing cleared it, so both reads would fail
    // here.
    expect(
        {locked_down, read_failure, "failed to read registry value UpdatePolicy: The handle is invalid. (os error 6)"});

    // A path that is not found counts as a missing key, like a missing file.
    faults.clear_all();
    // Same call as in the first step but another error code: no lock-down and no warning this
    // time.
    faults.fail_always(SimRegistry::kOpenKey.on(product_registry_key), platform::win_error::path_not_found);
    expect(self_service);
}

}  // namespace
}  // namespace ostrelle::deployment_policy
