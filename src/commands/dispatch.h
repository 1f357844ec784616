// The command layer's front door: the call record, matching a name against the command table,
// decoding arguments by key (first failure wins), injecting the program's values, encoding the
// reply and completing the call.
//
// Each family file exports its commands as a list of `CommandSpec`; command_table.cpp joins the
// families. An adapter is mechanical:
//
//   void adapter(App& app, Call& call) {
//       ArgReader args(app, call);
//       auto state = args.state();
//       auto enabled = args.boolean("enabled");
//       if (!args.ok()) return args.reject();
//       finish(call, set_nc_enabled(**state, *enabled));
//   }
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.h"
#include "config/app_config.h"
#include "hotkey/binding.h"
#include "platform/platform.h"
#include "platform/shell/bridge.h"
#include "platform/shell/shell.h"
#include "update/offer.h"

namespace ostrelle::state {
struct AppStateInner;
}

namespace ostrelle::commands {

using platform::shell::App;
using base::Json;

inline constexpr std::string_view kLogTarget = "ostrelle::commands";
inline constexpr std::string_view kDriverMissing = "DriverMissing: Virtual microphone driver is not installed";

// What a body returns: its result or a plain error text.
template <class T>
using CommandResult = tl::expected<T, std::string>;
using CommandStatus = tl::expected<void, std::string>;

// A body's failure with its text.
inline tl::unexpected<std::string> failure(std::string text) {
    return tl::unexpected(std::move(text));
}

// The raw byte payload a call can carry instead of a JSON object. No command reads one.
using BytesPayload = std::vector<std::uint8_t>;

// One call as the shell hands it over. The reply is completed exactly once, from any thread;
// later completions are ignored.
class Call {
public:
    Call(std::string command, Json args, std::string window_label, platform::shell::ReplyFn reply);
    Call(std::string command, BytesPayload bytes, std::string window_label, platform::shell::ReplyFn reply);
    Call(Call&&) noexcept = default;
    Call& operator=(Call&&) noexcept = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const std::string& command() const { return command_; }
    const std::string& window_label() const { return window_label_; }
    bool has_bytes_payload() const { return std::holds_alternative<BytesPayload>(payload_); }
    // Null when the call carries bytes.
    const Json* args() const { return std::get_if<Json>(&payload_); }

    void resolve(Json value);
    // A plain error text, sent as a JSON string.
    void reject(std::string_view text);
    // Any other error value (the one object-shaped error of the update commands).
    void reject_value(Json value);
    bool completed() const;

private:
    void complete(bool ok, Json value);

    std::string command_;
    std::variant<Json, BytesPayload> payload_;
    std::string window_label_;
    struct Reply {
        platform::shell::ReplyFn fn;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<Reply> reply_;
};

enum class Mode : std::uint8_t {
    Sync,           // on the event-loop thread before invoke_handler returns
    Async,          // a task on the async runtime
    AsyncBlocking,  // a task that hands its blocking work to the blocking pool
};
std::string_view mode_name(Mode mode);  // "sync", "async", "async, blocking"

// Decodes the call, runs the body, completes the call. Runs on the thread the mode says.
using Adapter = void (*)(App& app, Call& call);

struct CommandSpec {
    std::string_view name;
    Mode mode;
    Adapter adapter;
};

// ---- the table ----

// The families, each in its own file.
std::span<const CommandSpec> processing_commands();  // noise, voice activity, gate, device, mute, retry
std::span<const CommandSpec> query_commands();       // state, capabilities, virtual microphone, devices
std::span<const CommandSpec> output_commands();      // output level, monitor, visualization consumers
std::span<const CommandSpec> driver_commands();      // driver installation and microphone access
std::span<const CommandSpec> hotkey_commands();
std::span<const CommandSpec> window_commands();      // windows, onboarding, start-up options, theme, logging
std::span<const CommandSpec> widget_commands();
std::span<const CommandSpec> guide_commands();
std::span<const CommandSpec> update_commands();

// The families listed in command_table_families.cpp, beside the three of command_table.cpp.
std::vector<std::span<const CommandSpec>> further_command_families();

// Every registered command, joined once.
std::span<const CommandSpec> command_table();

// By length, then bytes, in place: no allocation.
const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name);
const CommandSpec* find_command(std::string_view name);

// Runs one call that passed the window's permission check. False (the call untouched, for the
// shell to reject with "Command {} not found") when the name is not in the table; true otherwise,
// the call then answered or handed to a task that answers it.
bool invoke_handler(App& app, Call& call);
bool invoke_handler(App& app, Call& call, std::span<const CommandSpec> table);
// The shell's handler form: the invocation becomes a Call on the invocation's application handle.
bool invoke_handler(platform::shell::Invocation invocation);

// ---- decoding ----

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// Readers of one JSON value by kind; the error is the cause placed after the invalid-args colon.
CommandResult<std::string> read_text(const Json& value);
CommandResult<bool> read_bool(const Json& value);
CommandResult<float> read_f32(const Json& value);
CommandResult<std::uint32_t> read_u32(const Json& value);
CommandResult<std::int32_t> read_i32(const Json& value);
CommandResult<config::ThemePreference> read_theme(const Json& value);
CommandResult<update::UpdateActionKind> read_update_action_kind(const Json& value);

// Decodes a call's injected values and page arguments in order. After the first failure nothing
// more is read and every accessor gives nothing; reject() then sends that failure's text.
class ArgReader {
public:
    ArgReader(App& app, Call& call) : app_(app), call_(call) {}

