/*
 * Moves log lines from the calling threads to one writer thread. FileSink formats a record and
 * submits it, the channel carries it, and run writes it through the LineWriter that the thread
 * owns. An empty message queued by stop ends the thread after the lines ahead of it.
 */
#include "logging/writer.h"

#include <system_error>

#include "platform/thread.h"

namespace ostrelle::logging {

base::Result<std::shared_ptr<NonBlockingWriter>> NonBlockingWriter::start(std::unique_ptr<LineWriter> writer) {
    auto [sender, receiver] = base::unbounded<Message>();
    std::shared_ptr<NonBlockingWriter> self(new NonBlockingWriter(std::move(sender)));
    try {
        // The thread gets a bare pointer, not a share in the object, so it cannot keep the object
        // alive; the destructor joins it before the members go away.
        self->thread_ = std::thread(&NonBlockingWriter::run, self.get(), std::move(writer), std::move(receiver));
    } catch (const std::system_error& e) {
        return base::fail(base::Error(std::string("failed to start the log writer thread: ") + e.what()));
    }
    return self;
}

NonBlockingWriter::NonBlockingWriter(base::Sender<Message> sender) : sender_(std::move(sender)) {}

NonBlockingWriter::~NonBlockingWriter() {
    stop();
}

bool NonBlockingWriter::submit(std::string line) {
    // fetch_add returns the count before this line: 127,999 is accepted, 128,000 is refused and
    // the increment undone below.
    if (queued_.fetch_add(1, std::memory_order_relaxed) < kLogQueueLimit) {
        if (sender_.try_send(Message(std::move(line)))) return true;
    }
    queued_.fetch_sub(1, std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void NonBlockingWriter::stop() {
    // Makes concurrent calls take turns, so only one joins the thread.
    std::lock_guard<std::mutex> serial(stop_mutex_);
    if (!thread_.joinable()) return;
    (void)sender_.send(std::nullopt);
    thread_.join();
}

void NonBlockingWriter::run(std::unique_ptr<LineWriter> writer, base::Receiver<Message> receiver) {
    platform::set_current_thread_name(kWriterThreadName);
    while (true) {
        auto message = receiver.recv();
        // Ends on a closed channel as well as on the empty message.
        if (!message || !message->has_value()) return;
        queued_.fetch_sub(1, std::memory_order_relaxed);
        try {
            // A line that cannot be written is lost; the writer goes on with the next one.
            (void)writer->write(**message);
        } catch (...) {
        }
    }
}

FileSink::FileSink(LevelFilter filter, WallClock wall_clock, std::shared_ptr<NonBlockingWriter> writer)
    : filter_(std::move(filter)), wall_clock_(std::move(wall_clock)), writer_(std::move(writer)) {}

void FileSink::write(const Record& record) {
    writer_->submit(format_line(record, wall_clock_()));
}

}  // namespace ostrelle::logging
