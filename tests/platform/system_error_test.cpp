// A failed call's code and text read alike on both machines, and the system's text is the one the
// machine gives for the code.
#include "platform/system_error.h"

#include <gtest/gtest.h>

#include "platform/os.h"

namespace ostrelle::platform {
namespace {

TEST(SystemError, TextsAndHresults) {
    struct Case {
        SystemError error;
        const char* text;
        std::uint32_t hresult;
        const char* hresult_text;
    };
    const Case cases[] = {
        {{5, "Access is denied."}, "Access is denied. (os error 5)", 0x80070005u, "Access is denied. (0x80070005)"},
        {{1234, ""}, "Unknown error (os error 1234)", 0x800704D2u, "0x800704D2"},
        {{0x80004005u, ""}, "Unknown error (os error 2147500037)", 0x80004005u, "0x80004005"},  // already an HRESULT
        {{0, ""}, "Unknown error (os error 0)", 0u, "0x00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.hresult(), c.hresult);
        EXPECT_EQ(c.error.hresult_text(), c.hresult_text);
    }
}

TEST(SystemError, NotFoundIsFileOrPathNotFound) {
    const auto not_found = [](std::uint32_t code) { return SystemError{code, {}}.not_found(); };
    EXPECT_TRUE(not_found(win_error::file_not_found));
    EXPECT_TRUE(not_found(win_error::path_not_found));
    EXPECT_FALSE(not_found(win_error::access_denied));
    EXPECT_FALSE(not_found(win_error::no_more_files));
}

#if defined(_WIN32)
TEST(SystemError, DescribesCodesWithTheSystemsOwnText) {
    // The message is FormatMessageW's, the same text the rest of the program's errors carry.
    for (std::uint32_t code : {win_error::access_denied, win_error::file_not_found, 1234u}) {
        const SystemError error = describe_system_error(code);
        EXPECT_EQ(error.code, code);
        EXPECT_EQ(error, os::system_error(code)) << code;
    }
}
#else
TEST(SystemError, DescribesCodesWithTheSimulatedMachinesTexts) {
    EXPECT_EQ(describe_system_error(win_error::bad_file_type).text(),
              "The file type being saved or retrieved has been blocked. (os error 222)");
    EXPECT_EQ(describe_system_error(win_error::no_more_files).message, "There are no more files.");
    EXPECT_EQ(describe_system_error(1234).message, "");
}
#endif

}  // namespace
}  // namespace ostrelle::platform
