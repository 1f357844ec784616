// The setup tools as Windows programs under Wine: corvane's probe against a linked interface, the
// elevated work and the relaunch through "runas" with a stand-in driver manager (Wine cannot load
// the driver, and its driver installation never returns for a kernel service), and vantrel's
// refusals that stop before any device is made.
#include <windows.h>
#include <setupapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "setup_common/identity.h"
#include "setup_common/text16.h"

namespace {

std::wstring windows_path(const char* unix_path) {
    std::wstring path = L"Z:";
    for (const char* c = unix_path; *c != '\0'; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

struct Outcome {
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
};

// Runs a program to its end with standard output captured (standard error goes to the null device).
Outcome run(const std::wstring& program, const std::wstring& arguments) {
    Outcome result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return result;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = write_end;
    startup.hStdError = null_device;
    std::wstring line = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(write_end);
    CloseHandle(null_device);
    if (started) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) result.out.append(buffer, got);
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &result.exit_code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(read_end);
    return result;
}

const std::wstring kCorvane = windows_path(CORVANE_EXE);
const std::wstring kCorvaneWithHelper = windows_path(CORVANE_WITH_HELPER_EXE);
const std::wstring kHelper = windows_path(SETUP_HELPER_EXE);
const std::wstring kVantrel = windows_path(VANTREL_EXE);

// What is left of corvane's staging directories in ProgramData.
std::vector<std::wstring> staging_leftovers() {
    std::vector<std::wstring> found;
    PWSTR program_data = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &program_data))) return {L"<no ProgramData>"};
    const std::wstring pattern = std::wstring(program_data) + L"\\OstrelleCorvane-*";
    CoTaskMemFree(program_data);
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        found.emplace_back(entry.cFileName);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

// Whether any device of the machine carries the package's hardware id.
bool device_with_hardware_id() {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    const std::u16string wanted(ostrelle::setup::kHardwareIdW);
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t ids[1024] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(ids),
                                               sizeof ids - sizeof(wchar_t), nullptr)) {
            continue;
        }
        for (const wchar_t* id = ids; *id != L'\0'; id += wcslen(id) + 1) {
            if (_wcsicmp(id, reinterpret_cast<const wchar_t*>(wanted.c_str())) == 0) found = true;
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class CorvaneUnderWine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(run(kHelper, L"unlink").exit_code, 0u); }
    void TearDown() override { run(kHelper, L"unlink"); }
};

TEST_F(CorvaneUnderWine, StatusFollowsTheDriverInterface) {
    Outcome absent = run(kCorvane, L"status");
    EXPECT_EQ(absent.exit_code, 10u);
    EXPECT_EQ(absent.out,
              "{\"action\":\"status\",\"ok\":false,\"status\":\"not_installed\",\"alreadyInstalled\":false,"
              "\"driverInstalled\":false,\"exitCode\":10,\"rebootRequired\":false}\n");

    ASSERT_EQ(run(kHelper, L"link").exit_code, 0u);
    Outcome present = run(kCorvane, L"status");
    EXPECT_EQ(present.exit_code, 0u);
    EXPECT_EQ(present.out,
              "{\"action\":\"status\",\"ok\":true,\"status\":\"installed\",\"alreadyInstalled\":true,"
              "\"driverInstalled\":true,\"exitCode\":0,\"rebootRequired\":false}\n");
}

TEST_F(CorvaneUnderWine, HelpAndUsageErrorEndTheProcessWithTheirCodes) {
    Outcome help = run(kCorvane, L"-h");
    EXPECT_EQ(help.exit_code, 0u);
    EXPECT_EQ(help.out.rfind("corvane.exe status\n", 0), 0u);
    Outcome usage = run(kCorvane, L"install \"\"");
    EXPECT_EQ(usage.exit_code, 64u);
    EXPECT_TRUE(contains(usage.out, "\"message\":\"unsupported arguments: install \"")) << usage.out;
}

TEST_F(CorvaneUnderWine, QuietInstallAndUninstallRunTheStagedManager) {
    Outcome install = run(kCorvaneWithHelper, L"install --quiet");
    EXPECT_EQ(install.exit_code, 0u) << install.out;
    EXPECT_TRUE(contains(install.out, "\"status\":\"installed\"")) << install.out;
    EXPECT_TRUE(contains(install.out, "\"vantrelExitCode\":0")) << install.out;
    EXPECT_TRUE(contains(install.out, "\"stdout\":\"installed by the setup helper\"")) << install.out;
    // 8 MB of standard error came through the pipe while the manager ran, cut to 4,000 characters.
    EXPECT_TRUE(contains(install.out, "\"stderr\":\"" + std::string(4000, 'e') + "...\"")) << install.out.size();
    EXPECT_TRUE(staging_leftovers().empty());

    Outcome again = run(kCorvaneWithHelper, L"install --quiet");
    EXPECT_EQ(again.exit_code, 0u);
    EXPECT_TRUE(contains(again.out, "\"status\":\"already_installed\"")) << again.out;

    Outcome uninstall = run(kCorvaneWithHelper, L"uninstall --quiet");
    EXPECT_EQ(uninstall.exit_code, 0u) << uninstall.out;
    EXPECT_TRUE(contains(uninstall.out, "\"status\":\"uninstalled\"")) << uninstall.out;
    EXPECT_TRUE(staging_leftovers().empty());
    EXPECT_EQ(run(kCorvane, L"status").exit_code, 10u);
}

// Wine's "runas" starts the copy without a console of its own and with a standard output handle
// that is not valid in it, so the copy does the work but cannot print its report and ends with 2
// (on Windows it prints into its own hidden console). The relaunch and the work are what is checked.
TEST_F(CorvaneUnderWine, PlainInstallAndUninstallRelaunchThroughRunas) {
    Outcome install = run(kCorvaneWithHelper, L"install");
    EXPECT_TRUE(contains(install.out, "\"action\":\"install\"")) << install.out;
    EXPECT_TRUE(contains(install.out, "\"driverInstalled\":true")) << install.out;
    EXPECT_TRUE(contains(install.out, "\"childExitCode\":")) << install.out;
    EXPECT_EQ(run(kCorvane, L"status").exit_code, 0u);
    EXPECT_TRUE(staging_leftovers().empty());

    Outcome uninstall = run(kCorvaneWithHelper, L"uninstall");
    EXPECT_TRUE(contains(uninstall.out, "\"driverInstalled\":false")) << uninstall.out;
    EXPECT_TRUE(contains(uninstall.out, "\"childExitCode\":")) << uninstall.out;
    EXPECT_EQ(run(kCorvane, L"status").exit_code, 10u);
    EXPECT_TRUE(staging_leftovers().empty());
}

TEST(VantrelUnderWine, RefusalsEndWithFourAndMakeNoDevice) {
    const std::wstring hardware_id(reinterpret_cast<const wchar_t*>(ostrelle::setup::kHardwareIdW.data()),
                                   ostrelle::setup::kHardwareIdW.size());
    EXPECT_EQ(run(kVantrel, L"-q -e -r NoSuch").exit_code, 4u);
    EXPECT_EQ(run(kVantrel, L"-q -e -i " + hardware_id + L" Z:\\no\\such\\folder\\missing.inf").exit_code, 4u);
    EXPECT_FALSE(device_with_hardware_id());
}

}  // namespace
