/*
 * Turns the outcome of a run into what its caller reads: one JSON line, message texts, and pairs
 * of status word and exit code. serialize_report feeds the fields one by one to an ObjectWriter,
 * which appends to a single string and reports bad text only at the end, from finish.
 * setup_error_text and setup_error_status visit the same variant in two parallel chains, so a
 * failure's message and its code are chosen separately and have to be kept in step. Finished
 * reports start from plain_report and are filled in by whoever builds them.
 */
#include "corvane/core/report.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf.h"
#include "setup_common/text16.h"

namespace ostrelle::corvane {

// Works on a copy of the message, so the error itself keeps its line break: "Access is
// denied.\r\n" with code 5 gives "Access is denied. (0x00000005)".
std::string system_error_text(const HrError& error) {
    std::string message = error.message;
    while (!message.empty() &&
           (message.back() == ' ' || message.back() == '\t' || message.back() == '\r' || message.back() == '\n')) {
        message.pop_back();
    }
    // Tested after the trimming, so a message of nothing but blanks and line breaks also yields
    // the bare code instead of a leading blank and empty text.
    if (message.empty()) return fmt::format("0x{:08X}", error.code);
    return fmt::format("{} (0x{:08X})", message, error.code);
}

namespace {

// Builds one flat object by appending. Each value method calls key first, which places the comma
// and the colon, so values can be written in any mix without the caller tracking position.
class ObjectWriter {
public:
    ObjectWriter() { out_ = "{"; }
    void key(std::string_view name) {
        if (!first_) out_ += ',';
        first_ = false;
        base::append_quoted_string(out_, name);
        out_ += ':';
    }
    void boolean(std::string_view name, bool value) {
        key(name);
        out_ += value ? "true" : "false";
    }
    void integer(std::string_view name, std::int32_t value) {
        key(name);
        out_ += fmt::format("{}", value);
    }
    void text(std::string_view name, std::string_view value) {
        // A bad value does not stop the writing; its field name is kept and finish then refuses
        // the whole object. With several bad values the last name wins. An empty bad_ means no
        // failure, so field names must not be empty.
        if (!base::validate_utf8(value)) bad_ = std::string(name);
        key(name);
        base::append_quoted_string(out_, value);
    }
    template <class T, class F>
    void optional(std::string_view name, const std::optional<T>& value, F write) {
        // An absent value writes no key at all, not a null. The writer is passed as a member
        // pointer, so one template serves integers, flags and texts.
        if (value) (this->*write)(name, *value);
    }
    tl::expected<std::string, std::string> finish() {
        if (!bad_.empty()) return tl::unexpected(fmt::format("the value of \"{}\" is not UTF-8", bad_));
        // The closing brace goes onto a copy; out_ itself stays an open object.
        return out_ + "}";
    }

private:
    std::string out_;
    bool first_ = true;
    std::string bad_;
};

}  // namespace

// The order of these calls is the order of the keys. A field added to the report reaches the JSON
// only through a call added here.
tl::expected<std::string, std::string> serialize_report(const CorvaneHelperReport& report) {
    ObjectWriter w;
    w.text("action", report.action);
    w.boolean("ok", report.ok);
    w.text("status", report.status);
    w.boolean("alreadyInstalled", report.already_installed);
    w.boolean("driverInstalled", report.driver_installed);
    w.integer("exitCode", report.exit_code);
    w.optional("childExitCode", report.child_exit_code, &ObjectWriter::integer);
    w.optional("vantrelExitCode", report.vantrel_exit_code, &ObjectWriter::integer);
    w.boolean("rebootRequired", report.reboot_required);
    w.optional("audioDefaultsRestored", report.audio_defaults_restored, &ObjectWriter::boolean);
    w.optional<std::string>("message", report.message, &ObjectWriter::text);
    w.optional<std::string>("toolPath", report.tool_path, &ObjectWriter::text);
    w.optional<std::string>("infPath", report.inf_path, &ObjectWriter::text);
    w.optional<std::string>("stdout", report.stdout_text, &ObjectWriter::text);
    w.optional<std::string>("stderr", report.stderr_text, &ObjectWriter::text);
    return w.finish();
}

std::string setup_error_text(const SetupError& error) {
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            // The final else stands for ReadChildExitCode without naming it. A new alternative in
            // the variant needs its own branch above that else, here and in setup_error_status, or
            // it is treated as an unreadable exit code.
            if constexpr (std::is_same_v<K, SetupError::PayloadStaging>) {
                return fmt::format("failed to stage the authenticated driver payload: {}", kind.error.text());
            } else if constexpr (std::is_same_v<K, SetupError::ManagerPathWithoutParent>) {
                return fmt::format("staged driver manager path has no parent directory: {}", kind.path);
            } else if constexpr (std::is_same_v<K, SetupError::ManagerLaunch>) {
                return fmt::format("failed to launch driver manager: {}", kind.error.text());
            } else if constexpr (std::is_same_v<K, SetupError::CurrentExecutable>) {
                return fmt::format("failed to resolve current executable path: {}", kind.error.text());
            } else if constexpr (std::is_same_v<K, SetupError::ElevationCancelled>) {
                return std::string(text::kUacCancelled);
            } else if constexpr (std::is_same_v<K, SetupError::ElevationRequest>) {
                return fmt::format("failed to request administrator permission: {}", system_error_text(kind.error));
            } else {
                return fmt::format("failed to read elevated setup exit code: {}", system_error_text(kind.error));
            }
        },
        error.kind);
}

