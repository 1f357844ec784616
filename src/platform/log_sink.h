// Lines the platform layer itself logs (a thread ended by an exception, the page server's
// connections, a browser window gone). Logging stands on the platform (its file goes through the
// platform's files), so the platform does not call it: the logging layer hands it this sink when
// it is linked in, and until a sink is set such lines go nowhere.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrelle::platform {

// The same levels, by number, as the logging layer's.
enum class LogLevel : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogField {
    std::string name;
    std::string value;
    bool quoted = false;  // a bare text, written in double quotes
};

template <class T>
LogField log_field(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return LogField{std::string(name), value ? "true" : "false", false};
    } else {
        return LogField{std::string(name), fmt::format("{}", value), false};
    }
}
inline LogField log_text_field(std::string_view name, std::string_view value) {
    return LogField{std::string(name), std::string(value), true};
}

struct LogSink {
    bool (*wants)(LogLevel level, std::string_view target) = nullptr;
    void (*write)(LogLevel level, std::string_view target, const char* file, std::uint32_t line, std::string message,
                  std::vector<LogField> fields) = nullptr;
};

// Replaces the sink; any thread, at any time.
void set_log_sink(LogSink sink);
bool log_wanted(LogLevel level, std::string_view target);
void log(LogLevel level, std::string_view target, const char* file, std::uint32_t line, std::string message,
         std::vector<LogField> fields);

}  // namespace ostrelle::platform

#define OSTRELLE_PLATFORM_LOG(level, target, message, ...)                                              \
    do {                                                                                                \
        if (::ostrelle::platform::log_wanted((level), (target))) {                                      \
            ::ostrelle::platform::log((level), (target), __FILE__, __LINE__, (message), {__VA_ARGS__}); \
        }                                                                                               \
    } while (false)
#define PLATFORM_LOG_ERROR(target, message, ...) \
    OSTRELLE_PLATFORM_LOG(::ostrelle::platform::LogLevel::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PLATFORM_LOG_WARN(target, message, ...) \
    OSTRELLE_PLATFORM_LOG(::ostrelle::platform::LogLevel::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PLATFORM_LOG_INFO(target, message, ...) \
    OSTRELLE_PLATFORM_LOG(::ostrelle::platform::LogLevel::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define PLATFORM_LOG_DEBUG(target, message, ...) \
    OSTRELLE_PLATFORM_LOG(::ostrelle::platform::LogLevel::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
