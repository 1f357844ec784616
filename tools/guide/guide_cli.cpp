/*
 * Command-line front end for the guide's record, process and monitor operations. The arguments are
 * parsed into a verb with its options, the required ones are checked, and the verb then runs
 * against the supplied context. Results go to out as one JSON object per line, while usage text
 * and errors go to err, so out stays machine-readable. The exit code is 0 for success, 1 for a
 * failed operation and 2 for wrong usage. Only monitor starts a thread here, and it is joined
 * before the function returns.
 */
#include "guide_cli.h"

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include "audio/noise/processor/noise_cancellation.h"
#include "base/base64.h"
#include "base/json.h"
#include "guide/monitor.h"
#include "guide/recording.h"

namespace ostrelle::tools {

namespace {

constexpr const char* kUsage =
    "usage: ostrelle-guide record --device ID --ms N\n"
    "       ostrelle-guide process --in FILE.wav --env KEYWORD [--out-dir DIR]\n"
    "       ostrelle-guide monitor --device ID --ms N\n";

struct Command {
    std::string verb;
    std::map<std::string, std::string> options;
};

// Expects a verb followed by name and value pairs. An unknown verb, a name the verb does not
// allow, a repeated name or a name without a value gives nullopt. Missing required options are not
// noticed here; the caller checks those.
std::optional<Command> parse(const std::vector<std::string>& arguments,
                             const std::map<std::string, std::vector<std::string>>& allowed) {
    if (arguments.empty() || !allowed.count(arguments[0])) return std::nullopt;
    Command c{arguments[0], {}};
    const auto& names = allowed.at(c.verb);
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        const std::string& name = arguments[i];
        if (i + 1 >= arguments.size() || std::find(names.begin(), names.end(), name) == names.end() ||
            c.options.count(name)) {
            return std::nullopt;
        }
        c.options[name] = arguments[i + 1];
    }
    return c;
}

// Accepts digits only, through to the end of the text: empty text, "-5", "10ms" and values beyond
// 32 bits all give nullopt.
std::optional<std::uint32_t> milliseconds(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int failed(std::ostream& err, const base::Error& error) {
    err << "ostrelle-guide: " << error.chain() << "\n";
    return 1;
}

// A failed open leaves the stream in an error state and turns the write into a no-op, so the
// single check covers both.
base::Status write_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream stream(file, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!stream) return base::fail("Cannot write " + file.string());
    return {};
}

// Writes each event as one JSON line. It keeps only a reference to the stream, which must outlive
// it.
class PrintingSink final : public guide::GuideEventSink {
public:
    explicit PrintingSink(std::ostream& out) : out_(out) {}
    void emit_to(std::string_view window, std::string_view event, const base::Json& payload) override {
        base::Json line = base::Json::object();
        line["window"] = window;
        line["event"] = event;
        line["payload"] = payload;
        // The line is built from local data before locking; the lock keeps lines from concurrent
        // events from mixing.
        std::lock_guard lock(mutex_);
        out_ << base::dump_json(line, -1) << "\n";
    }

private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace

int run_guide_cli(const std::vector<std::string>& arguments, const guide::GuideContext& context,
                  const guide::ProcessorFactory& processors, std::ostream& out, std::ostream& err) {
    const auto command = parse(arguments, {{"record", {"--device", "--ms"}},
                                           {"process", {"--in", "--env", "--out-dir"}},
                                           {"monitor", {"--device", "--ms"}}});
    if (!command) {
        err << kUsage;
        return 2;
    }
    const auto& o = command->options;
    std::uint32_t ms = 0;
    if (command->verb == "process") {
        if (!o.count("--in") || !o.count("--env")) {
            err << kUsage;
            return 2;
        }
    } else {
        // Both record and monitor need a device and a valid duration; a missing --ms and a
        // malformed one are treated alike.
        const auto given = o.count("--ms") ? milliseconds(o.at("--ms")) : std::nullopt;
        if (!o.count("--device") || !given) {
            err << kUsage;
            return 2;
        }
        ms = *given;
    }

    if (command->verb == "record") {
        auto recording = guide::guide_record_sample(context, o.at("--device"), ms);
        if (!recording) return failed(err, recording.error());
        out << base::dump_json(recording->to_json(), -1) << "\n";
        return 0;
    }
    if (command->verb == "process") {
        std::ifstream in(o.at("--in"), std::ios::binary);
        if (!in) return failed(err, base::Error("Cannot read " + o.at("--in")));
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto result = guide::guide_process_recording(base::base64_encode(bytes), o.at("--env"),
                                                     audio::noise::kEmbeddedModelSource, processors);
        if (!result) return failed(err, result.error());
        // The files are written before the JSON is printed, so a failed write ends with an error
        // and no result line.
        if (o.count("--out-dir")) {
            const std::filesystem::path dir = o.at("--out-dir");
            std::error_code ec;
            // The error code is not inspected: if the directory cannot be created, the write below
            // fails and reports it.
            std::filesystem::create_directories(dir, ec);
            // The pairs hold pointers, which avoids copying the encoded audio.
            for (const auto& [name, text] : {std::pair{"original.wav", &result->original_wav_base64},
                                             std::pair{"clean.wav", &result->clean_wav_base64}}) {
                if (auto written = write_file(dir / name, *base::base64_decode(*text)); !written) {
                    return failed(err, written.error());
                }
            }
        }
        out << base::dump_json(result->to_json(), -1) << "\n";
        return 0;
    }
    // monitor: runs for the given time on the context's clock, then stops. The loop runs here rather
    // than in the program's monitor slot, which only logs how it ended: a device that cannot be
    // opened, or a stream that fails, is this verb's error.
    auto sink = std::make_shared<PrintingSink>(out);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<base::Status>();
    // The worker owns shares of the flag, the sink and the status, but refers to the context
    // directly, so the context must stay alive until the join.
    auto thread = context.threads.spawn("guide-monitor", [&context, device = o.at("--device"), stop, sink, ended] {
        *ended = guide::guide_input_monitor_worker(context, device, stop, *sink);
    });
    if (!thread) return failed(err, thread.error().context("Failed to start the monitor thread"));
    context.clock.sleep_for(std::chrono::milliseconds(ms));
    // The flag has to be set before joining, since it is what tells the worker to finish.
    stop->store(true);
    (void)thread->join();
    // The status is a plain object written by the worker without a lock; reading it is valid only
    // because the join has completed.
    if (!*ended) return failed(err, ended->error());
    return 0;
}

}  // namespace ostrelle::tools
