// The Windows platform's MMCSS, libraries, environment, folders, threads and thread names, on the
// real system (under Wine in CI).
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/native_platform.h"
#include "platform/os.h"
#include "platform/win32/system_platform.h"

namespace ostrelle::platform {
namespace {

// Checks the Windows platform's services through the single Platform that win32::system_platform()
// returns, reaching each service through system(). Where it can, a test sets the state or checks
// the answer with a direct Win32 call, so the wrapper is measured against the system and not
// against itself. A result is asserted before it is dereferenced, so a refusal ends the test with
// the system's text. Threads write into a local captured by reference, which is read only after
// the join.
Platform& system() {
    return win32::system_platform();
}

// ERROR_INVALID_TASK_NAME, which the toolchain's headers lack.
constexpr std::uint32_t kErrorInvalidTaskName = 1550;

// "Pro Audio" is a task of every desktop Windows, and Wine's MMCSS registers any named task.
TEST(Win32Mmcss, ProAudioRegistersAndRevertsOnItsThread) {
    Mmcss& mmcss = system().mmcss;
    std::uint32_t index = 0;
    const auto handle = mmcss.set_thread_characteristics(u"Pro Audio", index);
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_NE(*handle, kNullMmcssHandle);
    EXPECT_NE(*handle, kInvalidMmcssHandle);
    // MMCSS registration belongs to the calling thread, so the revert has to run on the thread
    // that registered. It also keeps the test runner's thread from staying in the task for later
    // tests.
    const auto reverted = mmcss.revert_thread_characteristics(*handle);
    EXPECT_TRUE(reverted) << reverted.error().text();
    EXPECT_EQ(mmcss.current_thread_id(), GetCurrentThreadId());
}

// A refusal carries the error of the call itself. Both systems refuse a registration without a
// task name; only Windows refuses an unknown task or a revert of a handle it never gave.
TEST(Win32Mmcss, ARefusalIsTheErrorOfTheCallItself) {
    Mmcss& mmcss = system().mmcss;
    // A start value other than 0 shows whether a refused call touches the index: it must still be
    // 7 afterwards.
    std::uint32_t index = 7;
    // Clears the thread's last error, so a non-zero code in the refusal cannot be a leftover from
    // an earlier call.
    SetLastError(ERROR_SUCCESS);
    const auto unnamed = mmcss.set_thread_characteristics(u"", index);
    ASSERT_FALSE(unnamed);
    EXPECT_NE(unnamed.error().code, 0u) << "a refusal must carry the system's error";
    // Describing the bare code again must give an equal error, so text and code belong together.
    EXPECT_EQ(unnamed.error(), describe_system_error(unnamed.error().code));
    EXPECT_EQ(index, 7u);
    if (testing::running_under_wine()) {
        EXPECT_EQ(unnamed.error().code, kErrorInvalidTaskName);
        return;
    }
    const auto unknown = mmcss.set_thread_characteristics(u"Ostrelle No Such Task", index);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, kErrorInvalidTaskName);
    const auto foreign = mmcss.revert_thread_characteristics(0x12345678);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().code, 0u);
}

TEST(Win32Mmcss, ThreadIdsDifferBetweenThreads) {
    Mmcss& mmcss = system().mmcss;
    std::uint32_t other = 0;
    std::thread t([&] { other = mmcss.current_thread_id(); });
    // The join orders the thread's write before the reads below. No thread has the id 0, so a
    // value never stored is caught too.
    t.join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mmcss.current_thread_id());
}

TEST(Win32Libraries, LoadsSystemLibrariesAndReportsMissingOnes) {
    auto kernel32 = system().libraries.open("kernel32.dll");
    ASSERT_TRUE(kernel32) << kernel32.error().text();
    // The pointer type must repeat the export's signature and WINAPI convention exactly, as
    // nothing checks it at the call. The library object stays in scope while the pointer is used.
    auto* tick = reinterpret_cast<ULONGLONG(WINAPI*)()>((*kernel32)->symbol("GetTickCount64"));
    ASSERT_NE(tick, nullptr);
    EXPECT_GT(tick(), 0u);
    EXPECT_EQ((*kernel32)->symbol("NoSuchExportInKernel32"), nullptr);

    auto missing = system().libraries.open("ostrelle-no-such-library.dll");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND)) << missing.error().text();
}

