/*
 * Turns the argument list into an Options value, stopping at the first bad argument with a message
 * that names it. parse_options() walks the flags in order and lets small helpers convert numbers
 * and the microphone format, each insisting that its whole text is used. A repeated flag
 * overwrites its earlier value. Rules that join two options are applied after the last argument,
 * so the order of flags does not matter for them.
 */
#include "options.h"

#include <charconv>

#include <fmt/format.h>

namespace ostrelle::harness {

namespace {

base::Result<double> seconds_value(std::string_view flag, std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Comparing `end` rejects trailing text such as "5s". Writing the test as !(value >= 0) also
    // catches NaN, for which every comparison is false, and the upper bound catches infinity.
    if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0) || value > 86400) {
        return base::fail(fmt::format("{} needs a number of seconds between 0 and 86400, not '{}'", flag, text));
    }
    return value;
}

// True only if all of the text is a number that fits T. For a 16-bit T, "70000" is out of range
// and fails, as does "2x", where parsing stops early.
template <class T>
bool whole(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

base::Status mic_format(std::string_view text, Options& o) {
    const auto bad = [&] {
        return base::fail(fmt::format("--mic-format needs RATE:CH:FMT such as 44100:2:I16, not '{}'", text));
    };
    const auto first = text.find(':');
    // Carries npos over when the first colon is missing, so the single check below covers both.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return bad();
    // For "44100:2:I16" the colons are at 5 and 7, so the rate is characters 0 to 4, the channel
    // count is character 6 and the format name starts at 8.
    if (!whole(text.substr(0, first), o.mic_rate) || o.mic_rate == 0 || o.mic_rate > 768000) return bad();
    if (!whole(text.substr(first + 1, second - first - 1), o.mic_channels) || o.mic_channels == 0 ||
        o.mic_channels > 32) {
        return bad();
    }
    const std::string_view name = text.substr(second + 1);
    for (auto f : {platform::SampleFormat::I8, platform::SampleFormat::I16, platform::SampleFormat::I32,
                   platform::SampleFormat::I64, platform::SampleFormat::U8, platform::SampleFormat::U16,
                   platform::SampleFormat::U32, platform::SampleFormat::U64, platform::SampleFormat::F32,
                   platform::SampleFormat::F64}) {
        // The name must match exactly. An extra colon stays part of the name and so matches no
        // format.
        if (platform::sample_format_name(f) == name) {
            o.mic_format = f;
            return {};
        }
    }
    return bad();
}

}  // namespace

base::Result<Options> parse_options(std::span<const std::string> args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument and moves i onto it, so the loop's own increment goes on to the
        // following flag. `arg` still refers to the flag, which keeps later messages right.
        auto value = [&]() -> base::Result<std::string> {
            if (i + 1 >= args.size()) return base::fail(fmt::format("{} needs a value", arg));
            return args[++i];
        };
        auto seconds_of = [&](std::optional<double>& slot) -> base::Status {
            auto v = value();
            if (!v) return base::fail(v.error());
            auto s = seconds_value(arg, *v);
            if (!s) return base::fail(s.error());
            slot = *s;
            return {};
        };
        base::Status done;
        if (arg == "--mic") {
            auto v = value();
            if (!v) return base::fail(v.error());
            o.mic = *v;
        } else if (arg == "--mic-format") {
            auto v = value();
            if (!v) return base::fail(v.error());
            done = mic_format(*v, o);
        } else if (arg == "--record") {
            auto v = value();
            if (!v) return base::fail(v.error());
            o.record = *v;
        } else if (arg == "--monitor") {
            auto v = value();
            if (!v) return base::fail(v.error());
            o.monitor = *v;
        } else if (arg == "--seconds") {
            std::optional<double> s;
            done = seconds_of(s);
            // seconds_value() accepts 0, which suits an event at the very start but not the length
            // of a run.
            if (done && *s <= 0) done = base::fail("--seconds needs a positive number");
            if (done) o.seconds = *s;
        } else if (arg == "--install-driver-at") {
            done = seconds_of(o.install_driver_at);
        } else if (arg == "--unplug-at") {
            done = seconds_of(o.unplug_at);
        } else if (arg == "--default-change-at") {
            done = seconds_of(o.default_change_at);
        } else if (arg == "--manual") {
            o.manual = true;
        } else if (arg == "--no-driver") {
            o.no_driver = true;
        } else if (arg == "--busy") {
            o.busy = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else {
            return base::fail(fmt::format("unknown argument '{}'", arg));
        }
        // Errors from the helpers that fill `done` all leave here.
        if (!done) return base::fail(done.error());
    }
    // A later installation only makes sense on a machine that starts without the driver, so it
    // implies --no-driver.
    if (o.install_driver_at) o.no_driver = true;
    return o;
}

}  // namespace ostrelle::harness
