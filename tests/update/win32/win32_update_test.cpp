// The Windows updater's platform parts under Wine: WinHTTP refuses plain HTTP, reports a closed
// port as a failed connection and gets the time-outs; the launcher writes a program to a fresh
// folder, holds it unchanged and starts it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http.h"
#include "platform/win32/system_platform.h"
#include "platform/win32/win32_http_client.h"
#include "platform/win32/win32_installer.h"
#include "update/checker.h"
#include "update/offer.h"

namespace ostrelle::update {
namespace {

// The buffer starts as MAX_PATH zero characters; cutting it to the returned length keeps the spare
// zeros out of the path.
std::filesystem::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path();
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, which the callers' checks then report as a failure.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Both callbacks just return true and store nothing, so the tests see only the head or the error
// that the client returns.
tl::expected<platform::HttpHead, platform::HttpError> get(platform::HttpClient& client, const std::string& url) {
    return client.get(url, {}, [](const platform::HttpHead&) { return true; }, [](auto) { return true; });
}

TEST(Win32Http, RefusesPlainHttp) {
    auto client = platform::make_http_client();
    // The upper-case scheme shows that the check ignores case, and ftp that it covers more than
    // http. The address without a scheme below is a different failure, InvalidUrl.
    for (const char* url : {"http://127.0.0.1:9/package", "HTTP://127.0.0.1:9/", "ftp://127.0.0.1/x"}) {
        auto result = get(*client, url);
        ASSERT_FALSE(result) << url;
        EXPECT_EQ(result.error().kind, platform::HttpFailure::InsecureTransport) << url;
    }
    EXPECT_EQ(get(*client, "127.0.0.1/package").error().kind, platform::HttpFailure::InvalidUrl);
}

TEST(Win32Http, ClosedPortIsAFailedConnection) {
    auto client = platform::make_http_client(platform::HttpLimits{std::chrono::milliseconds(5000), 1024,
                                                                  std::chrono::seconds(5)});
    // Counts on nothing listening on port 1 of the loopback address; the five-second limits above
    // bound the wait.
    auto result = get(*client, "https://127.0.0.1:1/package");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::HttpFailure::Connect) << result.error().message;
}

// A failed query gives 0, which none of the expected times equals, so it shows up as a mismatch.
DWORD query_ms(HINTERNET handle, DWORD option) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (!WinHttpQueryOption(handle, option, &value, &size)) return 0;
    return value;
}

