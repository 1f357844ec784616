/*
 * Checks how start at log-in is switched on and off, read back, and brought into line with the
 * stored preference when the program starts. Two registry values carry the state: the Run value
 * says whether the program is registered, and the approval record says whether that registration
 * has been switched off. Together they give Enabled, Blocked or NotRegistered. Reconciliation
 * first deals with an older installation's entry, then reads this status, saves the version marker
 * and finally restores the registration or adopts the registry's state. The fixtures share one
 * simulated registry, and faults armed on single operations show at which of these steps an error
 * ends the work.
 */
#include "autostart/start_at_login.h"

#include <gtest/gtest.h>

#include "autostart/fake_paths.h"
#include "autostart/older_installation.h"
#include "logging/log.h"
#include "platform/sim/sim_registry.h"

namespace ostrelle::autostart {
namespace {

using logging::Level;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::sim::Faults;
using platform::sim::SimRegistry;

constexpr const char* this_exe = "C:\\Program Files\\Ostrelle\\ostrelle.exe";
// Has to match this_exe in quotes followed by the launch argument given to the platform object in
// the fixture below.
constexpr const char* this_run_value = "\"C:\\Program Files\\Ostrelle\\ostrelle.exe\" --minimized";
constexpr const char* older_exe = "C:\\Users\\alice\\AppData\\Roaming\\Ostrelle\\Ostrelle.exe";

// Enabling has to write exactly these bytes; the first test compares the whole record.
const std::vector<std::uint8_t> switched_on{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<std::uint8_t> switched_off{3, 0, 0, 0, 0x10, 0x2F, 0x6B, 0x3E, 0x8C, 0x5A, 0xDA, 0x01};

// The members are public because the lambdas in the case tables reach them through a Reconcile
// reference, which protected access would not allow.
class StartAtLogin : public ::testing::Test {
public:
    Faults faults;
    SimRegistry registry{faults};
    testing::FakePaths paths;
    // Order of declaration matters here: the facility is built from the registry and paths above
    // it, and the app from that facility.
    RegistryAutostartFacility facility{registry, paths, "Ostrelle"};
    AutostartApp app{"Ostrelle", registry, facility};
    WindowsAutostartPlatform platform{registry, paths, {"--minimized"}};

    // Writes straight to the stored value, without the code under test, so a test can begin from
    // an entry that enabling would not produce.
    void put_run(const std::string& command) {
        registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::string(command));
    }
    void put_approval(std::vector<std::uint8_t> record) {
        registry.put(RegistryRoot::CurrentUser, startup_approved_key_path, "Ostrelle",
                     RegistryValue::binary(std::move(record)));
    }
    // An absent value gives nullopt, which lets a test tell a removed entry from one with other
    // text.
    std::optional<std::string> run_text() const {
        auto v = registry.get(RegistryRoot::CurrentUser, run_key_path, "Ostrelle");
        if (!v) return std::nullopt;
        return platform::registry_text(*v);
    }
    std::optional<RegistryValue> approval() const {
        return registry.get(RegistryRoot::CurrentUser, startup_approved_key_path, "Ostrelle");
    }
    // On an error the expectation is recorded as failed and NotRegistered is returned, so the test
    // goes on without reading a value that is not there.
    StartOnBootStatus status() {
        auto s = autostart_is_enabled(app);
        EXPECT_TRUE(s) << s.error().message();
        return s.value_or(StartOnBootStatus::NotRegistered);
    }
};

TEST_F(StartAtLogin, EnablingWritesAQuotedCommandLineAndTheSwitchedOnRecord) {
    ASSERT_TRUE(set_autostart_enabled(app, platform, true));
    EXPECT_EQ(run_text(), this_run_value);
    EXPECT_EQ(registry.get(RegistryRoot::CurrentUser, run_key_path, "Ostrelle")->type, platform::RegistryType::String);
    EXPECT_EQ(approval(), RegistryValue::binary(switched_on));
    EXPECT_EQ(status(), StartOnBootStatus::Enabled);

    // A path with spaces stays one program: the matcher for Run entries reads it back whole.
    EXPECT_TRUE(run_entry_targets_path(*run_text(), this_exe));
    // Without the quotes the line would begin with C:\Program and a blank, which the matcher
    // accepts as a program path followed by arguments.
    EXPECT_FALSE(run_entry_targets_path(*run_text(), "C:\\Program"));
}

// The status does not compare the command with this executable: an entry for another path, once
// switched off, still reads as Blocked. Enabling rewrites both the command and the record, since
// the new command alone would stay blocked.
TEST_F(StartAtLogin, EnablingReplacesAnEntrySwitchedOffByTheUser) {
    put_run("C:\\Old\\ostrelle.exe");
    put_approval(switched_off);
    EXPECT_EQ(status(), StartOnBootStatus::Blocked);
    ASSERT_TRUE(set_autostart_enabled(app, platform, true));
    EXPECT_EQ(run_text(), this_run_value);
    EXPECT_EQ(status(), StartOnBootStatus::Enabled);
}

TEST_F(StartAtLogin, OnlyTheLastEightBytesOfTheApprovalRecordSwitchItOff) {
    struct Case {
        std::optional<std::vector<std::uint8_t>> record;
        StartOnBootStatus status;
    };
    // A non-zero byte among the last eight blocks the entry, whatever the first byte is: 3
    // followed by zeros is enabled, and the same record ending in 1 is blocked. Exactly eight
    // bytes are enough, as the row ending in 9 shows. Seven bytes are too few and count as enabled
    // although none is zero, as do an empty record and a missing one.
    const Case cases[] = {
        {std::nullopt, StartOnBootStatus::Enabled},
        {switched_on, StartOnBootStatus::Enabled},
        {switched_off, StartOnBootStatus::Blocked},
        {std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, StartOnBootStatus::Enabled},
        {std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, StartOnBootStatus::Blocked},
        {std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 9}, StartOnBootStatus::Blocked},
        {std::vector<std::uint8_t>{3, 1, 1, 1, 1, 1, 1}, StartOnBootStatus::Enabled},
        {std::vector<std::uint8_t>{}, StartOnBootStatus::Enabled},
    };
    put_run(this_run_value);
    for (const Case& c : cases) {
        if (c.record) {
            put_approval(*c.record);
        } else {
            // The key does not exist yet in the first round, so it is added before opening. The
            // delete result is dropped because there may be no value to remove.
            registry.add_key(RegistryRoot::CurrentUser, startup_approved_key_path);
            auto key = registry.open_key(RegistryRoot::CurrentUser, startup_approved_key_path,
                                         platform::RegistryRead | platform::RegistryWrite);
            ASSERT_TRUE(key);
            (void)(*key)->delete_value("Ostrelle");
        }
        EXPECT_EQ(status(), c.status) << (c.record ? c.record->size() : 0);
    }
}

// The approval record alone registers nothing. Its presence does not matter until a Run value of
// the right name exists.
TEST_F(StartAtLogin, WithoutARunValueTheStatusIsNotRegistered) {
    put_approval(switched_on);
    EXPECT_EQ(status(), StartOnBootStatus::NotRegistered);
    // Now the Run key exists and even holds the right command, but under another name, so the
    // status must not change.
    registry.put(RegistryRoot::CurrentUser, run_key_path, "Other", RegistryValue::string(this_run_value));
    EXPECT_EQ(status(), StartOnBootStatus::NotRegistered);
    EXPECT_EQ(start_on_boot_status_text(StartOnBootStatus::Enabled), "enabled");
    EXPECT_EQ(start_on_boot_status_text(StartOnBootStatus::Blocked), "blocked");
    EXPECT_EQ(start_on_boot_status_text(StartOnBootStatus::NotRegistered), "not_registered");
}

TEST_F(StartAtLogin, StatusErrors) {
    struct Case {
        const char* name;
        std::function<void(SimRegistry&, Faults&)> setup;
        const char* error;
    };
    // The first two rows fail while looking for the Run value and report the bare Windows number.
    // The third gets past that check and fails in the facility, which adds its own text and the
    // system's message.
    const Case cases[] = {
        {"Run value of another type",
         [](SimRegistry& r, Faults&) {
             r.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::dword(1));
         },
         "Failed to inspect autostart registration: Windows error 1630"},
        {"Run key unreadable",
         [](SimRegistry& r, Faults& f) {
             r.add_key(RegistryRoot::CurrentUser, run_key_path);
             // Limiting the fault to this key and adding the key first make it a refused open, not
             // a missing key, which would read as NotRegistered.
             f.fail_always(SimRegistry::kOpenKey.on(run_key_path), 5);
         },
         "Failed to inspect autostart registration: Windows error 5"},
        {"approval record unreadable",
         [](SimRegistry& r, Faults& f) {
             r.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::string(this_run_value));
             // The record has to exist for the query to matter: a missing record counts as enabled
             // and is no error.
             r.put(RegistryRoot::CurrentUser, startup_approved_key_path, "Ostrelle", RegistryValue::binary({}));
             f.fail_always(SimRegistry::kQueryValue.on(startup_approved_key_path), 5);
         },
         "Failed to read autostart state: could not read the startup approval record: Access is denied. (os error 5)"},
    };
    for (const Case& c : cases) {
        Faults case_faults;
        SimRegistry r{case_faults};
        RegistryAutostartFacility f{r, paths, "Ostrelle"};
        c.setup(r, case_faults);
        // The row's own registry and facility are used, so neither faults nor values carry over
        // from one case to the next.
        auto s = autostart_is_enabled(AutostartApp{"Ostrelle", r, f});
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error().message(), c.error) << c.name;
    }
}

