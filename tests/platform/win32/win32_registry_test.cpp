// The registry interface over the real registry (under Wine in CI): values written with the
// system's own calls read back as they were stored, and the reverse.
#include "platform/win32/win32_registry.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace ostrelle::platform {
namespace {

// Compares the registry interface with the raw Win32 calls in both directions, on one scratch key
// under the current user. The test holds that key open twice, once raw and once through the
// interface, so what one side writes the other reads at once. The wide and narrow constants must
// name the same path: the fixture deletes by the first, the interface opens by the second.
constexpr const wchar_t* test_key_w = L"Software\\Drennick\\OstrelleRegistryTest";
constexpr const char* test_key = "Software\\Drennick\\OstrelleRegistryTest";

class Win32RegistryTest : public ::testing::Test {
protected:
    win32::Win32Registry registry;

    // The result is ignored because the key is normally absent here. Leftovers of an aborted run
    // would upset the count of values below.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, test_key_w); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, test_key_w); }
};

TEST_F(Win32RegistryTest, ReadsWhatTheSystemStoredAndStoresWhatTheSystemReads) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, test_key_w, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"Gr\u00FC\u00DFe";
    // The size is in bytes and includes the terminating null: 6 wide characters, 12 bytes. The
    // text read back must not contain that null.
    ASSERT_EQ(RegSetValueExW(raw, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
              ERROR_SUCCESS);
    const DWORD number = 0x01020304;
    ASSERT_EQ(RegSetValueExW(raw, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)),
              ERROR_SUCCESS);
    // Larger than a first guess of any buffer, so the read has to ask for the size.
    std::wstring big(40000, L'x');
    ASSERT_EQ(RegSetValueExW(raw, L"Big", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(big.c_str()),
                             static_cast<DWORD>((big.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    auto key = registry.open_key(RegistryRoot::CurrentUser, test_key, RegistryRead | RegistryWrite | Registry64View);
    ASSERT_TRUE(key) << key.error().text();
    // Asked for in lower case although stored as "Text", since the registry ignores case in value
    // names.
    EXPECT_EQ(registry_text(*(*key)->query_value("text")), "Grüße");
    // Four different bytes, so a swapped byte order would show.
    EXPECT_EQ((*key)->query_value("Number")->data, RegistryValue::dword(0x01020304).data);
    auto big_value = (*key)->query_value("Big");
    ASSERT_TRUE(big_value);
    EXPECT_EQ(big_value->type, RegistryType::ExpandString);
    EXPECT_EQ(registry_text(*big_value)->size(), big.size());
    auto all = (*key)->values();
    ASSERT_TRUE(all) << all.error().text();
    // Text, Number and Big; Multi is written only after this.
    EXPECT_EQ(all->size(), 3u);

    ASSERT_TRUE((*key)->set_value("Multi", RegistryValue::multi_string({"one", "two"})));
    wchar_t buffer[32] = {};
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(raw, L"Multi", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // The size comes back in bytes, 18 here, hence the division. The 9 characters are 3 + 1 + 3 +
    // 1 and the null that ends the list; both strings need an explicit length, or they would stop
    // at the first null.
    EXPECT_EQ(std::wstring(buffer, size / sizeof(wchar_t)), std::wstring(L"one\0two\0\0", 9));

    ASSERT_TRUE((*key)->delete_value("Multi"));
    auto gone = (*key)->query_value("Multi");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().not_found());
    EXPECT_FALSE(gone.error().message.empty());
    // Deleting an absent value is reported as not found and not as success.
    EXPECT_TRUE((*key)->delete_value("Multi").error().not_found());
    RegCloseKey(raw);

    auto missing =
        registry.open_key(RegistryRoot::CurrentUser, "Software\\Drennick\\OstrelleRegistryTest\\None", RegistryRead);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
}  // namespace ostrelle::platform
