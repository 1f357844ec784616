/*
 * Carries a page's request to the command that serves it and passes on at most one answer. The
 * shell entry looks the name up, wraps payload and reply function in a Call and hands it over;
 * sync commands run on the calling thread, the others as tasks on the app's runtime. ArgReader
 * fetches arguments by key and stops reading once error_ is set, so several reads can be followed
 * by one test. The read functions beneath it turn JSON into typed values or an error text, and
 * finish turns a command's status into the reply.
 */
#include "commands/dispatch.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "hotkey/accepting_forms.h"
#include "state/app_state.h"

namespace ostrelle::commands {

// ---- the call ----

Call::Call(std::string command, Json args, std::string window_label, platform::shell::ReplyFn reply)
    : command_(std::move(command)),
      payload_(std::move(args)),
      window_label_(std::move(window_label)),
      reply_(std::make_shared<Reply>()) {
    reply_->fn = std::move(reply);
}

// For a request that came with bytes instead of JSON arguments. The argument readers report any
// value they are asked for as a failure in that case.
Call::Call(std::string command, BytesPayload bytes, std::string window_label, platform::shell::ReplyFn reply)
    : command_(std::move(command)),
      payload_(std::move(bytes)),
      window_label_(std::move(window_label)),
      reply_(std::make_shared<Reply>()) {
    reply_->fn = std::move(reply);
}

void Call::complete(bool ok, Json value) {
    // The exchange sets the flag and fetches its old value in one step, so when two threads answer
    // at once, one gets through and the other's value is dropped. Without a reply_, as after a
    // move, the call does nothing.
    if (!reply_ || reply_->done.exchange(true)) return;
    if (reply_->fn) reply_->fn(ok, std::move(value));
}

void Call::resolve(Json value) { complete(true, std::move(value)); }
// The text reaches the page as a JSON string; reject_value is the way to send an error of another
// shape.
void Call::reject(std::string_view text) { complete(false, Json(std::string(text))); }
void Call::reject_value(Json value) { complete(false, std::move(value)); }
bool Call::completed() const { return reply_ && reply_->done.load(); }

std::string_view mode_name(Mode mode) {
    switch (mode) {
        case Mode::Sync: return "sync";
        case Mode::Async: return "async";
        case Mode::AsyncBlocking: return "async, blocking";
    }
    return "sync";
}

// ---- matching and dispatch ----

const CommandSpec* find_command(std::span<const CommandSpec> table, std::string_view name) {
    // Names match exactly, including case, and the first match wins. The result points into the
    // table, so the table's storage must outlive it.
    for (const auto& spec : table) {
        // Lengths must agree before the memcmp, which would otherwise accept a mere prefix or read
        // past the end of the shorter name.
        if (spec.name.size() != name.size()) continue;
        if (std::memcmp(spec.name.data(), name.data(), name.size()) == 0) return &spec;
    }
    return nullptr;
}

const CommandSpec* find_command(std::string_view name) { return find_command(command_table(), name); }

namespace {

// A body that throws must not take the event loop or a worker down with it; the page gets a text.
void run_adapter(const CommandSpec& spec, App& app, Call& call) {
    try {
        spec.adapter(app, call);
    } catch (const std::exception& e) {
        // If the body had already answered before it threw, this has no effect, since complete
        // lets only the first answer through.
        call.reject(fmt::format("Command {} failed: {}", spec.name, e.what()));
    } catch (...) {
        call.reject(fmt::format("Command {} failed", spec.name));
    }
}

}  // namespace

// True means that a command took the call, not that it succeeded. False leaves the call as it was,
// so the caller can still answer it. After true for a command that is not sync, the caller's
// object has been moved from and must not be used to answer.
bool invoke_handler(App& app, Call& call, std::span<const CommandSpec> table) {
    const CommandSpec* spec = find_command(table, call.command());
    if (spec == nullptr) return false;
    // Only Sync is told apart here; Async and AsyncBlocking take the same path.
    if (spec->mode == Mode::Sync) {
        run_adapter(*spec, app, call);
        return true;
    }
    // The task owns the call from here; nothing waits for the task.
    auto owned = std::make_shared<Call>(std::move(call));
    App* target = &app;
    // The task holds plain pointers to the spec and the app, so both must outlive it. For specs
    // from command_table the static storage sees to that; a caller with a table of its own must
    // keep it alive.
    app.runtime().spawn([spec, target, owned] { run_adapter(*spec, *target, *owned); });
    return true;
}

bool invoke_handler(App& app, Call& call) { return invoke_handler(app, call, command_table()); }

bool invoke_handler(platform::shell::Invocation invocation) {
    // An unknown name stays the shell's to reject, untouched.
    if (!invocation.app || find_command(invocation.command) == nullptr) return false;
    // Folds the shell's separate resolve and reject into the one function a Call holds. It
    // captures its own copy of the reply, because a spawned command may answer after this
    // invocation is gone.
    platform::shell::ReplyFn reply = [answer = invocation.reply](bool ok, Json value) {
        if (ok)
            answer.resolve(std::move(value));
        else
            answer.reject(std::move(value));
    };
    // The page's bytes are never read, so none are carried over.
    Call call = invocation.bytes_payload
                    ? Call(std::move(invocation.command), BytesPayload{}, std::move(invocation.label), std::move(reply))
                    : Call(std::move(invocation.command), std::move(invocation.args), std::move(invocation.label),
                           std::move(reply));
    return invoke_handler(*invocation.app, call);
}

// ---- readers ----

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    // A null under key `on` for a command `mute` reads: invalid args `on` for command `mute`:
    // invalid type: null, expected a boolean.
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace {

// How the reader names a value it did not expect.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::string: return fmt::format("string {}", base::dump_json(value));
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", base::dump_json(value));
        case Json::value_t::number_float: {
            // A whole number keeps a fraction mark, so "1.0" is not read back as the integer 1.
            std::string text = base::dump_json(value);
            // The "n" in the set keeps text such as null from gaining a fraction.
            if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
            return fmt::format("floating point `{}`", text);
        }
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "a value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

// Whole numbers only as written: "1.0" and "1e3" are floating point to the reader.
template <class Int>
CommandResult<Int> read_integer(const Json& value, std::string_view expected) {
    // This test comes first because is_number_integer is also true for unsigned values. Comparing
    // as unsigned keeps huge numbers from turning negative: 4294967296 read as u32 is reported as
    // an invalid value.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return tl::unexpected(invalid_value(value, expected));
        return static_cast<Int>(v);
    }
    // This handles signed values: -1 as u32 is below the minimum and so an invalid value, while
    // 1.0 or "1" falls through to an invalid type.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
            return tl::unexpected(invalid_value(value, expected));
        return static_cast<Int>(v);
    }
    return tl::unexpected(invalid_type(value, expected));
}

}  // namespace

