/*
 * Turns a JSON machine description into a SimConfig, starting from built-in defaults so that a
 * missing key leaves its default in place. config_from_environment picks between default_config
 * and load_description, which reads the file and hands its text to parse_description. That one
 * checks the keys of each section and passes the environment and audio sections to helpers that
 * write into the config. The checks report the offending key by its JSON path, and the first
 * failure ends the parse, so a partly filled config is not returned.
 */
#include "platform/sim/description.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/json.h"

namespace ostrelle::platform::sim {

namespace {

using base::Json;

// The lookup goes through the map that was passed in, not through getenv, and an empty variable
// counts as unset. With XDG_DATA_HOME=/d the root is /d/ostrelle-sim; with only HOME=/home/u it is
// /home/u/.local/share/ostrelle-sim.
std::filesystem::path default_root(const EnvironmentMap& env) {
    if (auto it = env.find("XDG_DATA_HOME"); it != env.end() && !it->second.empty()) {
        return std::filesystem::path(it->second) / "ostrelle-sim";
    }
    if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) {
        return std::filesystem::path(it->second) / ".local" / "share" / "ostrelle-sim";
    }
    // The error_code overload keeps an unusable temporary directory from throwing out of a
    // function that has no way to report it.
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / "ostrelle-sim";
}

// Refuses any key of `object` not in `known`, naming it with its section.
base::Status check_keys(const Json& object, std::string_view section, std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (std::string_view k : known) found = found || key == k;
        if (!found) {
            // An empty section stands for the top level, so a misspelt "rooot" is reported as
            // "rooot", and a misspelt "pacng" inside audio as "audio.pacng".
            return base::fail(section.empty() ? fmt::format("unknown key \"{}\"", key)
                                              : fmt::format("unknown key \"{}.{}\"", section, key));
        }
    }
    return {};
}

base::Status expect_object(const Json& value, std::string_view name) {
    if (!value.is_object()) return base::fail(fmt::format("\"{}\" must be an object", name));
    return {};
}

// An absent key is a success and leaves `out` untouched, so the caller loads the default into
// `out` first. Numbers, texts and null are refused, not converted.
base::Status read_bool(const Json& section, std::string_view section_name, const char* key, bool& out) {
    auto it = section.find(key);
    if (it == section.end()) return {};
    if (!it->is_boolean()) return base::fail(fmt::format("\"{}.{}\" must be true or false", section_name, key));
    out = it->get<bool>();
    return {};
}

// Replaces config.environment, then applies the variables in turn. Given a process environment of
// NO_COLOR=1 and LANG=C, the variables { "NO_COLOR": null, "MODE": "x" } leave LANG=C and MODE=x;
// with "inherit" false only MODE=x remains. The root was already chosen from the process
// environment, so a HOME set here does not move it.
base::Status apply_environment(const Json& section, const EnvironmentMap& process_environment, SimConfig& config) {
    if (auto ok = expect_object(section, "environment"); !ok) return ok;
    if (auto ok = check_keys(section, "environment", {"inherit", "variables"}); !ok) return ok;
    bool inherit = true;
    if (auto ok = read_bool(section, "environment", "inherit", inherit); !ok) return ok;
    config.environment = inherit ? process_environment : EnvironmentMap{};

    auto vars = section.find("variables");
    if (vars == section.end()) return {};
    if (auto ok = expect_object(*vars, "environment.variables"); !ok) return ok;
    for (const auto& [name, value] : vars->items()) {
        // An equals sign ends the name in a NAME=value entry, so a name that holds one could not
        // be told from its value.
        if (name.empty() || name.find('=') != std::string::npos) {
            return base::fail(fmt::format("\"environment.variables\" has an invalid variable name \"{}\"", name));
        }
        // Erasing a name that is not there does nothing, so null is accepted with "inherit" false
        // too. An empty text is different: the variable stays, set to nothing.
        if (value.is_null()) {
            config.environment.erase(name);
        } else if (value.is_string()) {
            config.environment.insert_or_assign(name, value.get<std::string>());
        } else {
            return base::fail(fmt::format("\"environment.variables.{}\" must be a text or null", name));
        }
    }
    return {};
}

