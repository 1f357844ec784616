// Loading the simulated machine's description file.
#include "platform/sim/description.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/wav.h"

namespace ostrelle::platform::sim {
namespace {

// Feeds JSON descriptions to the parser and compares the resulting SimConfig, or the error, with
// the expected one. parse_description takes the text, the folder that relative paths start from
// and the process environment; load_description reads the text from a file, and
// config_from_environment finds that file through OSTRELLE_SIM. The tests go from accepted values
// and defaults through refused input to files on disk. This map stands for the process
// environment, so results do not depend on the variables of the machine running the tests.
const EnvironmentMap kProcess = {{"HOME", "/home/someone"}, {"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}};

// The two switches are set to false, against their default of true, so a key that was ignored
// would show. The relative root is joined to the folder argument: "machines/one" under /srv/sim.
TEST(Description, FullDescriptionSetsEveryPart) {
    const auto config = parse_description(R"({
        "root": "machines/one",
        "sync": {"high_resolution_timer": false},
        "mmcss": {"available": false},
        "environment": {"inherit": true, "variables": {"ORT_DYLIB_PATH": "/opt/ort/libonnxruntime.so.1", "LANG": null}}
    })",
                                          "/srv/sim", kProcess);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->root, std::filesystem::path("/srv/sim/machines/one"));
    EXPECT_FALSE(config->high_resolution_timer);
    EXPECT_FALSE(config->mmcss_available);
    // HOME and PATH are inherited, ORT_DYLIB_PATH is added, and LANG is gone because a null value
    // removes an inherited variable.
    const EnvironmentMap expected = {
        {"HOME", "/home/someone"}, {"PATH", "/usr/bin"}, {"ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so.1"}};
    EXPECT_EQ(config->environment, expected);
}

// An object without keys is a valid description: the root then comes from HOME, and the
// environment is the process's own because inheriting is the default.
TEST(Description, MissingKeysTakeTheDefaults) {
    const auto config = parse_description("{}", "/srv/sim", kProcess);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->root, std::filesystem::path("/home/someone/.local/share/ostrelle-sim"));
    EXPECT_TRUE(config->high_resolution_timer);
    EXPECT_TRUE(config->mmcss_available);
    EXPECT_TRUE(config->driver_installed);
    EXPECT_EQ(config->environment, kProcess);
    // The default depends on the route: a parsed description has the driver unless it says
    // otherwise, while a SimConfig made in code does not. Changing one must leave the other alone.
    EXPECT_FALSE(SimConfig{}.driver_installed) << "machines built in code have no driver unless asked";

    const auto without_driver = parse_description(R"({"driver": {"installed": false}})", "/srv", kProcess);
    ASSERT_TRUE(without_driver) << without_driver.error().chain();
    EXPECT_FALSE(without_driver->driver_installed);

    // An absolute root ignores the folder argument. With inherit false and no variables listed,
    // nothing of kProcess remains.
    const auto absolute =
        parse_description(R"({"root": "/var/sim", "environment": {"inherit": false}})", "/srv", kProcess);
    ASSERT_TRUE(absolute) << absolute.error().chain();
    EXPECT_EQ(absolute->root, std::filesystem::path("/var/sim"));
    EXPECT_TRUE(absolute->environment.empty());
}

