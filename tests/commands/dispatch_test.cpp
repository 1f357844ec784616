// The dispatcher over the real shell core: matching, the sync/async split, argument decoding by
// kind with the first failure reported, injected values, and one completion per call.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "commands/call_outcome.h"
#include "commands/dispatch.h"
#include "platform/shell/sim/test_shell.h"

namespace ostrelle::commands {
namespace {

using testing::Outcome;

// Managed in the shell by one test and read by `injected_adapter`. The default of 7 makes the
// reply show that this object was really reached: 7 + 1 gives 8 when `enabled` is true.
struct Registered {
    int value = 7;
};

// Decodes like the real commands and replies with what it read, so a test sees the conversion.
void probe_adapter(App& app, Call& call) {
    // The reader remembers a failure instead of stopping at it, so an adapter can make every read
    // in a row and test `ok()` once at the end.
    ArgReader args(app, call);
    // The order of these three reads decides which error is reported: with a bad `threshold` and a
    // bad `releaseMs` together, the answer names `threshold`.
    auto enabled = args.boolean("enabled");
    auto threshold = args.f32("threshold");
    auto release = args.u32("releaseMs");
    // Must stay ahead of the dereferences below, since a failed read leaves nothing to
    // dereference. `reject()` completes the call with the first failure, so the adapter has to
    // return without resolving.
    if (!args.ok()) return args.reject();
    // The keys are added in the order the expected replies list them. Those replies are compared
    // as dumped text, so reordering these assignments would break the cases.
    Json out = Json::object();
    out["enabled"] = *enabled;
    out["threshold"] = *threshold;
    out["releaseMs"] = *release;
    call.resolve(out);
}

// Holds its task until the test opens the gate, so the test sees the dispatcher return first.
std::promise<void>* async_gate = nullptr;

// Reports which kind of thread it ran on. The gate is waited for on a worker only: the test opens
// it after the loop has returned from the dispatcher, so waiting on the loop would block for ever.
// `get_future()` may be called once per promise, so each gate serves a single worker call.
void where_adapter(App& app, Call& call) {
    if (async_gate != nullptr && !app.on_main_thread()) async_gate->get_future().wait();
    call.resolve(Json(app.on_main_thread() ? "loop" : "worker"));
}

// Reads no argument, so nothing can fail and `ok()` holds whatever the payload is. That is how a
// bytes payload gets through to "ran".
void none_adapter(App& app, Call& call) {
    ArgReader args(app, call);
    if (!args.ok()) return args.reject();
    call.resolve(Json("ran"));
}

// The injected value is read before the page argument, so when both are missing the first failure
// kept is the one for `widgetController`.
void injected_adapter(App& app, Call& call) {
    ArgReader args(app, call);
    auto registered = args.injected<Registered>("widgetController");
    auto enabled = args.boolean("enabled");
    if (!args.ok()) return args.reject();
    call.resolve(Json(registered->value + (*enabled ? 1 : 0)));
}

// Covers the reader's remaining kinds: signed integers, text that may be left out, and the theme
// enumeration.
void kinds_adapter(App& app, Call& call) {
    ArgReader args(app, call);
    auto x = args.i32("x");
    auto stack = args.optional_text("stack");
    auto preference = args.theme("preference");
    if (!args.ok()) return args.reject();
    Json out = Json::object();
    out["x"] = *x;
    // Two layers of optional: the outer one says the read succeeded, which `ok()` has already
    // settled, and the inner one says whether the page gave any text. A missing key and an
    // explicit null both end up as null here.
    out["stack"] = *stack ? Json(**stack) : Json(nullptr);
    out["preference"] = config::to_json(*preference);
    call.resolve(out);
}

// `probe_adapter` and `where_adapter` stand under more than one mode, so any difference between
// their answers comes from the mode and not from the adapter. Passing this table to
// `invoke_handler` keeps these tests independent of the program's own commands.
const CommandSpec kTestTable[] = {
    {"probe", Mode::Sync, &probe_adapter},
    {"probe_async", Mode::Async, &probe_adapter},
    {"probe_blocking", Mode::AsyncBlocking, &probe_adapter},
    {"where", Mode::Sync, &where_adapter},
    {"where_async", Mode::Async, &where_adapter},
    {"no_args", Mode::Sync, &none_adapter},
    {"injected", Mode::Sync, &injected_adapter},
    {"kinds", Mode::Sync, &kinds_adapter},
};

// Each test gets a new fixture object and so a new shell, which keeps a value managed in one test
// from being found by another.
struct Dispatch : ::testing::Test {
    platform::shell::sim::TestShell shell;