// Both bounds are inclusive. The type test comes first and stops the evaluation, so the get calls
// see unsigned integers only: -1, 2.0 and "2" all fail there.
base::Result<std::uint32_t> read_unsigned(const Json& value, const std::string& name, std::uint32_t low,
                                          std::uint32_t high) {
    // The range is tested on 64 bits, before the narrowing cast: 4294967296 is refused here, where
    // a cast made first would have turned it into 0.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < low || value.get<std::uint64_t>() > high) {
        return base::fail(fmt::format("\"{}\" must be a whole number from {} to {}", name, low, high));
    }
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

base::Result<double> read_number(const Json& value, const std::string& name, double low, double high) {
    if (!value.is_number() || value.get<double>() < low || value.get<double>() > high) {
        return base::fail(fmt::format("\"{}\" must be a number from {} to {}", name, low, high));
    }
    return value.get<double>();
}

std::string kinds_message(const std::string& name) {
    return fmt::format("\"{}.kind\" must be \"silence\", \"sine\", \"noise\", \"wav\" or \"host\"", name);
}

// Reads the kind first because it decides which other keys are legal. `name` is the JSON path of
// the source, such as audio.devices[0].source, and prefixes the messages.
base::Result<SimAudioSource> read_source(const Json& value, const std::string& name,
                                         const std::filesystem::path& base_dir) {
    if (auto ok = expect_object(value, name); !ok) return base::fail(ok.error());
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) {
        return base::fail(kinds_message(name));
    }
    const std::string which = kind->get<std::string>();
    SimAudioSource source;
    if (which == "silence") {
        if (auto ok = check_keys(value, name, {"kind"}); !ok) return base::fail(ok.error());
    } else if (which == "sine" || which == "noise") {
        const bool sine = which == "sine";
        // The allowed keys follow the kind, so the frequency branch below is reached only for a
        // sine and the seed branch only for noise. A seed given to a sine is an error, not
        // ignored.
        if (auto ok = check_keys(value, name, {"kind", "amplitude", sine ? "frequency" : "seed"}); !ok) {
            return base::fail(ok.error());
        }
        // The factory sets the defaults, and keys that are present overwrite single fields. {
        // "kind": "sine", "amplitude": 0.5 } therefore gives 440 Hz at 0.5.
        source = sine ? SimAudioSource::sine(440.0, 0.25) : SimAudioSource::noise(0.25);
        if (auto it = value.find("amplitude"); it != value.end()) {
            auto amplitude = read_number(*it, name + ".amplitude", 0.0, 1.0);
            if (!amplitude) return base::fail(amplitude.error());
            source.amplitude = *amplitude;
        }
        if (auto it = value.find("frequency"); it != value.end()) {
            auto frequency = read_number(*it, name + ".frequency", 0.0, 1e6);
            if (!frequency) return base::fail(frequency.error());
            source.frequency = *frequency;
        }
        if (auto it = value.find("seed"); it != value.end()) {
            auto seed = read_unsigned(*it, name + ".seed", 0, 0xFFFFFFFFu);
            if (!seed) return base::fail(seed.error());
            source.seed = *seed;
        }
    } else if (which == "wav") {
        if (auto ok = check_keys(value, name, {"kind", "file", "loop"}); !ok) return base::fail(ok.error());
        const auto file = value.find("file");
        // An empty file name joined to base_dir would name the directory itself, so it is refused
        // up front.
        if (file == value.end() || !file->is_string() || file->get<std::string>().empty()) {
            return base::fail(fmt::format("\"{}.file\" must be a non-empty text", name));
        }
        bool loop = true;
        if (auto ok = read_bool(value, name, "loop", loop); !ok) return base::fail(ok.error());
        // Joining with operator/ leaves an absolute path as it is and puts base_dir before a
        // relative one. A failure in wav_file fails the whole description, with the key added as
        // context.
        auto wav = SimAudioSource::wav_file(base_dir / std::filesystem::path(file->get<std::string>()), loop);
        if (!wav) return base::fail(wav.error().context(fmt::format("\"{}.file\"", name)));
        source = std::move(*wav);
    } else if (which == "host") {
        if (auto ok = check_keys(value, name, {"kind", "device"}); !ok) return base::fail(ok.error());
        const auto device = value.find("device");
        if (device == value.end() || !device->is_string() || device->get<std::string>().empty()) {
            return base::fail(fmt::format("\"{}.device\" must name the host's capture device (\"default\", \"hw:1,0\"...)",
                                          name));
        }
        source = SimAudioSource::host(device->get<std::string>());
    } else {
        return base::fail(kinds_message(name));
    }
    return source;
}