CommandResult<std::string> read_text(const Json& value) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

CommandResult<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return tl::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

CommandResult<float> read_f32(const Json& value) {
    // Integers count as numbers too, so 3 is read as 3.0.
    if (!value.is_number()) return tl::unexpected(invalid_type(value, "f32"));
    const double v = value.get<double>();
    // Past the largest float's rounding boundary the nearest single is infinity; the cast itself
    // would be undefined there.
    const double overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    // The boundary lies halfway between the largest float, 2^128 - 2^104, and 2^128. A tie rounds
    // to infinity, hence the test includes equality: 3.4028235e38 stays finite and 1e39 becomes
    // infinity.
    if (std::fabs(v) >= overflow)
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

CommandResult<std::uint32_t> read_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
CommandResult<std::int32_t> read_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }

CommandResult<config::ThemePreference> read_theme(const Json& value) { return config::parse_theme_preference(value); }

CommandResult<update::UpdateActionKind> read_update_action_kind(const Json& value) {
    if (!value.is_string()) return tl::unexpected(invalid_type(value, "an update action kind"));
    auto kind = update::parse_action_kind(value.get<std::string>());
    // The error is flattened to text here because decode puts it into a message behind the key and
    // the command name.
    if (!kind) return tl::unexpected(kind.error().chain());
    return *kind;
}

// ---- the argument reader ----

std::string ArgReader::not_registered(std::string_view key) const {
    return invalid_args(key, call_.command(), "its value is not registered yet");
}

std::shared_ptr<state::AppStateInner> ArgReader::state() { return injected<state::AppStateInner>("state"); }

std::shared_ptr<platform::Platform> ArgReader::platform() { return injected<platform::Platform>("platform"); }

std::shared_ptr<platform::shell::Window> ArgReader::window() {
    if (error_) return nullptr;
    auto window = app_.window(call_.window_label());
    // The window is looked up by label at the time of the read, and a label without a window is
    // reported like a bad argument under the key `window`.
    if (!window) fail(invalid_args("window", call_.command(), fmt::format("no window `{}`", call_.window_label())));
    return window;
}