TEST(Win32Environment, ReadsUtf8AndTellsEmptyFromUnset) {
    Environment& env = system().environment;
    // Set as UTF-16 and read as UTF-8: U+00E9 becomes C3 A9 and U+97F3 becomes E9 9F B3. The
    // second read uses lower case, as Windows ignores case in variable names.
    ASSERT_TRUE(SetEnvironmentVariableW(L"OSTRELLE_TEST_VALUE", L"caf\u00e9 \u97f3"));
    EXPECT_EQ(env.get("OSTRELLE_TEST_VALUE"), "caf\xc3\xa9 \xe9\x9f\xb3");
    EXPECT_EQ(env.get("ostrelle_test_value"), "caf\xc3\xa9 \xe9\x9f\xb3");

    // Long enough that a small fixed buffer would cut it; all 5,000 characters must come back.
    const std::wstring long_value(5000, L'x');
    ASSERT_TRUE(SetEnvironmentVariableW(L"OSTRELLE_TEST_VALUE", long_value.c_str()));
    EXPECT_EQ(env.get("OSTRELLE_TEST_VALUE"), std::string(5000, 'x'));

    // The Win32 read returns length 0 both for an empty and for an unset variable, so the two must
    // be told apart by other means. Passing nullptr deletes the variable, which also cleans up.
    ASSERT_TRUE(SetEnvironmentVariableW(L"OSTRELLE_TEST_VALUE", L""));
    EXPECT_EQ(env.get("OSTRELLE_TEST_VALUE"), "");
    ASSERT_TRUE(SetEnvironmentVariableW(L"OSTRELLE_TEST_VALUE", nullptr));
    EXPECT_EQ(env.get("OSTRELLE_TEST_VALUE"), std::nullopt);
}

TEST(Win32Paths, ExecutableAndKnownFoldersExist) {
    auto exe = system().paths.executable_path();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_EQ(exe->filename(), "platform_tests.exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(*exe));

    for (KnownFolder folder : {KnownFolder::RoamingAppData, KnownFolder::LocalAppData, KnownFolder::ProgramData,
                               KnownFolder::ProgramFiles, KnownFolder::Windows}) {
        SCOPED_TRACE(static_cast<int>(folder));
        auto path = system().paths.known_folder(folder);
        ASSERT_TRUE(path) << path.error().text();
        EXPECT_TRUE(path->is_absolute());
        EXPECT_TRUE(std::filesystem::is_directory(*path)) << path->string();
    }
    // The loop would pass with these two folders swapped, since both exist; at least they must not
    // be the same one.
    EXPECT_NE(*system().paths.known_folder(KnownFolder::RoamingAppData),
              *system().paths.known_folder(KnownFolder::LocalAppData));
}

TEST(Win32Threads, StartsNamedThreadsThatJoin) {
    std::string seen;
    auto handle = system().threads.spawn("audio-engine", [&] { seen = std::string(platform::current_thread_name()); });
    ASSERT_TRUE(handle) << handle.error().text();
    EXPECT_TRUE(handle->join());
    EXPECT_EQ(seen, "audio-engine");
}

TEST(Win32Os, ThreadNameIsTheSystemsThreadDescription) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time, so the test program still starts on a system without this export and
    // the test can skip.
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "GetThreadDescription")));
    if (get == nullptr) GTEST_SKIP() << "this system has no thread descriptions";
    std::wstring seen;
    std::thread t([&] {
        os::set_current_thread_name("audio-engine");
        PWSTR description = nullptr;
        if (SUCCEEDED(get(GetCurrentThread(), &description)) && description != nullptr) seen = description;
        // The system allocates the description and the caller frees it, after the copy into seen.
        // LocalFree accepts null, so the failure path needs no branch.
        LocalFree(description);
    });
    t.join();
    EXPECT_EQ(seen, L"audio-engine");
}

}  // namespace
}  // namespace ostrelle::platform
