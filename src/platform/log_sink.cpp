#include "platform/log_sink.h"

#include <utility>

namespace ostrelle::platform {

namespace {
// Two words, each read on its own: a line may meet the new wants and the old write (or the other
// way round) while the sink changes, which both accept.
std::atomic<bool (*)(LogLevel, std::string_view)> g_wants{nullptr};
std::atomic<decltype(LogSink::write)> g_write{nullptr};
}  // namespace

void set_log_sink(LogSink sink) {
    g_write.store(sink.write, std::memory_order_release);
    g_wants.store(sink.wants, std::memory_order_release);
}

bool log_wanted(LogLevel level, std::string_view target) {
    auto* wants = g_wants.load(std::memory_order_acquire);
    return wants != nullptr && wants(level, target);
}

void log(LogLevel level, std::string_view target, const char* file, std::uint32_t line, std::string message,
         std::vector<LogField> fields) {
    auto* write = g_write.load(std::memory_order_acquire);
    if (write != nullptr) write(level, target, file, line, std::move(message), std::move(fields));
}

}  // namespace ostrelle::platform