    // The loop has to be running before `on_loop` can carry a call to it.
    void SetUp() override { shell.start(); }
    App& app() { return shell.app(); }

    // Invokes on the loop thread, as the shell does, and waits for the answer of a handled call.
    std::pair<bool, std::shared_ptr<Outcome>> invoke(std::string name, Json args) {
        // Shared with the reply function, so a completion that arrives after the wait has given up
        // still writes to a live object.
        auto outcome = std::make_shared<Outcome>();
        // The `Call` is local to this lambda, while an async adapter may run after the lambda has
        // ended. The dispatcher therefore cannot depend on the reference it was given once it has
        // returned.
        const bool handled = shell.on_loop([&] {
            Call call(std::move(name), std::move(args), "main", testing::record_into(outcome));
            return invoke_handler(app(), call, kTestTable);
        });
        // Nobody completes a call that was not handled, so waiting for one would use up the full
        // timeout and then fail the test.
        if (handled) {
            EXPECT_TRUE(outcome->wait());
        }
        return {handled, outcome};
    }
    // Drops the handled flag. A name without a row in the table shows up as an outcome whose count
    // is still 0.
    std::shared_ptr<Outcome> invoke_text(std::string name, std::string_view args_text) {
        auto parsed = base::parse_json(args_text);
        EXPECT_TRUE(parsed) << args_text;
        return invoke(std::move(name), *parsed).second;
    }
};

TEST_F(Dispatch, NamesMatchExactlyOrNotAtAllAndUnknownCallsAreLeftToTheShell) {
    // Near misses of a real row: a shortened name, changed case, a trailing space, an added
    // letter, and the empty name.
    for (std::string name : {"prob", "Probe", "probe ", "probe_asyncx", "", "PROBE"}) {
        auto outcome = std::make_shared<Outcome>();
        Call call(name, Json::object(), "main", testing::record_into(outcome));
        EXPECT_FALSE(invoke_handler(app(), call, kTestTable)) << name;
        // Gives anything queued by mistake the chance to run, so that the count of 0 below means
        // something.
        shell.settle();
        EXPECT_EQ(outcome->count, 0) << name;
        // Untouched, so the shell can still reject it.
        call.reject("Command " + name + " not found");
        // No wait is needed, because `reject` calls the reply function before it returns.
        EXPECT_EQ(outcome->count, 1);
    }
    // `probe` comes earlier in the table and is a prefix of this name, so a lookup by prefix would
    // return its Sync row instead.
    EXPECT_EQ(find_command(kTestTable, "probe_async")->mode, Mode::Async);
}

TEST_F(Dispatch, TheShellRejectsAnUnknownNameOnceAndRunsNothing) {
    // The shell is already started here, so the handler is replaced on the loop thread, where
    // calls are dispatched.
    shell.on_loop([&] {
        // Without a table argument the handler looks in the program's own commands, not in
        // `kTestTable`.
        shell.core->set_invoke_handler([](platform::shell::Invocation call) { return invoke_handler(std::move(call)); });
    });
    for (std::string name : {"get_stat", "Get_state"}) {
        auto outcome = std::make_shared<Outcome>();
        shell.core->invoke("main", name, Json::object(), testing::record_into(outcome));
        ASSERT_TRUE(outcome->wait());
        // The wait ends at the first completion. Settling afterwards lets a second one arrive,
        // which the count would then show.
        shell.settle();
        EXPECT_EQ(outcome->count, 1);
        EXPECT_FALSE(outcome->ok);
        EXPECT_EQ(outcome->value, Json("Command " + name + " not found"));
    }
    // A known name goes to its command: here the state is not registered, which the command says.
    auto outcome = std::make_shared<Outcome>();
    // Nothing was managed in this shell, so the rejection comes from the command's own injected
    // read. That wording, unlike "not found", proves the name was matched.
    shell.core->invoke("main", "get_state", Json::object(), testing::record_into(outcome));
    ASSERT_TRUE(outcome->wait());
    EXPECT_EQ(outcome->value, Json("invalid args `state` for command `get_state`: its value is not registered yet"));
}

TEST_F(Dispatch, SyncRunsOnTheLoopBeforeReturningAsyncOnAWorkerAfterwards) {
    EXPECT_EQ(invoke("where", Json::object()).second->value, Json("loop"));

    std::promise<void> gate;
    // Set before the call is made, since the worker may look at the pointer as soon as its task
    // starts.
    async_gate = &gate;
    auto outcome = std::make_shared<Outcome>();
    const bool handled = shell.on_loop([&] {
        Call call("where_async", Json::object(), "main", testing::record_into(outcome));
        return invoke_handler(app(), call, kTestTable);
    });
    EXPECT_TRUE(handled);
    // With the gate still closed a worker cannot have answered. Had the adapter run on the loop it
    // would have skipped the gate, and the count would already be 1, so the mistake shows as a
    // failure and not as a hang.
    EXPECT_EQ(outcome->count, 0) << "the dispatcher returned before its task ran";
    gate.set_value();
    ASSERT_TRUE(outcome->wait());
    // The gate is a local of this test, so the pointer is cleared before it goes out of scope, and
    // only after the answer shows that the worker is past reading it.
    async_gate = nullptr;
    EXPECT_EQ(outcome->value, Json("worker"));

    for (std::string name : {"probe_async", "probe_blocking"}) {
        // `threshold` is given as the integer 1, which a single-precision argument accepts; the
        // reverse, a value such as 1.0 for `releaseMs`, is refused.
        auto [taken, answer] = invoke(name, *base::parse_json(R"({"enabled":true,"threshold":1,"releaseMs":3})"));
        EXPECT_TRUE(taken);
        EXPECT_EQ(answer->count, 1) << name;
        EXPECT_TRUE(answer->ok) << name;
    }
}

// One row of a decoding table: the page's arguments as JSON text and the answer they must get.
// Exactly one of the two texts below is filled in for each row.
struct DecodeCase {
    const char* args;
    // Empty when accepted; then `reply` is the decoded values as the probe writes them.
    const char* error;
    // Compared character by character with the dumped reply, so spacing, key order and number
    // format all count.
    const char* reply;
};

// The `releaseMs` rows sit on the edges of the range: 0 and 4294967295 pass, while -1 and
// 4294967296 are an "invalid value". A number written with a point or an exponent is an "invalid
// type" even when it is whole, so 1e3 is refused as `1000.0`.
TEST_F(Dispatch, ArgumentKindsAcceptAndRefuseAsTheTableSays) {
    const DecodeCase cases[] = {
        {R"({"enabled":true,"threshold":0.5,"releaseMs":0})", "", R"({"enabled":true,"threshold":0.5,"releaseMs":0})"},
        {R"({"enabled":false,"threshold":50,"releaseMs":4294967295})", "",
         R"({"enabled":false,"threshold":50,"releaseMs":4294967295})"},
        // Extra keys are ignored.
        {R"({"enabled":true,"threshold":0.1,"releaseMs":300,"other":[1]})", "",
         R"({"enabled":true,"threshold":0.1,"releaseMs":300})"},
        // A number beyond single precision becomes infinity, written as null.
        {R"({"enabled":true,"threshold":1e300,"releaseMs":1})", "", R"({"enabled":true,"threshold":null,"releaseMs":1})"},
        {R"({"enabled":true,"threshold":0.5,"releaseMs":1.5})",
         "invalid args `releaseMs` for command `{}`: invalid type: floating point `1.5`, expected u32", ""},
        {R"({"enabled":true,"threshold":0.5,"releaseMs":1.0})",
         "invalid args `releaseMs` for command `{}`: invalid type: floating point `1.0`, expected u32", ""},
        {R"({"enabled":true,"threshold":0.5,"releaseMs":1e3})",
         "invalid args `releaseMs` for command `{}`: invalid type: floating point `1000.0`, expected u32", ""},
        {R"({"enabled":true,"threshold":0.5,"releaseMs":-1})",
         "invalid args `releaseMs` for command `{}`: invalid value: integer `-1`, expected u32", ""},
        {R"({"enabled":true,"threshold":0.5,"releaseMs":4294967296})",
         "invalid args `releaseMs` for command `{}`: invalid value: integer `4294967296`, expected u32", ""},
        {R"({"enabled":true,"threshold":"0.5","releaseMs":1})",
         "invalid args `threshold` for command `{}`: invalid type: string \"0.5\", expected f32", ""},
        {R"({"enabled":null,"threshold":0.5,"releaseMs":1})",
         "invalid args `enabled` for command `{}`: invalid type: null, expected a boolean", ""},
        {R"({"enabled":1,"threshold":0.5,"releaseMs":1})",
         "invalid args `enabled` for command `{}`: invalid type: integer `1`, expected a boolean", ""},
        // Two bad arguments: only the first in order is named.
        {R"({"enabled":true,"threshold":"x","releaseMs":-1})",
         "invalid args `threshold` for command `{}`: invalid type: string \"x\", expected f32", ""},
        {R"({"threshold":"x"})", "invalid args `enabled` for command `{}`: command {} missing required key enabled", ""},
        {R"([true])", "invalid args `enabled` for command `{}`: command {} missing required key enabled", ""},
    };
    // Both modes go through the same rows, because a page must get the same wording whether the
    // adapter ran on the loop or on a worker.
    for (std::string command : {"probe", "probe_async"}) {
        for (const auto& c : cases) {
            auto outcome = invoke_text(command, c.args);
            // Stops the test here, as the checks below say nothing useful about a call that was
            // not completed exactly once.
            ASSERT_EQ(outcome->count, 1) << c.args;
            if (std::string_view(c.error).empty()) {
                EXPECT_TRUE(outcome->ok) << c.args << " " << outcome->value;
                EXPECT_EQ(base::dump_json(outcome->value), c.reply) << c.args;
            } else {
                std::string expected = c.error;
                // Fills in every placeholder, since the missing-key message names the command
                // twice. The loop ends because no command name used here contains `{}`.
                for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
                    expected.replace(at, 2, command);
                EXPECT_FALSE(outcome->ok) << c.args;
                EXPECT_EQ(outcome->value, Json(expected)) << c.args;
            }
        }
    }
}

// -2147483648 and 2147483647 are the ends of the i32 range and pass; one step beyond either end is
// refused. The first two rows leave `stack` out and set it to null, and both must reply with null.
TEST_F(Dispatch, SignedTextAndEnumerationKinds) {
    const DecodeCase cases[] = {
        {R"({"x":-2147483648,"preference":"dark"})", "", R"({"x":-2147483648,"stack":null,"preference":"dark"})"},
        {R"({"x":2147483647,"stack":null,"preference":"light"})", "",
         R"({"x":2147483647,"stack":null,"preference":"light"})"},
        {R"({"x":0,"stack":"at f","preference":"system"})", "", R"({"x":0,"stack":"at f","preference":"system"})"},
        {R"({"x":2147483648,"preference":"dark"})",
         "invalid args `x` for command `kinds`: invalid value: integer `2147483648`, expected i32", ""},
        {R"({"x":-2147483649,"preference":"dark"})",
         "invalid args `x` for command `kinds`: invalid value: integer `-2147483649`, expected i32", ""},
        {R"({"x":-1.0,"preference":"dark"})",
         "invalid args `x` for command `kinds`: invalid type: floating point `-1.0`, expected i32", ""},
        {R"({"x":1,"stack":5,"preference":"dark"})",
         "invalid args `stack` for command `kinds`: invalid type: integer `5`, expected a string", ""},
    };
    // These rows are all for `kinds`, so the messages carry the name already and need no
    // placeholder replaced.
    for (const auto& c : cases) {
        auto outcome = invoke_text("kinds", c.args);
        ASSERT_EQ(outcome->count, 1) << c.args;
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(outcome->ok) << c.args << " " << outcome->value;
            EXPECT_EQ(base::dump_json(outcome->value), c.reply);
        } else {
            EXPECT_EQ(outcome->value, Json(c.error)) << c.args;
        }
    }
    // The theme reader's own refusal, wrapped like the others.
    auto capital = invoke_text("kinds", R"({"x":1,"preference":"Dark"})");
    // Theme names are case-sensitive: "dark" is accepted above, "Dark" is not.
    EXPECT_FALSE(capital->ok);
    // Only the common prefix is compared, so the reader may word its reason differently without
    // breaking this test.
    EXPECT_TRUE(capital->value.get<std::string>().starts_with("invalid args `preference` for command `kinds`: "))
        << capital->value;
}

TEST_F(Dispatch, BytesPayloadRefusedByArgumentsIgnoredWithoutThem) {
    // `enabled` is the first argument `probe_adapter` reads, so it is the one named in both modes,
    // whatever the bytes are.
    for (std::string name : {"probe", "probe_async"}) {
        auto outcome = std::make_shared<Outcome>();
        Call call(name, BytesPayload{1, 2, 3}, "main", testing::record_into(outcome));
        ASSERT_TRUE(invoke_handler(app(), call, kTestTable));
        ASSERT_TRUE(outcome->wait());
        ASSERT_EQ(outcome->count, 1);
        EXPECT_EQ(outcome->value, Json("invalid args `enabled` for command `" + name + "`: command " + name +
                                       " expected a value for key enabled but the IPC call used a bytes payload"));
    }
    auto outcome = std::make_shared<Outcome>();
    Call call("no_args", BytesPayload{9}, "main", testing::record_into(outcome));
    // Called without a wait: a Sync adapter has finished by the time the dispatcher returns, so
    // the outcome can be read at once.
    ASSERT_TRUE(invoke_handler(app(), call, kTestTable));
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->value, Json("ran"));
}