// Builds one device locally and appends it to `setup` at the end. The flow is settled early
// because the checks on file, host, source and default roles depend on it. Only "name" is
// required. On failure `setup` may already hold roles added here; parse_description then drops the
// whole config.
base::Status read_audio_device(const Json& value, const std::string& name, const std::filesystem::path& base_dir,
                               SimAudio::Setup& setup) {
    if (auto ok = expect_object(value, name); !ok) return ok;
    if (auto ok = check_keys(value, name,
                             {"name", "flow", "id", "rate", "channels", "format", "valid_bits", "buffer", "state",
                              "source", "default", "file", "host"});
        !ok) {
        return ok;
    }
    SimAudioDevice device;
    // Leaves `out` alone when the key is absent and refuses an empty text, so a string that was
    // empty before the call and still is means the key was not given. Flow and state put their
    // default in before the call.
    const auto text = [&](const char* key, std::string& out) -> base::Status {
        auto it = value.find(key);
        if (it == value.end()) return {};
        if (!it->is_string() || it->get<std::string>().empty()) {
            return base::fail(fmt::format("\"{}.{}\" must be a non-empty text", name, key));
        }
        out = it->get<std::string>();
        return {};
    };
    if (auto ok = text("name", device.name); !ok) return ok;
    if (device.name.empty()) return base::fail(fmt::format("\"{}.name\" must be a non-empty text", name));
    if (auto ok = text("id", device.id); !ok) return ok;
    std::string flow = "capture";
    if (auto ok = text("flow", flow); !ok) return ok;
    if (flow != "capture" && flow != "render") {
        return base::fail(fmt::format("\"{}.flow\" must be \"capture\" or \"render\"", name));
    }
    device.flow = flow == "capture" ? AudioFlow::Capture : AudioFlow::Render;

    // These defaults are overwritten one by one below. A device that gives only "rate": 44100
    // keeps two channels, F32 and no buffer size range.
    device.config = {48000, 2, SampleFormat::F32, std::nullopt};
    if (auto it = value.find("rate"); it != value.end()) {
        auto rate = read_unsigned(*it, name + ".rate", 1, 1000000);
        if (!rate) return base::fail(rate.error());
        device.config.sample_rate = *rate;
    }
    if (auto it = value.find("channels"); it != value.end()) {
        auto channels = read_unsigned(*it, name + ".channels", 0, 32);
        if (!channels) return base::fail(channels.error());
        device.config.channels = static_cast<std::uint16_t>(*channels);
    }
    std::string format;
    if (auto ok = text("format", format); !ok) return ok;
    if (!format.empty()) {
        bool known = false;
        // The text is compared with sample_format_name for each format, so the accepted spellings
        // are the names that function gives, case included. A new format must be added to this
        // list before a description can use it.
        for (SampleFormat f : {SampleFormat::I8, SampleFormat::I16, SampleFormat::I32, SampleFormat::I64,
                               SampleFormat::U8, SampleFormat::U16, SampleFormat::U32, SampleFormat::U64,
                               SampleFormat::F32, SampleFormat::F64}) {
            if (sample_format_name(f) == format) {
                device.config.format = f;
                known = true;
            }
        }
        if (!known) return base::fail(fmt::format("\"{}.format\" must be one of I8 ... U64, F32, F64", name));
    }
    if (auto it = value.find("valid_bits"); it != value.end()) {
        auto bits = read_unsigned(*it, name + ".valid_bits", 8, 32);
        if (!bits) return base::fail(bits.error());
        device.valid_bits = static_cast<std::uint16_t>(*bits);
    }
    // A null counts as absent and leaves the range unset. Otherwise exactly two entries are
    // needed, as in [0, 100000], and the size test has to precede the indexing below.
    if (auto it = value.find("buffer"); it != value.end() && !it->is_null()) {
        if (!it->is_array() || it->size() != 2) {
            return base::fail(fmt::format("\"{}.buffer\" must be [minimum, maximum] in frames, or null", name));
        }
        auto low = read_unsigned((*it)[0], name + ".buffer", 0, 0xFFFFFFFFu);
        auto high = read_unsigned((*it)[1], name + ".buffer", 0, 0xFFFFFFFFu);
        if (!low) return base::fail(low.error());
        if (!high) return base::fail(high.error());
        device.config.buffer_size = BufferSizeRange{*low, *high};
    }
    std::string state = "active";
    if (auto ok = text("state", state); !ok) return ok;
    if (state == "active") {
        device.state = endpoint_state::active;
    } else if (state == "disabled") {
        device.state = endpoint_state::disabled;
    } else if (state == "not_present") {
        device.state = endpoint_state::not_present;
    } else if (state == "unplugged") {
        device.state = endpoint_state::unplugged;
    } else {
        return base::fail(
            fmt::format("\"{}.state\" must be \"active\", \"disabled\", \"not_present\" or \"unplugged\"", name));
    }
    std::string file;
    if (auto ok = text("file", file); !ok) return ok;
    if (auto ok = text("host", device.host_output); !ok) return ok;
    // Needs the flow and both texts, so it comes after they are read. An output on a capture
    // device is refused, not silently dropped.
    if (device.flow != AudioFlow::Render && (!file.empty() || !device.host_output.empty())) {
        return base::fail(fmt::format("\"{}\": only a render device has a \"file\" or a \"host\" output", name));
    }
    if (!file.empty()) device.file = base_dir / std::filesystem::path(file);
    if (auto it = value.find("source"); it != value.end()) {
        if (device.flow != AudioFlow::Capture) {
            return base::fail(fmt::format("\"{}\": only a capture device has a \"source\"", name));
        }
        auto source = read_source(*it, name + ".source", base_dir);
        if (!source) return base::fail(source.error());
        device.source = std::move(*source);
    }
    if (auto it = value.find("default"); it != value.end()) {
        if (!it->is_array()) {
            return base::fail(fmt::format("\"{}.default\" must be a list of roles", name));
        }
        for (const Json& role : *it) {
            // A role that is not a text becomes an empty name, which matches no branch and ends in
            // the same error as an unknown role.
            const std::string role_name = role.is_string() ? role.get<std::string>() : std::string();
            AudioRole parsed = AudioRole::Console;
            if (role_name == "console") {
                parsed = AudioRole::Console;
            } else if (role_name == "multimedia") {
                parsed = AudioRole::Multimedia;
            } else if (role_name == "communications") {
                parsed = AudioRole::Communications;
            } else {
                return base::fail(fmt::format(
                    "\"{}.default\" must list \"console\", \"multimedia\" or \"communications\"", name));
            }
            // Records the role by flow and device name, so the device need not be in setup.devices
            // yet. ["console", "multimedia"] adds two entries, an empty list none.
            setup.defaults.push_back({device.flow, parsed, device.name});
        }
    }
    // The move comes last, as the loop above still reads the device's flow and name.
    setup.devices.push_back(std::move(device));
    return {};
}

