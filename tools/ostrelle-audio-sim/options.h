// The harness's command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/audio_devices.h"

namespace ostrelle::harness {

// The defaults describe a complete run with no arguments. Times are in seconds from the start of
// the run.
struct Options {
    std::optional<std::filesystem::path> mic;  // none: the built-in sample
    // The parser accepts 1 to 768000.
    std::uint32_t mic_rate = 48000;
    // The parser accepts 1 to 32.
    std::uint16_t mic_channels = 1;
    platform::SampleFormat mic_format = platform::SampleFormat::I16;
    std::filesystem::path record = "ostrelle-audio-sim.wav";
    // Greater than 0 and at most 86400 when given on the command line.
    double seconds = 10.0;
    bool manual = false;
    bool no_driver = false;
    // Also makes the parser set no_driver.
    std::optional<double> install_driver_at;
    bool busy = false;
    std::optional<double> unplug_at;
    std::optional<double> default_change_at;
    // When empty, no monitor is started and the summary has no monitor fields.
    std::optional<std::filesystem::path> monitor;
    bool help = false;
};

// Printed to stdout for --help and to stderr after a bad argument.
inline constexpr std::string_view kUsage =
    "usage: ostrelle-audio-sim [--mic in.wav] [--mic-format RATE:CH:FMT] [--record out.wav] [--seconds N]\n"
    "                          [--manual] [--no-driver] [--install-driver-at S] [--busy] [--unplug-at S]\n"
    "                          [--default-change-at S] [--monitor out.wav]\n"
    "  FMT is one of I8 I16 I32 I64 U8 U16 U32 U64 F32 F64 (the microphone's native format)\n";

// The options, or the message for a bad argument.
base::Result<Options> parse_options(std::span<const std::string> args);

}  // namespace ostrelle::harness