    bool ok() const { return !error_; }
    const std::string& error() const { return *error_; }
    void reject() { call_.reject(*error_); }

    App& app() { return app_; }

    // Injected values.
    std::shared_ptr<state::AppStateInner> state();  // key `state`
    // The platform the program runs on, registered by start-up beside the shared state.
    std::shared_ptr<platform::Platform> platform();  // key `platform`
    // Any other type registered in the state store (`widgetController`: the widget controller).
    template <class T>
    std::shared_ptr<T> injected(std::string_view key) {
        if (error_) return nullptr;
        auto value = app_.try_state<T>();
        if (!value) fail(not_registered(key));
        return value;
    }
    // The calling window (key `window`).
    std::shared_ptr<platform::shell::Window> window();

    // Page arguments.
    std::optional<std::string> text(std::string_view key);
    // Present and null → an engaged optional holding nothing.
    std::optional<std::optional<std::string>> optional_text(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<float> f32(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<std::int32_t> i32(std::string_view key);
    std::optional<config::ThemePreference> theme(std::string_view key);
    std::optional<update::UpdateActionKind> update_action_kind(std::string_view key);
    std::optional<hotkey::HotkeyBinding> hotkey_binding();    // key `binding`
    std::optional<hotkey::HotkeySettings> hotkey_settings();  // key `settings`

private:
    std::string not_registered(std::string_view key) const;
    void fail(std::string text) { error_ = std::move(text); }
    // The value of a required key, or nothing after recording the failure.
    const Json* required(std::string_view key);
    template <class T>
    std::optional<T> decode(std::string_view key, CommandResult<T> (*read)(const Json&));

    App& app_;
    Call& call_;
    std::optional<std::string> error_;
};

// ---- encoding ----
//
// One encoder per result type: a specialization of `Encoder<T>` with `static Json encode(const T&)`.
// The simple kinds are here; each record's encoder is declared in encoders.h.

template <class T>
struct Encoder;

template <class T>
Json encode(const T& value) {
    return Encoder<T>::encode(value);
}

template <>
struct Encoder<bool> {
    static Json encode(bool value) { return Json(value); }
};
template <>
struct Encoder<std::string> {
    static Json encode(const std::string& value) { return Json(value); }
};
template <>
struct Encoder<std::uint64_t> {
    static Json encode(std::uint64_t value) { return Json(value); }
};
// A list: an array of the elements' encodings.
template <class T>
struct Encoder<std::vector<T>> {
    static Json encode(const std::vector<T>& list) {
        Json out = Json::array();
        for (const auto& item : list) out.push_back(Encoder<T>::encode(item));
        return out;
    }
};
// Nothing → null.
template <class T>
struct Encoder<std::optional<T>> {
    static Json encode(const std::optional<T>& value) { return value ? Encoder<T>::encode(*value) : Json(nullptr); }
};

// Encodes the body's outcome and completes the call; an encoder that throws rejects the call
// with its message.
void finish(Call& call, const CommandStatus& result);
template <class T>
void finish(Call& call, const CommandResult<T>& result) {
    if (!result) return call.reject(result.error());
    Json value;
    try {
        value = Encoder<T>::encode(*result);
    } catch (const std::exception& e) {
        return call.reject(fmt::format("failed to encode the reply of {}: {}", call.command(), e.what()));
    }
    call.resolve(std::move(value));
}

}  // namespace ostrelle::commands