TEST_F(StartAtLogin, DisablingRemovesTheRegistrationAndCountsNothingToRemoveAsDone) {
    ASSERT_TRUE(set_autostart_enabled(app, platform, true));
    ASSERT_TRUE(set_autostart_enabled(app, platform, false));
    EXPECT_EQ(run_text(), std::nullopt);
    // The approval record goes along with the Run value, so a later registration does not inherit
    // an old decision.
    EXPECT_EQ(approval(), std::nullopt);
    EXPECT_EQ(status(), StartOnBootStatus::NotRegistered);

    // The facility reports an error when there is nothing to remove; the registration is gone all
    // the same, so the request succeeds.
    EXPECT_FALSE(facility.disable());
    EXPECT_TRUE(set_autostart_enabled(app, platform, false));
}

// A failed disable is followed by a check of the Run value, and what counts is whether that value
// is still there, not which call failed.
TEST_F(StartAtLogin, AFailedDisableStandsWhileTheRunValueRemains) {
    put_run(this_run_value);
    faults.fail_always(SimRegistry::kDeleteValue, 5);
    auto result = set_autostart_enabled(app, platform, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to disable autostart: could not remove the Run value: Access is denied. (os error 5)");

    // When the check itself cannot read the Run key, its error replaces the disable error.
    faults.fail_always(SimRegistry::kOpenKey.on(run_key_path), 5);
    result = set_autostart_enabled(app, platform, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to inspect autostart registration: Windows error 5");

    // A failure after the Run value is gone counts as done.
    faults.clear_all();
    put_approval(switched_on);
    // The Run value is deleted before the approval record. With the fault on the second key alone
    // the facility fails half way, yet the program no longer starts at log-in.
    faults.fail_always(SimRegistry::kDeleteValue.on(startup_approved_key_path), 5);
    EXPECT_TRUE(set_autostart_enabled(app, platform, false));
    EXPECT_EQ(run_text(), std::nullopt);
}

TEST_F(StartAtLogin, AFailedEnableIsReported) {
    // The fault covers writes to the Run key, the value without which there is no registration.
    faults.fail_always(SimRegistry::kSetValue.on(run_key_path), 5);
    auto result = set_autostart_enabled(app, platform, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to enable autostart: could not write the Run value: Access is denied. (os error 5)");
}

// The argument is compared as a whole and with its case, at any position in the list.
TEST(AutostartPlatformObject, LaunchedMinimizedOnlyWithTheExactArgument) {
    Faults faults;
    SimRegistry registry{faults};
    testing::FakePaths paths;
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, false},
        {{"--minimized"}, true},
        {{"--other", "--minimized"}, true},
        {{"--Minimized"}, false},
        {{"--minimized=1"}, false},
        {{"-minimized"}, false},
    };
    for (const auto& [args, minimized] : cases) {
        WindowsAutostartPlatform platform{registry, paths, args};
        EXPECT_EQ(platform.launched_minimized(), minimized) << ::testing::PrintToString(args);
        EXPECT_EQ(platform.startup_settings_uri(), "ms-settings:startupapps");
    }
}

TEST_F(StartAtLogin, StatusForThePagesFallsBackToTheStoredPreference) {
    int loads = 0;
    bool stored = true;
    // Counts its calls and returns the current value of stored, so the test can change the
    // preference without building a new callback.
    const LoadStartOnBoot load = [&]() -> base::Result<bool> {
        ++loads;
        return stored;
    };

    put_run(this_run_value);
    put_approval(switched_off);
    auto s = read_start_on_boot_status(app, platform, load);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, StartOnBootStatus::Blocked);
    // The preference was loaded although the registry gave a usable answer; Blocked still wins
    // over the stored true.
    EXPECT_EQ(loads, 1);

    // A value that is not text makes the registry status fail, and from here on the stored
    // preference decides.
    registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::dword(0));
    for (bool preference : {true, false}) {
        stored = preference;
        logging::LogCapture capture;
        s = read_start_on_boot_status(app, platform, load);
        ASSERT_TRUE(s);
        // The fallback has two outcomes: true maps to Enabled and false to NotRegistered. Blocked
        // cannot come from it, as the preference does not record that state.
        EXPECT_EQ(*s, preference ? StartOnBootStatus::Enabled : StartOnBootStatus::NotRegistered);
        const auto records = capture.records();
        // Exactly one warning per call, carrying both the registry error and the value used in its
        // place, so the log explains a status that may differ from the real registration.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, Level::Warn);
        EXPECT_EQ(records[0].target, log_target);
        EXPECT_EQ(records[0].message, "Failed to read effective autostart state; using persisted preference");
        ASSERT_NE(records[0].find("error"), nullptr);
        EXPECT_EQ(records[0].find("error")->value, "Failed to inspect autostart registration: Windows error 1630");
        ASSERT_NE(records[0].find("fallback"), nullptr);
        EXPECT_EQ(records[0].find("fallback")->value, preference ? "true" : "false");
    }

    // With the registry still unusable and the load failing as well, no status is left to give,
    // and the load error is the one returned.
    auto failed = read_start_on_boot_status(
        app, platform, [] { return base::Result<bool>(base::fail("Failed to read config file")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Failed to load config: Failed to read config file");
}

// The fields of the settings record, and every state in which it was saved.
struct Settings {
    bool start_on_boot = false;
    // Starts as true so that a test notices when adopting "off" clears it.
    bool start_minimized = true;
    std::optional<std::string> version;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Adds a settings record held in memory and a list of its saved copies to the registry fixture.
// The number of copies and their contents show how far a reconciliation got.
class Reconcile : public StartAtLogin {
public:
    Settings settings;
    std::vector<Settings> saved;
    // The index counts successful saves, since saved grows only on success. With 1, the marker
    // save passes and the next one fails. An empty optional equals no size, so then no save fails.
    std::optional<std::size_t> failing_save;  // the index of a save that fails
    logging::LogCapture capture;

    // The settings are changed in place: AutostartSettings refers to the members of this record,
    // and the save callback copies whatever they hold at that moment.
    base::Status reconcile() {
        return reconcile_autostart(
            app, platform, "3.3.0",
            AutostartSettings{settings.start_on_boot, settings.start_minimized, settings.version},
            [this]() -> base::Status {
                if (failing_save == saved.size()) return base::fail("Failed to write config file");
                saved.push_back(settings);
                return {};
            });
    }

    std::vector<std::string> events() const {
        std::vector<std::string> ids;
        for (const auto& r : capture.records()) {
            // Records of other parts are ignored. One from this part without an event field still
            // gets an entry, so an unexpected message breaks the comparison and does not pass
            // unseen.
            if (r.target != log_target) continue;
            const auto* event = r.find("event");
            ids.push_back(event ? event->value : "(no event) " + r.message);
        }
        return ids;
    }

    // NotRegistered writes nothing and removes nothing, so the caller has to delete an earlier Run
    // value first.
    void set_registration(StartOnBootStatus s) {
        if (s == StartOnBootStatus::NotRegistered) return;
        put_run(this_run_value);
        put_approval(s == StartOnBootStatus::Blocked ? switched_off : switched_on);
    }
};

// A first run is one whose stored marker differs from the running version. It matters for a single
// combination: preference on and no registration.
TEST_F(Reconcile, DecidesByTheStatusThePreferenceAndTheFirstRunOfThisVersion) {
    struct Case {
        StartOnBootStatus registration;
        bool start_on_boot;
        bool first_run;
        StartOnBootStatus registration_after;
        bool start_on_boot_after;
        const char* event;  // besides none
    };
    using S = StartOnBootStatus;
    // Where registry and preference agree, nothing is logged. Where they differ, the registry wins
    // and the preference is adopted from it, in either direction. The exception is a missing
    // registration with the preference on, which is restored on the first run of a version and
    // adopted as off on later ones. A blocked entry is never restored, not even on a first run.
    const Case cases[] = {
        {S::Enabled, true, true, S::Enabled, true, nullptr},
        {S::Enabled, true, false, S::Enabled, true, nullptr},
        {S::Enabled, false, false, S::Enabled, true, "autostart.external_state.reconciled"},
        {S::Blocked, false, true, S::Blocked, false, nullptr},
        {S::Blocked, true, false, S::Blocked, false, "autostart.external_state.reconciled"},
        {S::Blocked, true, true, S::Blocked, false, "autostart.external_state.reconciled"},
        {S::NotRegistered, false, true, S::NotRegistered, false, nullptr},
        {S::NotRegistered, true, true, S::Enabled, true, "autostart.registration.restored"},
        {S::NotRegistered, true, false, S::NotRegistered, false, "autostart.external_state.reconciled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << start_on_boot_status_text(c.registration)
                                          << " start_on_boot=" << c.start_on_boot << " first_run=" << c.first_run);
        // The placeholder makes sure the Run key exists, so opening it for the delete below
        // succeeds in the first round too.
        registry.put(RegistryRoot::CurrentUser, run_key_path, "Placeholder", RegistryValue::string(""));
        {
            auto key = registry.open_key(RegistryRoot::CurrentUser, run_key_path, platform::RegistryWrite);
            (void)(*key)->delete_value("Ostrelle");
        }
        set_registration(c.registration);
        // No marker stands for a first run; a marker equal to the running version stands for a
        // later one.
        settings = Settings{c.start_on_boot, true, c.first_run ? std::nullopt : std::optional<std::string>("3.3.0")};
        saved.clear();
        capture.sink().clear();

        ASSERT_TRUE(reconcile());
        EXPECT_EQ(status(), c.registration_after);
        EXPECT_EQ(settings.start_on_boot, c.start_on_boot_after);
        EXPECT_EQ(settings.version, "3.3.0");
        const bool adopted = c.event != nullptr && std::string(c.event) == "autostart.external_state.reconciled";
        // Adopting "off" also clears start-minimised; adopting "on" leaves it alone.
        EXPECT_EQ(settings.start_minimized, !(adopted && !c.start_on_boot_after));
        // The marker and an adopted value are saved separately. Blocked with the preference on
        // during a first run gives 1 + 1 = 2 saves; a restore during a first run gives 1, because
        // it leaves the preference as it was.
        EXPECT_EQ(saved.size(), (c.first_run ? 1u : 0u) + (adopted ? 1u : 0u));
        if (!saved.empty()) {
            // The last save must hold the final state, or a change made after it would be lost at
            // the next start.
            EXPECT_EQ(saved.back(), settings);
        }
        EXPECT_EQ(events(), c.event ? std::vector<std::string>{c.event} : std::vector<std::string>{});
    }
}

TEST_F(Reconcile, LogsTheAdoptedValueAndTheRestoredVersion) {
    set_registration(StartOnBootStatus::Blocked);
    // The marker is already current, so the adoption is the one thing to be logged.
    settings = Settings{true, true, "3.3.0"};
    ASSERT_TRUE(reconcile());
    ASSERT_EQ(
        capture.count(Level::Warn, log_target, "Startup settings changed autostart; updated the persisted preference"),
        1u);
    EXPECT_EQ(capture.records().back().find("enabled")->value, "false");

    capture.sink().clear();
    saved.clear();
    {
        auto key = registry.open_key(RegistryRoot::CurrentUser, run_key_path, platform::RegistryWrite);
        // Without the Run value the status is NotRegistered, even though the blocking approval
        // record is still stored.
        ASSERT_TRUE((*key)->delete_value("Ostrelle"));
    }
    // An older marker counts as a first run just as a missing one does.
    settings = Settings{true, true, "3.2.0"};
    ASSERT_TRUE(reconcile());
    ASSERT_EQ(
        capture.count(Level::Info, log_target, "Restored missing autostart registration once for this app version"),
        1u);
    EXPECT_EQ(capture.records().back().find("version")->value, "3.3.0");
    // The version is logged as a bare value and the event name as quoted text; the record keeps
    // that difference for whoever formats it.
    EXPECT_FALSE(capture.records().back().find("version")->quoted);
    EXPECT_TRUE(capture.records().back().find("event")->quoted);
    EXPECT_EQ(saved.size(), 1u);  // the marker only; a restore writes nothing more
}

// Taking over an older entry is separate from the restore on a first run. The marker is current
// here, so without this step the removed entry would look like the user's own removal and switch
// the preference off.
TEST_F(Reconcile, MovesTheOlderInstallationsRegistrationToThisOne) {
    for (bool start_on_boot : {true, false}) {
        SCOPED_TRACE(start_on_boot);
        put_run(std::string("\"") + older_exe + "\" --minimized");
        settings = Settings{start_on_boot, true, "3.3.0"};
        saved.clear();
        capture.sink().clear();

        ASSERT_TRUE(reconcile());
        if (start_on_boot) {
            // The older entry used the same value name, so the new command takes its place. Two
            // events are logged in order, the removal and then the migration.
            EXPECT_EQ(run_text(), this_run_value);
            EXPECT_EQ(events(), (std::vector<std::string>{"autostart.legacy_registration.removed",
                                                          "autostart.legacy_registration.migrated"}));
        } else {
            EXPECT_EQ(run_text(), std::nullopt);
            EXPECT_EQ(events(), std::vector<std::string>{"autostart.legacy_registration.removed"});
        }
        EXPECT_EQ(settings.start_on_boot, start_on_boot);
        // Marker and preference both stay as they were, so there is nothing to write.
        EXPECT_TRUE(saved.empty());
        EXPECT_EQ(capture.count(Level::Info, log_target, "Removed the older Ostrelle startup registration"), 1u);
    }
}

// The steps run in a fixed order, and the number of saves shows which of them were passed when the
// error came back.
TEST_F(Reconcile, AnErrorEndsTheReconciliationAtThatStep) {
    struct Case {
        const char* name;
        std::function<void(Reconcile&)> setup;
        const char* error;
        std::size_t saves;
    };
    // The first two rows fail before the marker is written, so nothing is saved. In the third the
    // marker save itself fails. The last two end with one save because the marker is stored before
    // a value is adopted or a registration restored.
    const Case cases[] = {
        {"older entry unreadable",
         [](Reconcile& t) {
             t.registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::dword(7));
         },
         "Failed to read Ostrelle startup entry: The file type being saved or retrieved has been blocked. (os error "
         "222)",
         0},
        {"status unreadable",
         [](Reconcile& t) {
             t.registry.put(RegistryRoot::CurrentUser, run_key_path, "Ostrelle", RegistryValue::string(this_run_value));
             // The query fault needs the approval key to exist, which the next line sees to;
             // otherwise the record would simply be missing and the status Enabled.
             t.faults.fail_always(SimRegistry::kQueryValue.on(startup_approved_key_path), 5);
             t.registry.add_key(RegistryRoot::CurrentUser, startup_approved_key_path);
         },
         "Failed to read autostart state: could not read the startup approval record: Access is denied. (os error 5)",
         0},
        {"marker not saved", [](Reconcile& t) { t.failing_save = 0; },
         "Failed to save autostart reconciliation marker: Failed to write config file", 0},
        {"adopted value not saved",
         [](Reconcile& t) {
             t.set_registration(StartOnBootStatus::Blocked);
             // Index 0 is the marker, which succeeds; index 1 is the save after the preference has
             // been adopted from the blocked entry.
             t.failing_save = 1;
         },
         "Failed to save config: Failed to write config file", 1},
        {"restore refused", [](Reconcile& t) { t.faults.fail_always(SimRegistry::kSetValue.on(run_key_path), 5); },
         "Failed to enable autostart: could not write the Run value: Access is denied. (os error 5)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reconcile& t = *this;
        // Faults go first, because one left over from the row before could make the cleanup fail.
        // The key is created, not opened, as it does not exist before the first row.
        t.faults.clear_all();
        {
            auto key = registry.create_key(RegistryRoot::CurrentUser, run_key_path, platform::RegistryWrite);
            (void)(*key)->delete_value("Ostrelle");
        }
        // Preference on and no marker make each row a first run, so the marker save and the
        // restore can both be reached.
        t.settings = Settings{true, true, std::nullopt};
        t.saved.clear();
        t.failing_save.reset();
        c.setup(t);
        auto result = reconcile();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(saved.size(), c.saves);
    }
}

}  // namespace
}  // namespace ostrelle::autostart