// The result points into the call's own arguments and is valid only as long as they are. A null
// stored under the key counts as present, so it is left to the type reader to refuse.
const Json* ArgReader::required(std::string_view key) {
    if (error_) return nullptr;
    const std::string& command = call_.command();
    const Json* args = call_.args();
    if (args == nullptr) {
        fail(invalid_args(key, command,
                          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command, key)));
        return nullptr;
    }
    // Arguments that are not an object, such as an array, are reported as a missing key.
    if (args->is_object()) {
        const auto found = args->find(std::string(key));
        if (found != args->end()) return &*found;
    }
    fail(invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
    return nullptr;
}

// The shared path of the typed readers. An empty result means that a failure was recorded, by this
// read or an earlier one, and never that the argument was merely absent.
template <class T>
std::optional<T> ArgReader::decode(std::string_view key, CommandResult<T> (*read)(const Json&)) {
    const Json* value = required(key);
    if (value == nullptr) return std::nullopt;
    auto decoded = read(*value);
    if (!decoded) {
        fail(invalid_args(key, call_.command(), decoded.error()));
        return std::nullopt;
    }
    return std::move(*decoded);
}

std::optional<std::string> ArgReader::text(std::string_view key) { return decode<std::string>(key, &read_text); }
std::optional<bool> ArgReader::boolean(std::string_view key) { return decode<bool>(key, &read_bool); }
std::optional<float> ArgReader::f32(std::string_view key) { return decode<float>(key, &read_f32); }
std::optional<std::uint32_t> ArgReader::u32(std::string_view key) { return decode<std::uint32_t>(key, &read_u32); }
std::optional<std::int32_t> ArgReader::i32(std::string_view key) { return decode<std::int32_t>(key, &read_i32); }
std::optional<config::ThemePreference> ArgReader::theme(std::string_view key) {
    return decode<config::ThemePreference>(key, &read_theme);
}
std::optional<update::UpdateActionKind> ArgReader::update_action_kind(std::string_view key) {
    return decode<update::UpdateActionKind>(key, &read_update_action_kind);
}

// There are three outcomes: an empty outer optional for a failure, an empty inner one for a key
// that is absent or null, and otherwise the text. Callers must test the outer level first.
std::optional<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
    if (error_) return std::nullopt;
    const std::string& command = call_.command();
    const Json* args = call_.args();
    if (args == nullptr) {
        required(key);  // records the bytes-payload failure
        return std::nullopt;
    }
    // Unlike in required, arguments that are not an object count as an absent value here, not as a
    // failure.
    if (!args->is_object()) return std::optional<std::string>{};
    const auto found = args->find(std::string(key));
    if (found == args->end() || found->is_null()) return std::optional<std::string>{};
    auto decoded = read_text(*found);
    if (!decoded) {
        fail(invalid_args(key, command, decoded.error()));
        return std::nullopt;
    }
    return std::optional<std::string>(std::move(*decoded));
}

std::optional<hotkey::HotkeyBinding> ArgReader::hotkey_binding() {
    if (error_) return std::nullopt;
    if (call_.args() == nullptr) {
        // With no arguments present, required takes its bytes-payload branch, so it is called only
        // to record that failure.
        required("binding");
        return std::nullopt;
    }
    // The parser gets the whole argument object rather than the value under one key, and the
    // command name so that it can word the full message itself.
    auto binding = hotkey::hotkey_binding_from_arg(*call_.args(), call_.command());
    if (!binding) {
        fail(std::move(binding.error()));  // already in the invalid-args form
        return std::nullopt;
    }
    return std::move(*binding);
}

std::optional<hotkey::HotkeySettings> ArgReader::hotkey_settings() {
    if (error_) return std::nullopt;
    if (call_.args() == nullptr) {
        required("settings");
        return std::nullopt;
    }
    auto settings = hotkey::hotkey_settings_from_arg(*call_.args(), call_.command());
    if (!settings) {
        fail(std::move(settings.error()));
        return std::nullopt;
    }
    return std::move(*settings);
}

void finish(Call& call, const CommandStatus& result) {
    if (!result) return call.reject(result.error());
    // Success without a value is still answered, with null, so the page's request does not stay
    // open.
    call.resolve(Json(nullptr));
}

}  // namespace ostrelle::commands