// WinHTTP's per-receive time-out restarts with each piece of the response head; the head as a whole
// must arrive within the low-speed time too. (WinHTTP under Wine applies that option per receive as
// well, so a server trickling the head cannot show the difference here: the settings are checked.)
TEST(Win32Http, TheWholeResponseHeadMustArriveWithinTheLowSpeedTime) {
    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(session, nullptr);
    // WinHttpConnect only records the server and port, and the requests below are never sent, so
    // no server is needed.
    HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", 1, 0);
    ASSERT_NE(connection, nullptr);
    struct Case {
        std::chrono::milliseconds connect;
        std::chrono::seconds low_speed;
    };
    // The two cases differ in both times, so a fixed value or two swapped ones would fail. In the
    // second, 5'000 ms goes to the connect option and 7 s, as 7000 ms, to both receive options.
    for (const Case& c : {Case{std::chrono::milliseconds(30'000), std::chrono::seconds(60)},
                          Case{std::chrono::milliseconds(5'000), std::chrono::seconds(7)}}) {
        HINTERNET request = WinHttpOpenRequest(connection, L"GET", L"/", nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        ASSERT_NE(request, nullptr);
        ASSERT_TRUE(platform::win32::set_time_outs(request, platform::HttpLimits{c.connect, 1024, c.low_speed}))
            << GetLastError();
        const auto low_speed_ms = static_cast<DWORD>(std::chrono::milliseconds(c.low_speed).count());
        EXPECT_EQ(query_ms(request, WINHTTP_OPTION_CONNECT_TIMEOUT), static_cast<DWORD>(c.connect.count()));
        EXPECT_EQ(query_ms(request, WINHTTP_OPTION_RECEIVE_TIMEOUT), low_speed_ms);
        EXPECT_EQ(query_ms(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT), low_speed_ms);
        WinHttpCloseHandle(request);
    }
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
}

// An updater host that ignores what it is asked to do and has an empty data directory. The offers
// computed with it end in a transport failure, so the test needs nothing back from it.
class NoHost final : public UpdateHost {
public:
    void emit_to_all(std::string_view, const base::Json&) override {}
    void restart() override {}
    void exit(int) override {}
    std::filesystem::path app_data_dir() const override { return {}; }
};

// Takes the two transport failures from the tests above through the updater itself: refused plain
// HTTP must surface as UpdatesUnavailable, a closed port as ConnectionFailed.
TEST(Win32Http, UpdaterRefusesAPlainHttpEndpointAndReachesNoClosedPort) {
    auto client = platform::make_http_client(platform::HttpLimits{std::chrono::milliseconds(5000), 1024,
                                                                  std::chrono::seconds(5)});
    NoHost host;
    UpdaterConfig config = default_updater_config();
    config.endpoints = {"http://127.0.0.1:9/v3/updates/{{target}}/{{arch}}/{{current_version}}"};
    HttpUpdaterPlugin plain(config, *client, platform::win32::system_platform().installer, host);
    EXPECT_EQ(compute_update_offer(plain).issue->code, UpdateIssueCode::UpdatesUnavailable);

    config.endpoints = {"https://127.0.0.1:1/v3/updates/{{target}}/{{arch}}/{{current_version}}"};
    HttpUpdaterPlugin closed(config, *client, platform::win32::system_platform().installer, host);
    EXPECT_EQ(compute_update_offer(closed).issue->code, UpdateIssueCode::ConnectionFailed);
}

TEST(Win32Installer, StartsTheWrittenProgramFromAFreshFolder) {
    // The launcher needs a program that really runs, so the probe is read from the test's own
    // folder and passed on as bytes.
    const std::string probe = file_bytes(own_folder() / OSTRELLE_LAUNCH_PROBE);
    ASSERT_FALSE(probe.empty());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    auto& installer = platform::win32::system_platform().installer;

    std::vector<std::filesystem::path> launched;
    // Launching twice under one name shows that each launch gets its own folder; the probe also
    // refuses to write its mark where one exists.
    for (int i = 0; i < 2; ++i) {
        auto path = installer.launch(bytes, "ostrelle-setup.exe");
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(file_bytes(*path), probe);
        launched.push_back(*path);
    }
    EXPECT_NE(launched[0].parent_path(), launched[1].parent_path());
    for (const auto& path : launched) {
        const auto mark = path.parent_path() / "launched.txt";
        // The probe runs as a process of its own, so the test polls every 50 ms for its mark.
        // After 60 s it gives up, and the comparison with "ran" fails on the empty string.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(file_bytes(mark), "ran") << path;
    }
    // The mark appears before the probe has ended, and Windows won't delete the file of a running
    // program; the pause gives it time to end before the folders are removed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& path : launched) {
        std::error_code ignored;
        std::filesystem::remove_all(path.parent_path(), ignored);
    }
    // A name with a path in it would put the file outside the fresh folder, so it must be refused.
    EXPECT_FALSE(installer.launch(bytes, "..\\escape.exe"));
}

// Between the check of the written bytes and the installer's start nobody may change, replace or
// delete the file: the launcher holds it with read sharing only, which still lets the start read it.
TEST(Win32Installer, TheFileCannotBeChangedUntilTheInstallerHasStarted) {
    const std::string content = "an installer";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    DWORD write_error = 0;
    DWORD delete_error = 0;
    std::string read_back;
    // This function takes the place of the real start and runs while the launcher still holds the
    // file, so the hold can be tested from inside it. It only records results; they are checked
    // after the launch.
    platform::win32::Win32Installer installer([&](const std::wstring& path, const std::wstring&) {
        // The writer shares everything itself, so a sharing violation has to come from the share
        // mode of the launcher's handle.
        HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        write_error = writer == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        delete_error = DeleteFileW(path.c_str()) ? 0 : GetLastError();
        read_back = file_bytes(std::filesystem::path(path));
        return true;
    });
    auto path = installer.launch(bytes, "ostrelle-setup.exe");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(write_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(delete_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(read_back, content);
    // The hold ends with the launch.
    EXPECT_TRUE(DeleteFileW(path->wstring().c_str())) << GetLastError();
    std::error_code ignored;
    std::filesystem::remove_all(path->parent_path(), ignored);

    // A start function that returns false must make the launch as a whole fail.
    platform::win32::Win32Installer refused([](const std::wstring&, const std::wstring&) {
        SetLastError(ERROR_CANCELLED);
        return false;
    });
    EXPECT_FALSE(refused.launch(bytes, "ostrelle-setup.exe"));
}

}  // namespace
}  // namespace ostrelle::update
