// Start at log-in and the older installation's clean-up on the real registry and process table
// (under Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "autostart/older_installation.h"
#include "autostart/start_at_login.h"
#include "platform/win32/wide_text.h"
#include "platform/win32/win32_paths.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_registry.h"

namespace ostrelle::autostart {
namespace {

// The helpers below call the Windows API directly instead of going through Win32Registry, so the
// assertions compare what the tested code did with what the system itself reports.
constexpr const wchar_t* run_key_w = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key_w =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The Run value as the system reads it, or nothing.
std::optional<std::wstring> run_value() {
    // RegGetValueW counts in bytes, so size starts as the whole buffer, 4096 wide characters.
    // RRF_RT_REG_SZ refuses other value types and guarantees a terminating null, which is where
    // the returned string ends.
    wchar_t buffer[4096] = {};
    DWORD size = sizeof(buffer);
    const LSTATUS status =
        RegGetValueW(HKEY_CURRENT_USER, run_key_w, L"Ostrelle", RRF_RT_REG_SZ, nullptr, buffer, &size);
    // A missing value, a value of another type and one too long for the buffer all read as
    // nothing.
    if (status != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(buffer);
}

void set_run_value(const std::wstring& command) {
    HKEY key = nullptr;
    // RegCreateKeyExW opens the key when it exists and creates it otherwise, so no earlier set-up
    // is needed. ASSERT_EQ returns from the function it stands in, which is why these helpers
    // return void; a failure here does not by itself end the calling test.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, run_key_w, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a command of 2 characters is stored
    // as (2 + 1) * 2 = 6 bytes.
    ASSERT_EQ(RegSetValueExW(key, L"Ostrelle", 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                             static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_approval(const std::vector<BYTE>& record) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, approved_key_w, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"Ostrelle", 0, REG_BINARY, record.data(), static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

std::optional<std::vector<BYTE>> approval() {
    BYTE buffer[64] = {};
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, approved_key_w, L"Ostrelle", RRF_RT_REG_BINARY, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // RegGetValueW has set size to the number of bytes stored, so a comparison with an expected
    // record checks its length too: a 12-byte record gives 12 elements, not 64.
    return std::vector<BYTE>(buffer, buffer + size);
}

// Deletes the Ostrelle values from the current user's real keys and leaves the keys themselves. A
// missing key or value is the normal case before a first run, so the results are not checked.
void clear_registration() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, run_key_w, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"Ostrelle");
        RegCloseKey(key);
    }
    if (RegOpenKeyExW(HKEY_CURRENT_USER, approved_key_w, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, L"Ostrelle");
        RegCloseKey(key);
    }
}

// Each test starts and ends without a registration. Members are constructed in declaration order,
// so registry and paths must stay above facility, app and platform, which are built from them, and
// facility above app.
class Win32StartAtLogin : public ::testing::Test {
protected:
    platform::win32::Win32Registry registry;
    platform::win32::Win32Paths paths;
    RegistryAutostartFacility facility{registry, paths, "Ostrelle"};
    AutostartApp app{"Ostrelle", registry, facility};
    WindowsAutostartPlatform platform{registry, paths, {}};

    void SetUp() override { clear_registration(); }
    void TearDown() override { clear_registration(); }
};

TEST_F(Win32StartAtLogin, RunAndStartupApprovedValuesBehave) {
    ASSERT_TRUE(set_autostart_enabled(app, platform, true));
    const std::wstring exe = paths.executable_path()->wstring();
    // The path is quoted because it may contain spaces; the argument stays outside the quotes.
    EXPECT_EQ(run_value(), L"\"" + exe + L"\" --minimized");
    // Enabling writes the StartupApproved record along with the Run value.
    EXPECT_EQ(approval(), (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(autostart_is_enabled(app), StartOnBootStatus::Enabled);

    // The user switches the program off in the start-up apps.
    set_approval({3, 0, 0, 0, 0x10, 0x2F, 0x6B, 0x3E, 0x8C, 0x5A, 0xDA, 0x01});
    // Only the approval record has changed and the Run value is still there, so the status must
    // take both into account.
    EXPECT_EQ(autostart_is_enabled(app), StartOnBootStatus::Blocked);

    // Disabling has to take away the blocking record as well as the Run value; the status is then
    // NotRegistered rather than Blocked.
    ASSERT_TRUE(set_autostart_enabled(app, platform, false));
    EXPECT_EQ(run_value(), std::nullopt);
    EXPECT_EQ(approval(), std::nullopt);
    EXPECT_EQ(autostart_is_enabled(app), StartOnBootStatus::NotRegistered);
    EXPECT_TRUE(set_autostart_enabled(app, platform, false));  // nothing left to remove
}

TEST_F(Win32StartAtLogin, AnOlderInstallationsRunEntryIsRemoved) {
    const std::string older = *legacy_install_exe_path(paths);
    set_run_value(L"\"" + platform::win32::widen(older) + L"\" --minimized");
    // The result has three outcomes: an error, true when an entry was removed, and false when
    // there was nothing to remove.
    auto removed = remove_legacy_run_entry(registry, paths);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_TRUE(*removed);
    EXPECT_EQ(run_value(), std::nullopt);

    // The counterpart: an entry under the same value name that starts the running executable is
    // not an older one. It must be reported as false and keep its exact text.
    const std::wstring mine = L"\"" + paths.executable_path()->wstring() + L"\" --minimized";
    set_run_value(mine);
    removed = remove_legacy_run_entry(registry, paths);
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    EXPECT_EQ(run_value(), mine);
}

// A copy of the sleeper at the older installation's path, started for the test.
class OlderInstance {
public:
    // CreateProcessW may write into the command line it is given, so it gets the mutable buffer of
    // a local string. The executable is also passed separately, so the path is not searched for or
    // split at spaces.
    explicit OlderInstance(const std::wstring& exe) {
        std::wstring command = L"\"" + exe + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &info_) != 0;
        // The thread handle is not needed. The process handle stays open, which keeps the process
        // id from being reused and lets a test wait on a process that has already ended.
        if (started_) CloseHandle(info_.hThread);
    }
    // Cleans up whether or not the test has already ended the process. Termination finishes
    // asynchronously, hence the wait of at most five seconds. Exit code 1 differs from the 0 the
    // test expects from close_older_instance.
    ~OlderInstance() {
        if (!started_) return;
        TerminateProcess(info_.hProcess, 1);
        WaitForSingleObject(info_.hProcess, 5000);
        CloseHandle(info_.hProcess);
    }
    // A copy would end the process and close its handle a second time.
    OlderInstance(const OlderInstance&) = delete;
    OlderInstance& operator=(const OlderInstance&) = delete;

    bool started() const { return started_; }
    DWORD pid() const { return info_.dwProcessId; }
    HANDLE handle() const { return info_.hProcess; }

private:
    bool started_ = false;
    PROCESS_INFORMATION info_{};
};

TEST(Win32OlderInstances, CloseOlderInstanceEndsASleeperAtTheRoamingPath) {
    platform::win32::Win32Paths paths;
    platform::win32::Win32Processes processes;
    const std::wstring older = platform::win32::widen(*legacy_install_exe_path(paths));
    // The sleeper program has to lie beside the test executable.
    const std::filesystem::path sleeper = paths.executable_path()->parent_path() / L"autostart_sleeper.exe";
    std::filesystem::create_directories(std::filesystem::path(older).parent_path());
    // FALSE lets the copy replace one left by an earlier run.
    ASSERT_TRUE(CopyFileW(sleeper.c_str(), older.c_str(), FALSE)) << GetLastError();

    OlderInstance instance(older);
    ASSERT_TRUE(instance.started()) << GetLastError();
    // Another program from elsewhere must survive.
    OlderInstance bystander(sleeper.wstring());
    ASSERT_TRUE(bystander.started());

    auto found = find_product_processes(processes, paths);
    ASSERT_TRUE(found) << found.error().message();
    // Both processes run the same program, so only the path tells them apart. Comparing the whole
    // list also shows that the bystander is not in it.
    EXPECT_EQ(*found, std::vector<std::uint32_t>{instance.pid()});

    auto closed = close_older_instance(processes, paths);
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_EQ(*closed, 1u);
    // A timeout of 0 only looks at the state: the process must already have ended when
    // close_older_instance returns. The exit code is meaningful only after that.
    ASSERT_EQ(WaitForSingleObject(instance.handle(), 0), WAIT_OBJECT_0);
    DWORD exit_code = 1234;
    ASSERT_TRUE(GetExitCodeProcess(instance.handle(), &exit_code));
    EXPECT_EQ(exit_code, 0u);
    // WAIT_TIMEOUT means that the bystander is still running.
    EXPECT_EQ(WaitForSingleObject(bystander.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // With no older instance left, both calls must succeed with an empty list and a count of 0
    // rather than report an error.
    found = find_product_processes(processes, paths);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
    closed = close_older_instance(processes, paths);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, 0u);
}

}  // namespace
}  // namespace ostrelle::autostart