// XDG_DATA_HOME wins when both are set and already is the data folder; HOME needs .local/share
// added before ostrelle-sim.
TEST(Description, DefaultRootFollowsTheUsersDataFolder) {
    EXPECT_EQ(default_config({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/x"}}).root,
              std::filesystem::path("/data/ostrelle-sim"));
    EXPECT_EQ(default_config({{"HOME", "/home/x"}}).root, std::filesystem::path("/home/x/.local/share/ostrelle-sim"));
}

TEST(Description, MistakesAreRefusedWithTheKeyNamed) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Messages are compared whole, so a changed wording must be changed here too. Errors about a
    // value name its key by a dotted path with array positions from 0: a rate of 0 in the first
    // device is reported for "audio.devices[0].rate". A repeated key is instead located by a slash
    // path, such as "/sync".
    const Case cases[] = {
        {R"({"rooot": "x"})", "unknown key \"rooot\""},
        {R"({"sync": {"high_resolution": true}})", "unknown key \"sync.high_resolution\""},
        {R"({"mmcss": {"available": true, "enabled": true}})", "unknown key \"mmcss.enabled\""},
        {R"({"environment": {"vars": {}}})", "unknown key \"environment.vars\""},
        {R"({"sync": {"high_resolution_timer": "yes"}})", "\"sync.high_resolution_timer\" must be true or false"},
        {R"({"mmcss": true})", "\"mmcss\" must be an object"},
        {R"({"driver": {"installed": true, "version": 2}})", "unknown key \"driver.version\""},
        {R"({"driver": {"installed": 1}})", "\"driver.installed\" must be true or false"},
        {R"({"driver": true})", "\"driver\" must be an object"},
        {R"({"root": 3})", "\"root\" must be a non-empty text"},
        {R"({"root": ""})", "\"root\" must be a non-empty text"},
        {R"({"environment": {"variables": {"A": 1}}})", "\"environment.variables.A\" must be a text or null"},
        {R"({"environment": {"variables": {"A=B": "x"}}})",
         "\"environment.variables\" has an invalid variable name \"A=B\""},
        {R"({"root": "a", "root": "b"})", R"(duplicate key "root" in the object at "")"},
        {R"({"sync": {"high_resolution_timer": true, "high_resolution_timer": false}})",
         R"(duplicate key "high_resolution_timer" in the object at "/sync")"},
        {R"([])", "\"the description\" must be an object"},
        {R"({"audio": {"device": []}})", "unknown key \"audio.device\""},
        {R"({"audio": {"pacing": "fast"}})", "\"audio.pacing\" must be \"clock\" or \"manual\""},
        {R"({"audio": {"devices": [{"flow": "capture"}]}})", "\"audio.devices[0].name\" must be a non-empty text"},
        {R"({"audio": {"devices": [{"name": "M", "flow": "both"}]}})",
         "\"audio.devices[0].flow\" must be \"capture\" or \"render\""},
        {R"({"audio": {"devices": [{"name": "M", "format": "S24"}]}})",
         "\"audio.devices[0].format\" must be one of I8 ... U64, F32, F64"},
        {R"({"audio": {"devices": [{"name": "M", "rate": 0}]}})",
         "\"audio.devices[0].rate\" must be a whole number from 1 to 1000000"},
        {R"({"audio": {"devices": [{"name": "M", "buffer": [1]}]}})",
         "\"audio.devices[0].buffer\" must be [minimum, maximum] in frames, or null"},
        {R"({"audio": {"devices": [{"name": "M", "source": {"kind": "sine", "seed": 2}}]}})",
         "unknown key \"audio.devices[0].source.seed\""},
        {R"({"audio": {"devices": [{"name": "M", "source": {"kind": "sine", "amplitude": 2}}]}})",
         "\"audio.devices[0].source.amplitude\" must be a number from 0 to 1"},
        {R"({"audio": {"devices": [{"name": "M", "default": ["everything"]}]}})",
         "\"audio.devices[0].default\" must list \"console\", \"multimedia\" or \"communications\""},
        {R"({"driver": {"recording": ""}})",
         "\"driver.recording\" must be a non-empty text (the recording application's WAV file)"},
        {R"({"audio": {"devices": [{"name": "M", "file": "m.wav"}]}})",
         "\"audio.devices[0]\": only a render device has a \"file\" or a \"host\" output"},
        {R"({"audio": {"devices": [{"name": "S", "flow": "render", "source": {"kind": "silence"}}]}})",
         "\"audio.devices[0]\": only a capture device has a \"source\""},
        {R"({"audio": {"devices": [{"name": "M", "source": {"kind": "host"}}]}})",
         "\"audio.devices[0].source.device\" must name the host's capture device (\"default\", \"hw:1,0\"...)"},
        {R"({"audio": {"devices": [{"name": "M", "source": {"kind": "alsa"}}]}})",
         "\"audio.devices[0].source.kind\" must be \"silence\", \"sine\", \"noise\", \"wav\" or \"host\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_description(c.text, "/srv", kProcess);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message(), c.message);
    }
    const auto broken = parse_description(R"({"root": )", "/srv", kProcess);
    ASSERT_FALSE(broken);
    // Just the start of the message is fixed here, leaving the parser free to describe the
    // details. rfind with position 0 matches only at the beginning.
    EXPECT_EQ(broken.error().message().rfind("parse error", 0), 0u) << broken.error().message();
    // The brackets balance, so the 5000 nested arrays are refused for their depth and not for
    // their syntax. The depth limit also has to act before the value's type is checked, or the
    // message would say that the variable must be a text or null.
    const auto deep = parse_description(
        R"({"environment": {"variables": {"A": )" + std::string(5000, '[') + std::string(5000, ']') + "}}}", "/srv",
        kProcess);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "JSON nesting deeper than 256 levels");
}

// Gives each test a scratch folder for the files it writes, made before the body and removed
// afterwards, also when an ASSERT ends the body early.
class DescriptionFile : public ::testing::Test {
protected:
    // The test's name keeps the folders of different tests apart. current_test_info() is null
    // outside a running test; it is valid here because gtest constructs the fixture as part of the
    // test.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("ostrelle-description-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(DescriptionFile, VariableNamesTheFileAndRelativeRootsFollowIt) {
    const auto file = dir / "machine.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file) << R"({"root": "root", "mmcss": {"available": false}})";
    EnvironmentMap env = kProcess;
    env["OSTRELLE_SIM"] = file.string();
    const auto config = config_from_environment(env);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->root, dir / "root");
    EXPECT_FALSE(config->mmcss_available);

    env["OSTRELLE_SIM"] = "";
    const auto fallback = config_from_environment(env);
    ASSERT_TRUE(fallback);
    // kProcess has no XDG_DATA_HOME, so the expected root is
    // /home/someone/.local/share/ostrelle-sim.
    EXPECT_EQ(fallback->root, default_config(env).root);
}

