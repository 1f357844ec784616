// The Windows updater's platform parts under Wine: WinHTTP refuses plain HTTP and reports a closed
// port as a failed connection; the launcher writes a program to a fresh folder and starts it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/http.h"
#include "platform/win32/system_platform.h"
#include "update/checker.h"
#include "update/offer.h"

namespace ostrelle::update {
namespace {

std::filesystem::path own_folder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path();
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

tl::expected<platform::HttpHead, platform::HttpError> get(platform::HttpClient& client, const std::string& url) {
    return client.get(url, {}, [](const platform::HttpHead&) { return true; }, [](auto) { return true; });
}

TEST(Win32Http, RefusesPlainHttp) {
    auto client = platform::make_http_client();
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
    auto result = get(*client, "https://127.0.0.1:1/package");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, platform::HttpFailure::Connect) << result.error().message;
}

class NoHost final : public UpdateHost {
public:
    void emit_to_all(std::string_view, const base::Json&) override {}
    void restart() override {}
    void exit(int) override {}
    std::filesystem::path app_data_dir() const override { return {}; }
};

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
    const std::string probe = file_bytes(own_folder() / OSTRELLE_LAUNCH_PROBE);
    ASSERT_FALSE(probe.empty());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
    auto& installer = platform::win32::system_platform().installer;

    std::vector<std::filesystem::path> launched;
    for (int i = 0; i < 2; ++i) {
        auto path = installer.launch(bytes, "ostrelle-setup.exe");
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_EQ(file_bytes(*path), probe);
        launched.push_back(*path);
    }
    EXPECT_NE(launched[0].parent_path(), launched[1].parent_path());
    for (const auto& path : launched) {
        const auto mark = path.parent_path() / "launched.txt";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(mark) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(file_bytes(mark), "ran") << path;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& path : launched) {
        std::error_code ignored;
        std::filesystem::remove_all(path.parent_path(), ignored);
    }
    EXPECT_FALSE(installer.launch(bytes, "..\\escape.exe"));
}

}  // namespace
}  // namespace ostrelle::update