TEST_F(Dispatch, InjectedValuesComeFirstAndNameTheirKeyWhenMissing) {
    // Not registered: the injected key is named, not the (also missing) page argument.
    auto missing = invoke_text("injected", "{}");
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->value,
              Json("invalid args `widgetController` for command `injected`: its value is not registered yet"));

    // Registered only after the first call, so a single shell shows both answers for the same
    // command.
    app().manage(std::make_shared<Registered>());
    auto found = invoke_text("injected", R"({"enabled":true})");
    EXPECT_TRUE(found->ok);
    // The default 7 from the managed object plus 1 for `enabled`.
    EXPECT_EQ(found->value, Json(8));
}

// The first completion wins. The later `reject` and `resolve` must neither reach the reply
// function nor change what it recorded, so the outcome keeps ok and the value 1. All three calls
// are made from this thread, and no shell is needed.
TEST(CallRecord, CompletesOnceFromAnyThread) {
    auto outcome = std::make_shared<Outcome>();
    Call call("x", Json::object(), "main", testing::record_into(outcome));
    call.resolve(Json(1));
    call.reject("late");
    call.resolve(Json(2));
    EXPECT_EQ(outcome->count, 1);
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->value, Json(1));
    EXPECT_TRUE(call.completed());
}

// ---- the program's table ----