// The returned view points at a string literal, so it outlives the error. With failure_code 43 a
// failed manager launch gives 43, but a staging failure still gives 41 and a cancelled prompt
// still gives 30.
std::pair<std::string_view, std::int32_t> setup_error_status(const SetupError& error, std::int32_t failure_code) {
    return std::visit(
        [failure_code](const auto& kind) -> std::pair<std::string_view, std::int32_t> {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SetupError::PayloadStaging> ||
                          std::is_same_v<K, SetupError::ManagerPathWithoutParent>) {
                // install_child_result turns a child's exit code 41 back into this same status
                // word, so the two must change together.
                return {"payload_staging_failed", 41};
            } else if constexpr (std::is_same_v<K, SetupError::ManagerLaunch>) {
                return {"driver_manager_launch_failed", failure_code};
            } else if constexpr (std::is_same_v<K, SetupError::CurrentExecutable>) {
                return {"current_exe_failed", failure_code};
            } else if constexpr (std::is_same_v<K, SetupError::ElevationCancelled>) {
                return {"uac_cancelled", 30};
            } else if constexpr (std::is_same_v<K, SetupError::ElevationRequest>) {
                return {"elevation_launch_failed", failure_code};
            } else {
                return {"child_exit_code_failed", failure_code};
            }
        },
        error.kind);
}

// The exit code does not set the ok flag: a report with code 0 still says not ok until its builder
// sets it.
CorvaneHelperReport plain_report(std::string_view action, std::string_view status, std::int32_t exit_code) {
    CorvaneHelperReport report;
    report.action = std::string(action);
    report.status = std::string(status);
    report.exit_code = exit_code;
    return report;
}

CorvaneHelperReport manager_output_report(bool driver_installed, std::int32_t vantrel_exit_code,
                                          const StagedPaths& payload) {
    CorvaneHelperReport report = plain_report("install", "installing", 42);
    report.driver_installed = driver_installed;
    report.vantrel_exit_code = vantrel_exit_code;
    // The paths are stored as converted text, so the report stays readable after the staging
    // directory has been removed.
    report.tool_path = setup::narrow(payload.manager_path);
    report.inf_path = setup::narrow(payload.inf_path);
    return report;
}

}  // namespace ostrelle::corvane
