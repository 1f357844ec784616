/*
 * Pins down the shell's fixed configuration: what build_context declares, which window may call
 * which service, which addresses the opener accepts and where app data lives. The tests are mostly
 * tables of expected values checked row by row, so a deliberate change to the configuration needs
 * its row changed here as well. They share no state, and those that need a context build their
 * own.
 */
#include "platform/shell/context.h"

#include <gtest/gtest.h>

#include "platform/shell/bridge.h"
#include "platform/shell/host_shell.h"
#ifndef _WIN32
#include "base/clock.h"
#include "platform/sim/sim_machine.h"
#endif

namespace ostrelle::platform::shell {
namespace {

TEST(Context, IdentityAndDeclaredWindows) {
    auto context = build_context();
    EXPECT_EQ(context.identity.product_name, "Ostrelle");
    EXPECT_EQ(context.identity.version, "3.3.0");
    EXPECT_EQ(context.identity.identifier, "com.ostrelle.app");
    // Must hold before the loop below, which indexes the windows 0 to 2.
    ASSERT_EQ(context.windows.size(), 3u);
    struct Row {
        const char* label;
        const char* page;
        const char* title;
        double width, height;
        bool visible;
    };
    const Row rows[] = {{"main", "index.html", "Ostrelle", 400, 800, true},
                        {"guide", "guide.html", "Ostrelle Setup", 600, 720, false},
                        {"driver", "driver.html", "Ostrelle Driver Setup", 524, 650, false}};
    // Rows are matched by position, not looked up by label, so reordering the declared windows
    // fails this test too.
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& window = context.windows[i];
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(window.label, rows[i].label);
        EXPECT_EQ(window.page, rows[i].page);
        EXPECT_EQ(window.title, rows[i].title);
        EXPECT_EQ(window.inner_width, rows[i].width);
        EXPECT_EQ(window.inner_height, rows[i].height);
        EXPECT_EQ(window.visible, rows[i].visible);
        EXPECT_FALSE(window.resizable);
        EXPECT_FALSE(window.decorations);
    }
    // Stops the test here if the list is empty, since the next lines read its first element.
    ASSERT_EQ(context.updater.endpoints.size(), 1u);
    EXPECT_TRUE(context.updater.endpoints[0].starts_with("https://"));
    // The placeholders in double braces are expected literally: the context holds the address as a
    // template, with nothing filled in yet.
    EXPECT_TRUE(context.updater.endpoints[0].ends_with(
        "/v3/updates/{{target}}/{{arch}}/{{current_version}}"));
}

// Grants go by label and do not require a declared window: "widget" has grants of its own although
// the context declares just main, guide and driver.
TEST(Context, GrantsByWindow) {
    auto context = build_context();
    struct Row {
        std::string_view service;
        bool main, guide, driver, widget;
    };
    // The last two rows name services that none of the four windows may call. For example, the
    // widget may set its position but not its always-on-top state.
    const Row rows[] = {
        {service::kWindowHide, true, true, true, true},
        {service::kWindowStartDragging, true, true, true, true},
        {service::kAppVersion, true, true, true, true},
        {service::kWindowClose, true, false, false, false},
        {service::kWindowMinimize, true, false, false, false},
        {service::kWindowSetTitle, true, true, false, false},
        {service::kWindowSetFocus, true, true, true, false},
        {service::kWindowSetPosition, false, false, false, true},
        {service::kOpenerOpenUrl, true, false, false, false},
        {service::kDialogMessage, true, false, false, false},
        {service::kNotificationShow, true, false, false, false},
        {"shell:window.set_always_on_top", false, false, false, false},
        {"shell:updater.install", false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.service));
        EXPECT_EQ(context.allows(row.service, "main"), row.main);
        EXPECT_EQ(context.allows(row.service, "guide"), row.guide);
        EXPECT_EQ(context.allows(row.service, "driver"), row.driver);
        EXPECT_EQ(context.allows(row.service, "widget"), row.widget);
        // Labels are case-sensitive, so "Main" gets nothing, even for services granted to all four
        // windows.
        EXPECT_FALSE(context.allows(row.service, "Main"));
    }
}

TEST(Context, OpenerAddressRule) {
    struct Row {
        const char* url;
        bool allowed;
    };
    // Accepted and refused forms sit close together to mark the edges of the rule. The scheme must
    // be in lower case, a host needs two characters or more, a space or line break anywhere spoils
    // the address, and ms-settings is limited to certain pages: startupapps passes while network
    // does not.
    const Row rows[] = {
        {"https://example.com/help", true},
        {"http://example.com", true},
        {"mailto:support@example.com", true},
        {"tel:12345", true},
        {"ms-settings:privacy-microphone", true},
        {"ms-settings:startupapps", true},
        {"ms-settings:network", false},
        {"https://", false},
        {"https://a", false},  // a word character and at least one more
        {"https://-x", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"https://example.com/a b", false},
        {"https://example.com/\nfile:x", false},
        {"", false},
    };
    for (const auto& row : rows) EXPECT_EQ(opener_allows(row.url), row.allowed) << row.url;
}

#ifndef _WIN32
// Left out of the Windows build together with the simulated machine it runs on.
TEST(Context, AppDataDirectoryIsTheIdentifierUnderRoamingAppData) {
    base::ManualClock clock;
    auto machine = platform::sim::SimMachine::create(clock, {});
    ASSERT_TRUE(machine);
    // The expected path is built from the simulated machine's own folder, so the test depends on
    // no real user directory.
    auto roaming = (*machine)->paths().known_folder(KnownFolder::RoamingAppData);
    ASSERT_TRUE(roaming);
    auto dir = app_data_dir_for((*machine)->paths(), build_context().identity.identifier);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, *roaming / "com.ostrelle.app");
}
#endif

}  // namespace
}  // namespace ostrelle::platform::shell
