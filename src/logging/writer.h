// The non-blocking half of the pipeline: callers format a line on their own thread and hand it to
// a bounded queue; the writer thread takes lines one by one and writes each into its LineWriter.
// A full queue drops the line and counts it, so logging never waits for the disk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "logging/filter.h"
#include "logging/line_format.h"
#include "logging/log.h"
#include "logging/rotating_file.h"

namespace ostrelle::logging {

inline constexpr std::size_t kLogQueueLimit = 128'000;
inline constexpr std::string_view kWriterThreadName = "ostrelle-log-writer";

class NonBlockingWriter {
public:
    // Starts the writer thread. Fails only when the thread cannot be started.
    static base::Result<std::shared_ptr<NonBlockingWriter>> start(std::unique_ptr<LineWriter> writer);

    ~NonBlockingWriter();
    NonBlockingWriter(const NonBlockingWriter&) = delete;
    NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

    // Queues a line without waiting; false when the queue was full (or the writer stopped) and the
    // line was dropped.
    bool submit(std::string line);

    // Lines dropped so far.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // Writes every queued line, then ends the writer thread. Lines submitted afterwards are dropped.
    void stop();

private:
    // Nothing on the queue asks the writer thread to end once it has written what came before.
    using Message = std::optional<std::string>;

    explicit NonBlockingWriter(base::Sender<Message> sender);
    void run(std::unique_ptr<LineWriter> writer, base::Receiver<Message> receiver);

    // The bound is kept by this count rather than by a bounded channel, so that an idle queue
    // holds no room for 128,000 lines.
    std::atomic<std::size_t> queued_{0};
    base::Sender<Message> sender_;
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex stop_mutex_;
    std::thread thread_;
};

// The sink of the file pipeline: filters, formats on the calling thread, and queues.
class FileSink final : public Sink {
public:
    FileSink(LevelFilter filter, WallClock wall_clock, std::shared_ptr<NonBlockingWriter> writer);

    void write(const Record& record) override;
    bool wants(Level level, std::string_view target) const override { return filter_.allows(level, target); }

private:
    LevelFilter filter_;
    WallClock wall_clock_;
    std::shared_ptr<NonBlockingWriter> writer_;
};

}  // namespace ostrelle::logging
