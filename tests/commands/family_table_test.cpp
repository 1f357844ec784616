/*
 * Checks the command families from further_command_families() against a hand-written map of names
 * and modes. The test first gathers the specs of the families into a second map and compares the
 * two as a whole, then looks up the expected names with find_command to see that the program's
 * table gives the same modes. A command added to, removed from or given another mode in these
 * families needs the same edit in the expected map.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "commands/dispatch.h"

namespace ostrelle::commands {
namespace {

// The modes of the driver, hotkey, window, widget, guide and update commands, as the pages rely on.
TEST(FamilyTable, EveryCommandIsListedOnceWithItsMode) {
    // The map sorts by name, so the order of these rows has no effect on the comparison. The mode
    // is part of the entry: changing a command from Sync to Async fails the test even though its
    // name stays.
    const std::map<std::string, Mode> expected = {
        {"install_driver", Mode::AsyncBlocking},
        {"continue_after_corvane", Mode::Sync},
        {"close_legacy_ostrelle_and_retry", Mode::AsyncBlocking},
        {"request_microphone_access", Mode::AsyncBlocking},
        {"get_microphone_access", Mode::Sync},
        {"open_microphone_privacy_settings", Mode::Sync},
        {"reopen_app", Mode::Sync},
        {"get_config", Mode::Sync},
        {"validate_hotkey_binding", Mode::Sync},
        {"check_hotkey_conflict", Mode::Async},
        {"begin_hotkey_capture", Mode::Async},
        {"cancel_hotkey_capture", Mode::Async},
        {"set_hotkey", Mode::Async},
        {"open_guide_window", Mode::Sync},
        {"open_driver_wizard_window", Mode::Sync},
        {"maybe_open_initial_setup", Mode::Sync},
        {"get_guide_presentation", Mode::Sync},
        {"get_onboarding_state", Mode::Sync},
        {"dismiss_onboarding", Mode::Sync},
        {"complete_onboarding", Mode::Sync},
        {"set_start_minimized", Mode::Sync},
        {"get_start_minimized", Mode::Sync},
        {"set_start_on_boot", Mode::Sync},
        {"get_start_on_boot", Mode::Sync},
        {"open_login_items_settings", Mode::Sync},
        {"set_theme_preference", Mode::Sync},
        {"get_theme_preference", Mode::Sync},
        {"log_frontend_log", Mode::Sync},
        {"log_frontend_warn", Mode::Sync},
        {"log_frontend_error", Mode::Sync},
        {"get_widget_config", Mode::Sync},
        {"set_widget_locked", Mode::Sync},
        {"get_widget_locked", Mode::Sync},
        {"set_widget_enabled", Mode::Sync},
        {"get_widget_enabled", Mode::Sync},
        {"show_widget_context_menu", Mode::Sync},
        {"save_widget_position", Mode::Sync},
        {"start_guide_recording", Mode::AsyncBlocking},
        {"stop_guide_recording", Mode::AsyncBlocking},
        {"record_guide_sample", Mode::AsyncBlocking},
        {"process_guide_recording", Mode::AsyncBlocking},
        {"run_guide_sample", Mode::AsyncBlocking},
        {"start_guide_input_monitor", Mode::Sync},
        {"stop_guide_input_monitor", Mode::Sync},
        {"get_update_state", Mode::Sync},
        {"check_for_updates", Mode::Async},
        {"download_update", Mode::Async},
        {"install_update", Mode::Sync},
        {"install_update_action", Mode::Async},
        {"get_update_offer", Mode::Async},
        {"skip_update_version", Mode::Sync},
    };
    std::map<std::string, Mode> listed;
    for (auto family : further_command_families()) {
        for (const CommandSpec& spec : family) {
            // emplace keeps the first entry and returns false in second when the name is already
            // there. Without this check a command listed twice with one mode would leave the map
            // equal to the expected one and go unnoticed.
            EXPECT_TRUE(listed.emplace(std::string(spec.name), spec.mode).second) << spec.name << " listed twice";
            EXPECT_NE(spec.adapter, nullptr) << spec.name;
        }
    }
    // Map equality works in both directions: a missing command, an extra one and a differing mode
    // all fail here.
    EXPECT_EQ(listed, expected);
    for (const auto& [name, mode] : expected) {
        const CommandSpec* found = find_command(name);
        // ASSERT rather than EXPECT, because the next line reads through the pointer.
        ASSERT_NE(found, nullptr) << name << " is not in the program's table";
        EXPECT_EQ(found->mode, mode) << name;
    }
}

}  // namespace
}  // namespace ostrelle::commands
