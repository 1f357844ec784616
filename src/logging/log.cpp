/*
 * Carries log events from the calling thread to the installed sinks. The sink list is never
 * altered in place: a change builds a new vector and swaps it in under the mutex, while enabled
 * and emit take a snapshot and call the sinks without the lock. A SinkRegistration keeps its sink
 * in the list for as long as it lives, and events of the platform layer are converted and sent
 * down the same path.
 */
#include "logging/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/log_sink.h"

namespace ostrelle::logging {

namespace {

// The list starts as an empty vector, not as null, so readers can walk it without a check.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
        std::make_shared<const std::vector<std::shared_ptr<Sink>>>();
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: threads may log during process exit
    return *r;
}

// The lock covers only the copy of the pointer, so a sink can change registrations from inside
// write without a deadlock. An emit that took its snapshot before a removal may still write to the
// removed sink, which the snapshot keeps alive.
std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> snapshot() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    return r.sinks;
}

void change_sinks(const std::shared_ptr<Sink>& sink, bool add) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto next = std::make_shared<std::vector<std::shared_ptr<Sink>>>(*r.sinks);
    if (add) {
        next->push_back(sink);
    } else {
        // Every entry with this pointer goes, so a sink registered twice is gone once the first of
        // its registrations ends.
        next->erase(std::remove(next->begin(), next->end(), sink), next->end());
    }
    // The caller still holds the sink, so dropping the old list does not run the sink's destructor
    // under the mutex.
    r.sinks = std::move(next);
}

std::atomic<std::uint64_t> next_thread_number{1};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

Field text_field(std::string_view name, std::string_view value) {
    return Field{std::string(name), std::string(value), true};
}

const Field* Record::find(std::string_view name) const {
    for (const Field& f : fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

SinkRegistration::SinkRegistration(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
    if (sink_) change_sinks(sink_, true);
}

// The list stays as it is; the moved-from pointer is empty, so only the new owner removes the
// sink.
SinkRegistration::SinkRegistration(SinkRegistration&& other) noexcept : sink_(std::move(other.sink_)) {}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
    if (this != &other) {
        // Removal finds the sink by its pointer, so it must come before the pointer is
        // overwritten. The sink taken over is already in the list and is not added again.
        if (sink_) change_sinks(sink_, false);
        sink_ = std::move(other.sink_);
    }
    return *this;
}

SinkRegistration::~SinkRegistration() {
    if (sink_) change_sinks(sink_, false);
}

bool enabled(Level level, std::string_view target) {
    const auto sinks = snapshot();
    return std::any_of(sinks->begin(), sinks->end(), [&](const auto& s) { return s->wants(level, target); });
}

void emit(Level level, std::string_view target, const char* file, std::uint32_t line, std::string message,
          std::vector<Field> fields) {
    const auto sinks = snapshot();
    // A null file becomes an empty text, since a std::string must not be built from null. The
    // thread number has to be taken here, on the logging thread.
    Record record{level, std::string(target), file ? file : "", line, std::move(message), std::move(fields),
                  current_thread_number()};
    for (const auto& sink : *sinks) {
        // Each sink is asked again, because enabled only tells that at least one of them wants the
        // event.
        if (sink->wants(level, record.target)) sink->write(record);
    }
}

namespace {

bool platform_wants(platform::LogLevel level, std::string_view target) {
    // The cast relies on both level enums using the same numbers, Error = 1 to Trace = 5, so they
    // must change together.
    return enabled(static_cast<Level>(level), target);
}

void platform_write(platform::LogLevel level, std::string_view target, const char* file, std::uint32_t line,
                    std::string message, std::vector<platform::LogField> fields) {
    std::vector<Field> converted;
    converted.reserve(fields.size());
    for (auto& f : fields) converted.push_back(Field{std::move(f.name), std::move(f.value), f.quoted});
    emit(static_cast<Level>(level), target, file, line, std::move(message), std::move(converted));
}

// Whatever links the logging layer also gets the platform layer's own lines.
const bool platform_lines_routed = (platform::set_log_sink({&platform_wants, &platform_write}), true);

}  // namespace

std::uint64_t current_thread_number() {
    // fetch_add returns the old value, so the first thread gets 1. Relaxed order is enough because
    // the numbers only need to differ.
    thread_local const std::uint64_t number = next_thread_number.fetch_add(1, std::memory_order_relaxed);
    return number;
}

void CapturingSink::write(const Record& record) {
    std::lock_guard<std::mutex> g(mutex_);
    records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
    std::lock_guard<std::mutex> g(mutex_);
    return records_;
}

std::size_t CapturingSink::count(Level level, std::string_view target, std::string_view message) const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record& r) {
        return r.level == level && r.target == target && r.message == message;
    }));
}

void CapturingSink::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    records_.clear();
}

// sink_ is declared first, so it is ready when the registration copies it, and on destruction the
// registration ends before sink_ is let go.
LogCapture::LogCapture() : sink_(std::make_shared<CapturingSink>()), registration_(sink_) {}

}  // namespace ostrelle::logging