TEST_F(DescriptionFile, TheAudioSectionDescribesDevicesTheirSourcesAndDefaults) {
    const std::vector<std::int16_t> samples = {1, -2, 3, -4};
    ASSERT_TRUE(base::write_wav_file(dir / "speech.wav", {16000, 1}, samples));
    // The json delimiter is needed because "Mic (USB)" contains a closing parenthesis followed by
    // a quote, which would end a plain raw string. The WAV file's name is relative to dir, the
    // folder argument.
    const auto config = parse_description(R"json({"audio": {"pacing": "manual", "devices": [
        {"name": "Mic (USB)", "rate": 44100, "channels": 2, "format": "I16", "buffer": [0, 100000],
         "source": {"kind": "wav", "file": "speech.wav", "loop": false}},
        {"name": "Headset", "id": "headset", "format": "I32", "valid_bits": 24, "state": "disabled",
         "source": {"kind": "noise", "amplitude": 0.5, "seed": 9}, "default": ["communications"]},
        {"name": "Out", "flow": "render"}
    ]}})json",
                                          dir, kProcess);
    ASSERT_TRUE(config) << config.error().chain();
    const SimAudio::Setup& audio = config->audio;
    EXPECT_EQ(audio.pacing, SimAudio::Pacing::Manual);
    ASSERT_EQ(audio.devices.size(), 3u);
    const SimAudioDevice& mic = audio.devices[0];
    EXPECT_EQ(mic.name, "Mic (USB)");
    EXPECT_EQ(mic.flow, AudioFlow::Capture);
    EXPECT_EQ(mic.config, (AudioConfig{44100, 2, SampleFormat::I16, BufferSizeRange{0, 100000}}));
    EXPECT_EQ(mic.source.kind, SimAudioSource::Kind::Wav);
    // The source keeps the rate of the WAV file, apart from the 44100 Hz at which the device
    // itself runs.
    EXPECT_EQ(mic.source.sample_rate, 16000u);
    ASSERT_TRUE(mic.source.samples);
    // 16-bit samples are divided by 32768, a power of two, so the floats are exact and can be
    // compared for equality: -2 becomes -0.00006103515625.
    EXPECT_EQ(*mic.source.samples, (std::vector<float>{1 / 32768.0f, -2 / 32768.0f, 3 / 32768.0f, -4 / 32768.0f}));
    EXPECT_FALSE(mic.source.loop);
    const SimAudioDevice& headset = audio.devices[1];
    EXPECT_EQ(headset.id, "headset");
    EXPECT_EQ(headset.valid_bits, 24);
    EXPECT_EQ(headset.state, endpoint_state::disabled);
    EXPECT_EQ(headset.source.kind, SimAudioSource::Kind::Noise);
    EXPECT_EQ(headset.source.seed, 9u);
    // Default roles are gathered from the devices into one list of role and name, so the single
    // role listed under Headset gives one entry and the other devices add none.
    ASSERT_EQ(audio.defaults.size(), 1u);
    EXPECT_EQ(audio.defaults[0].role, AudioRole::Communications);
    EXPECT_EQ(audio.defaults[0].name, "Headset");
    EXPECT_EQ(audio.devices[2].flow, AudioFlow::Render);
    // With no format keys, a device gets 48000 Hz, 2 channels, F32 and no buffer range.
    EXPECT_EQ(audio.devices[2].config, (AudioConfig{48000, 2, SampleFormat::F32, std::nullopt}));

    // The device is valid apart from its missing WAV file; the outer message is then just the key,
    // without the reason.
    const auto unreadable =
        parse_description(R"({"audio": {"devices": [{"name": "M", "source": {"kind": "wav", "file": "none.wav"}}]}})",
                          dir, kProcess);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "\"audio.devices[0].source.file\"");

    // Without the section, programs get a microphone and speakers.
    const auto plain = parse_description("{}", dir, kProcess);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->audio.devices.size(), 2u);
    EXPECT_EQ(plain->audio.devices[0].name, "Microphone (Sim USB Audio)");
    EXPECT_TRUE(SimConfig{}.audio.devices.empty()) << "machines built in code have none unless asked";
}