// `setup` arrives holding default_audio, so an absent key keeps that part of it.
base::Status apply_audio(const Json& section, const std::filesystem::path& base_dir, SimAudio::Setup& setup) {
    if (auto ok = expect_object(section, "audio"); !ok) return ok;
    if (auto ok = check_keys(section, "audio", {"pacing", "devices"}); !ok) return ok;
    if (auto it = section.find("pacing"); it != section.end()) {
        if (*it == "clock") {
            setup.pacing = SimAudio::Pacing::Clock;
        } else if (*it == "manual") {
            setup.pacing = SimAudio::Pacing::Manual;
        } else {
            return base::fail("\"audio.pacing\" must be \"clock\" or \"manual\"");
        }
    }
    if (auto it = section.find("devices"); it != section.end()) {
        if (!it->is_array()) return base::fail("\"audio.devices\" must be a list");
        // Drops the two default devices before the first one is read. An empty list thus gives a
        // machine with no audio endpoints, while leaving "devices" out keeps both.
        setup.devices.clear();
        for (std::size_t i = 0; i < it->size(); ++i) {
            if (auto ok = read_audio_device((*it)[i], fmt::format("audio.devices[{}]", i), base_dir, setup); !ok) {
                return ok;
            }
        }
    }
    return {};
}

}  // namespace

SimAudio::Setup default_audio() {
    SimAudio::Setup setup;
    SimAudioDevice microphone;
    microphone.name = "Microphone (Sim USB Audio)";
    microphone.flow = AudioFlow::Capture;
    microphone.config = {48000, 1, SampleFormat::I16, std::nullopt};
    microphone.source = SimAudioSource::sine(440.0, 0.25);
    SimAudioDevice speakers;
    speakers.name = "Speakers (Sim USB Audio)";
    speakers.flow = AudioFlow::Render;
    speakers.config = {48000, 2, SampleFormat::F32, std::nullopt};
    setup.devices = {microphone, speakers};
    return setup;
}