struct Row {
    const char* name;
    // Compared through `mode_name`, so a mismatch prints the two modes as words.
    Mode mode;
};

// Every command the pages may call, with its mode.
const Row kExpected[] = {
    {"set_nc_enabled", Mode::Async}, {"set_vad_enabled", Mode::Async}, {"set_vad_gate", Mode::Async},
    {"set_device", Mode::Sync}, {"set_muted", Mode::Sync}, {"toggle_mute", Mode::Sync},
    {"retry_audio_engine", Mode::Sync}, {"get_devices", Mode::Sync}, {"get_state", Mode::Sync},
    {"get_runtime_capabilities", Mode::Sync}, {"get_virtual_microphone_info", Mode::Sync},
    {"get_virtual_mic_update", Mode::Sync}, {"get_virtual_mic_output_level", Mode::Sync},
    {"set_virtual_mic_output_level", Mode::Sync}, {"set_virtual_mic_monitor_volume", Mode::Sync},
    {"set_virtual_mic_monitor_enabled", Mode::Sync}, {"get_virtual_mic_monitor_state", Mode::Sync},
    {"set_visualization_consumer", Mode::Sync}, {"install_driver", Mode::AsyncBlocking},
    {"continue_after_corvane", Mode::Sync}, {"close_legacy_ostrelle_and_retry", Mode::AsyncBlocking},
    {"request_microphone_access", Mode::AsyncBlocking}, {"get_microphone_access", Mode::Sync},
    {"open_microphone_privacy_settings", Mode::Sync}, {"reopen_app", Mode::Sync}, {"get_config", Mode::Sync},
    {"validate_hotkey_binding", Mode::Sync}, {"check_hotkey_conflict", Mode::Async},
    {"begin_hotkey_capture", Mode::Async}, {"cancel_hotkey_capture", Mode::Async}, {"set_hotkey", Mode::Async},
    {"open_guide_window", Mode::Sync}, {"open_driver_wizard_window", Mode::Sync},
    {"maybe_open_initial_setup", Mode::Sync}, {"get_guide_presentation", Mode::Sync},
    {"get_onboarding_state", Mode::Sync}, {"dismiss_onboarding", Mode::Sync}, {"complete_onboarding", Mode::Sync},
    {"set_start_minimized", Mode::Sync}, {"get_start_minimized", Mode::Sync}, {"set_start_on_boot", Mode::Sync},
    {"get_start_on_boot", Mode::Sync}, {"open_login_items_settings", Mode::Sync},
    {"set_theme_preference", Mode::Sync}, {"get_theme_preference", Mode::Sync}, {"log_frontend_log", Mode::Sync},
    {"log_frontend_warn", Mode::Sync}, {"log_frontend_error", Mode::Sync}, {"get_widget_config", Mode::Sync},
    {"set_widget_locked", Mode::Sync}, {"get_widget_locked", Mode::Sync}, {"set_widget_enabled", Mode::Sync},
    {"get_widget_enabled", Mode::Sync}, {"show_widget_context_menu", Mode::Sync},
    {"save_widget_position", Mode::Sync}, {"start_guide_recording", Mode::AsyncBlocking},
    {"stop_guide_recording", Mode::AsyncBlocking}, {"record_guide_sample", Mode::AsyncBlocking},
    {"process_guide_recording", Mode::AsyncBlocking}, {"run_guide_sample", Mode::AsyncBlocking},
    {"start_guide_input_monitor", Mode::Sync}, {"stop_guide_input_monitor", Mode::Sync},
    {"get_update_state", Mode::Sync}, {"check_for_updates", Mode::Async}, {"download_update", Mode::Async},
    {"install_update", Mode::Sync}, {"install_update_action", Mode::Async}, {"get_update_offer", Mode::Async},
    {"skip_update_version", Mode::Sync},
};