TEST_F(DescriptionFile, RecordingsAndTheHostsDevicesAreNamedBesideTheFile) {
    const auto config = parse_description(R"json({"driver": {"recording": "out/recording.wav"}, "audio": {"devices": [
        {"name": "Mic", "source": {"kind": "host", "device": "hw:1,0"}},
        {"name": "Out", "flow": "render", "file": "speakers.wav", "host": "default"}
    ]}})json",
                                          dir, kProcess);
    ASSERT_TRUE(config) << config.error().chain();
    // File paths are joined to the description's folder, and parsing accepts a subfolder that does
    // not exist yet.
    EXPECT_EQ(config->recording_file, dir / "out" / "recording.wav");
    ASSERT_EQ(config->audio.devices.size(), 2u);
    EXPECT_EQ(config->audio.devices[0].source.kind, SimAudioSource::Kind::Host);
    // Host device names are kept as written, not joined to the folder as a path would be.
    EXPECT_EQ(config->audio.devices[0].source.host_device, "hw:1,0");
    EXPECT_EQ(config->audio.devices[1].file, dir / "speakers.wav");
    EXPECT_EQ(config->audio.devices[1].host_output, "default");
    EXPECT_TRUE(parse_description("{}", dir, kProcess)->recording_file.empty()) << "nothing recorded unless named";
}

TEST_F(DescriptionFile, ErrorsNameTheFile) {
    const auto bad = dir / "bad.json";
    std::ofstream(bad) << R"({"drivers": {}})";
    const auto missing = dir / "missing.json";
    // One file is readable but has an unknown key, the other does not exist. Both give the same
    // outer message, which names the file; the reason sits below it as the cause.
    for (const auto& file : {bad, missing}) {
        SCOPED_TRACE(file.string());
        EnvironmentMap env = kProcess;
        env["OSTRELLE_SIM"] = file.string();
        const auto config = config_from_environment(env);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message(), "simulated machine description " + file.string());
        ASSERT_NE(config.error().cause(), nullptr);
    }
    // load_description adds the file's name itself, so the key error is its cause even without
    // config_from_environment.
    EXPECT_EQ(load_description(bad, kProcess).error().cause()->message(), "unknown key \"drivers\"");
}

}  // namespace
}  // namespace ostrelle::platform::sim