SimConfig default_config(const EnvironmentMap& process_environment) {
    SimConfig config;
    config.root = default_root(process_environment);
    config.environment = process_environment;
    config.driver_installed = true;
    config.audio = default_audio();
    return config;
}

// Checks the top level for unknown keys before applying anything, then edits a default config
// section by section. The sections write to separate parts of it, so their order affects only
// which error is reported first.
base::Result<SimConfig> parse_description(std::string_view text, const std::filesystem::path& base_dir,
                                          const EnvironmentMap& process_environment) {
    // The kit's reader: strict, repeated keys refused (the library would merge them), depth bounded.
    auto doc = base::parse_json_unique_keys(text);
    if (!doc) return base::fail(doc.error());
    if (auto ok = expect_object(*doc, "the description"); !ok) return base::fail(ok.error());
    if (auto ok = check_keys(*doc, "", {"root", "sync", "mmcss", "environment", "driver", "audio"}); !ok) {
        return base::fail(ok.error());
    }

    SimConfig config = default_config(process_environment);
    if (auto it = doc->find("root"); it != doc->end()) {
        if (!it->is_string() || it->get<std::string>().empty()) return base::fail("\"root\" must be a non-empty text");
        // lexically_normal works on the text alone, without touching the disk, so the root need
        // not exist: "../m" against /a/b gives /a/m.
        config.root = (base_dir / std::filesystem::path(it->get<std::string>())).lexically_normal();
    }
    if (auto it = doc->find("sync"); it != doc->end()) {
        if (auto ok = expect_object(*it, "sync"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "sync", {"high_resolution_timer"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "sync", "high_resolution_timer", config.high_resolution_timer); !ok) {
            return base::fail(ok.error());
        }
    }
    if (auto it = doc->find("mmcss"); it != doc->end()) {
        if (auto ok = expect_object(*it, "mmcss"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "mmcss", {"available"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "mmcss", "available", config.mmcss_available); !ok) return base::fail(ok.error());
    }
    if (auto it = doc->find("driver"); it != doc->end()) {
        if (auto ok = expect_object(*it, "driver"); !ok) return base::fail(ok.error());
        if (auto ok = check_keys(*it, "driver", {"installed", "recording"}); !ok) return base::fail(ok.error());
        if (auto ok = read_bool(*it, "driver", "installed", config.driver_installed); !ok) {
            return base::fail(ok.error());
        }
        if (auto recording = it->find("recording"); recording != it->end()) {
            if (!recording->is_string() || recording->get<std::string>().empty()) {
                return base::fail("\"driver.recording\" must be a non-empty text (the recording application's WAV file)");
            }
            config.recording_file = base_dir / std::filesystem::path(recording->get<std::string>());
        }
    }
    if (auto it = doc->find("environment"); it != doc->end()) {
        if (auto ok = apply_environment(*it, process_environment, config); !ok) return base::fail(ok.error());
    }
    if (auto it = doc->find("audio"); it != doc->end()) {
        if (auto ok = apply_audio(*it, base_dir, config.audio); !ok) return base::fail(ok.error());
    }
    return config;
}

base::Result<SimConfig> load_description(const std::filesystem::path& file, const EnvironmentMap& process_environment) {
    const auto context = fmt::format("simulated machine description {}", file.string());
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::fail(base::Error("cannot be read").context(context));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::fail(base::Error("cannot be read").context(context));
    // absolute comes before parent_path so that a bare file name still yields a directory:
    // "sim.json" opened in /work gives /work, where parent_path alone would be empty. Relative
    // paths in the description then resolve beside the file, not against the working directory.
    auto config = parse_description(text.str(), std::filesystem::absolute(file).parent_path(), process_environment);
    if (!config) return base::fail(config.error().context(context));
    return config;
}

// A variable set to nothing counts as unset. A file that is named but cannot be read is an error,
// with no fallback to the default machine.
base::Result<SimConfig> config_from_environment(const EnvironmentMap& process_environment) {
    auto it = process_environment.find(kDescriptionVariable);
    if (it == process_environment.end() || it->second.empty()) return default_config(process_environment);
    return load_description(it->second, process_environment);
}

}  // namespace ostrelle::platform::sim
