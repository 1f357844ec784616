// The Windows files on the real system (under Wine in CI): what the shared behaviour tests cannot
// see from outside.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/win32/win32_files.h"

namespace ostrelle::platform {
namespace {

namespace fs = std::filesystem;

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Replacing goes through ReplaceFileW when the file exists, so the file keeps what Windows keeps
// with it (attributes here; security and streams alike), and through a rename when it does not.
TEST(Win32Files, ReplacingKeepsTheAttributesOfAnExistingFile) {
    // Wine's ReplaceFileW replaces the content but drops the attributes.
    if (under_wine()) GTEST_SKIP() << "Wine's ReplaceFileW does not keep attributes";
    std::random_device seed;
    const fs::path dir = fs::temp_directory_path() / ("ostrelle-win32-files-" + std::to_string(seed()));
    fs::create_directories(dir);
    const fs::path path = dir / "config.toml";
    win32::Win32Files files;

    ASSERT_TRUE(files.replace_file(path, "first"));
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
    const auto replaced = files.replace_file(path, "second");
    ASSERT_TRUE(replaced) << replaced.error().text();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
    in.close();

    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace ostrelle::platform
