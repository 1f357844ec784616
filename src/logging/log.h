// The one logging interface of the program: structured events with a level, a target, a message
// and named fields. Events are filtered and formatted on the calling thread and handed to the
// installed sinks; the file sink queues them for the writer thread and never blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace ostrelle::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// A named field. Display values (paths, error texts, numbers, booleans) are written plainly;
// a bare text such as a dotted event id is written quoted with backslash escapes.
struct Field {
    std::string name;
    std::string value;
    bool quoted = false;
};

template <class T>
Field field(std::string_view name, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Field{std::string(name), value ? "true" : "false", false};
    } else {
        return Field{std::string(name), fmt::format("{}", value), false};
    }
}

// A field given as a bare text: written in double quotes.
Field text_field(std::string_view name, std::string_view value);
inline Field event_id(std::string_view id) { return text_field("event", id); }

struct Record {
    Level level = Level::Info;
    std::string target;
    std::string file;
    std::uint32_t line = 0;
    std::string message;
    std::vector<Field> fields;
    std::uint64_t thread_number = 0;

    const Field* find(std::string_view name) const;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Called on the logging thread; must not block.
    virtual void write(const Record& record) = 0;
    // The most verbose level this sink wants for a target.
    virtual bool wants(Level level, std::string_view target) const = 0;
};

// Adds a sink to the process-wide pipeline; the returned guard removes it.
class SinkRegistration {
public:
    SinkRegistration() = default;
    explicit SinkRegistration(std::shared_ptr<Sink> sink);
    SinkRegistration(SinkRegistration&& other) noexcept;
    SinkRegistration& operator=(SinkRegistration&& other) noexcept;
    SinkRegistration(const SinkRegistration&) = delete;
    SinkRegistration& operator=(const SinkRegistration&) = delete;
    ~SinkRegistration();

private:
    std::shared_ptr<Sink> sink_;
};

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message,
          std::vector<Field> fields);

// Small per-thread number shown in log lines as ThreadId(NN); assigned on a thread's first event.
std::uint64_t current_thread_number();

// Records every event in memory, whatever the file filter says. For tests.
class CapturingSink final : public Sink {
public:
    void write(const Record& record) override;
    bool wants(Level, std::string_view) const override { return true; }

    std::vector<Record> records() const;
    // Events of exactly `level` in `target` whose message equals `message`.
    std::size_t count(Level level, std::string_view target, std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Installs a CapturingSink for the lifetime of the scope.
class LogCapture {
public:
    LogCapture();
    CapturingSink& sink() { return *sink_; }
    std::vector<Record> records() const { return sink_->records(); }
    std::size_t count(Level level, std::string_view target, std::string_view message) const {
        return sink_->count(level, target, message);
    }

private:
    std::shared_ptr<CapturingSink> sink_;
    SinkRegistration registration_;
};

}  // namespace ostrelle::logging

#define OSTRELLE_LOG(level, target, message, ...)                                                        \
    do {                                                                                                  \
        if (::ostrelle::logging::enabled((level), (target))) {                                            \
            ::ostrelle::logging::emit((level), (target), __FILE__, __LINE__, (message), {__VA_ARGS__});    \
        }                                                                                                 \
    } while (false)

#define LOG_ERROR(target, message, ...) OSTRELLE_LOG(::ostrelle::logging::Level::Error, target, message __VA_OPT__(,) __VA_ARGS__)
#define LOG_WARN(target, message, ...) OSTRELLE_LOG(::ostrelle::logging::Level::Warn, target, message __VA_OPT__(,) __VA_ARGS__)
#define LOG_INFO(target, message, ...) OSTRELLE_LOG(::ostrelle::logging::Level::Info, target, message __VA_OPT__(,) __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) OSTRELLE_LOG(::ostrelle::logging::Level::Debug, target, message __VA_OPT__(,) __VA_ARGS__)
#define LOG_TRACE(target, message, ...) OSTRELLE_LOG(::ostrelle::logging::Level::Trace, target, message __VA_OPT__(,) __VA_ARGS__)
