// The deployment policy as an organisation writes it with the system's own registry calls (under
// Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "deployment_policy/deployment_policy.h"
#include "logging/log.h"
#include "platform/win32/win32_registry.h"

namespace ostrelle::deployment_policy {
namespace {

// Has to name the key that the source reads. If the two differed, the loads would see a missing
// key and answer self-service.
constexpr const wchar_t* policy_key = L"Software\\Drennick\\Ostrelle";

// Works in the real hive of the user running the tests: the key is deleted before and after each
// test, along with any policy stored there.
class Win32DeploymentPolicy : public ::testing::Test {
protected:
    platform::win32::Win32Registry registry;
    RegistryDeploymentPolicySource source{registry};
    // Opened for writing values only; reading is left to the registry class under test.
    HKEY key = nullptr;

    void SetUp() override {
        // The result is ignored because the key is normally absent; this clears what an
        // interrupted run left behind.
        RegDeleteTreeW(HKEY_CURRENT_USER, policy_key);
        // Asks for the 64-bit registry view whatever the bitness of the test program.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, policy_key, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key);
        RegDeleteTreeW(HKEY_CURRENT_USER, policy_key);
    }

    // `data` holds the UTF-16 units exactly as stored, terminating NULs included.
    void set(const wchar_t* name, DWORD type, const std::wstring& data) {
        // The size is in bytes: 10 units are passed as 20.
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

// The explicit lengths keep the NULs, at which the plain constructor would stop: " Managed" is 8
// units plus 2 NULs, "self-service" 12 plus 1.
TEST_F(Win32DeploymentPolicy, ReadsValuesWrittenWithRegSetValueExW) {
    set(L"UpdatePolicy", REG_SZ, std::wstring(L" Managed\0\0", 10));
    set(L"DriverOwnership", REG_MULTI_SZ, std::wstring(L"external\0\0", 10));
    EXPECT_EQ(load_deployment_policy(source), (DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::External}));

    set(L"UpdatePolicy", REG_EXPAND_SZ, std::wstring(L"self-service\0", 13));
    set(L"DriverOwnership", REG_SZ, std::wstring(L"SELF-SERVICE\0", 13));
    EXPECT_EQ(load_deployment_policy(source),
              (DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::SelfService}));
}

TEST_F(Win32DeploymentPolicy, AValueOfAnotherTypeLocksBothActions) {
    set(L"UpdatePolicy", REG_SZ, std::wstring(L"self-service\0", 13));
    const DWORD one = 1;
    // Written directly, since the helper takes only text.
    ASSERT_EQ(RegSetValueExW(key, L"DriverOwnership", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one)),
              ERROR_SUCCESS);
    logging::LogCapture capture;
    EXPECT_EQ(load_deployment_policy(source), (DeploymentPolicy{UpdatePolicy::Managed, DriverOwnership::External}));
    // records() is a copy: keep it alive while the field is read.
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const auto* error = records[0].find("error");
    ASSERT_NE(error, nullptr);
    // Only the start and the error number are compared, because the text between them is the
    // system's and may differ.
    EXPECT_EQ(error->value.rfind("failed to read registry value DriverOwnership: ", 0), 0u) << error->value;
    EXPECT_NE(error->value.find("(os error 222)"), std::string::npos) << error->value;
}

TEST_F(Win32DeploymentPolicy, AMissingKeyMeansSelfService) {
    RegCloseKey(key);
    // Keeps TearDown from closing a handle value that is no longer ours; its call on null merely
    // fails and is ignored.
    key = nullptr;
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, policy_key), ERROR_SUCCESS);
    logging::LogCapture capture;
    EXPECT_EQ(load_deployment_policy(source),
              (DeploymentPolicy{UpdatePolicy::SelfService, DriverOwnership::SelfService}));
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace ostrelle::deployment_policy