// Checks from the table towards `kExpected`: whatever is registered must be listed there with the
// same mode. It does not demand that every listed command is registered, so it also holds when
// only some families are linked.
TEST(CommandTable, RegisteredCommandsHaveTheirNamesAndModesOnce) {
    // Inserting a name that is already present reports false, which catches a command registered
    // by two families or twice in one.
    std::set<std::string_view> seen;
    for (const auto& spec : command_table()) {
        EXPECT_TRUE(seen.insert(spec.name).second) << "twice: " << spec.name;
        const Row* row = nullptr;
        for (const auto& r : kExpected)
            if (spec.name == r.name) row = &r;
        // Ends the test before `row->mode` is read through a null pointer.
        ASSERT_NE(row, nullptr) << "not a command of the program: " << spec.name;
        EXPECT_EQ(mode_name(spec.mode), mode_name(row->mode)) << spec.name;
        EXPECT_NE(spec.adapter, nullptr) << spec.name;
        // Compares addresses, not contents: the lookup has to return the very entry in the table,
        // so `command_table()` must give the same storage on each call.
        EXPECT_EQ(find_command(spec.name), &spec);
    }
    // Each family that is linked in brings all of its commands.
    for (auto family : {processing_commands(), query_commands(), output_commands()})
        for (const auto& spec : family) EXPECT_NE(find_command(spec.name), nullptr) << spec.name;
    // Spelled out by hand because the loop above only checks what the families themselves list; a
    // row dropped from a family would go unnoticed there but fails here.
    for (const char* name : {"set_nc_enabled", "set_vad_enabled", "set_vad_gate", "set_device", "set_muted",
                             "toggle_mute", "retry_audio_engine", "get_devices", "get_state",
                             "get_runtime_capabilities", "get_virtual_microphone_info", "get_virtual_mic_update",
                             "get_virtual_mic_output_level", "set_virtual_mic_output_level",
                             "set_virtual_mic_monitor_volume", "set_virtual_mic_monitor_enabled",
                             "get_virtual_mic_monitor_state", "set_visualization_consumer"})
        EXPECT_NE(find_command(name), nullptr) << name;
    // The real table must be as strict as the test table: shortened, recased and extended names
    // find nothing.
    for (const char* name : {"get_stat", "Get_state", "get_state_", "set_nc"}) EXPECT_EQ(find_command(name), nullptr);
}

// With the other families linked in, the program's table is complete: every command, its mode.
TEST(CommandTable, TheProgramServesEveryCommandWhenAllFamiliesAreLinked) {
    // An empty list means the other families are not part of this test program, where the missing
    // commands would be expected and not an error.
    if (further_command_families().empty()) GTEST_SKIP() << "only this folder's three families are linked";
    for (const auto& row : kExpected) {
        const CommandSpec* spec = find_command(row.name);
        ASSERT_NE(spec, nullptr) << "missing: " << row.name;
        EXPECT_EQ(mode_name(spec->mode), mode_name(row.mode)) << row.name;
    }
    // Every expected name was found above, so equal sizes leave no room for an extra command in
    // the table. A new command therefore needs its row in `kExpected` as well.
    EXPECT_EQ(command_table().size(), std::size(kExpected));
}

}  // namespace
}  // namespace ostrelle::commands
