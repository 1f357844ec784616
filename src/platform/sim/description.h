// The description file that the Linux programs build their simulated machine from: the file named
// by the environment variable OSTRELLE_SIM, or a built-in default when it is unset. JSON, one
// section per part of the machine; unknown and repeated keys are refused.
//
//   {
//     "root": "machine",                       // relative paths are relative to this file
//     "sync": { "high_resolution_timer": true },
//     "mmcss": { "available": true },
//     "driver": { "installed": true,           // the virtual audio driver
//                 "recording": "recording.wav" },  // what recording applications record, as WAV
//     "environment": {
//       "inherit": true,                       // start from the real process environment
//       "variables": { "ORT_DYLIB_PATH": "/opt/ort/libonnxruntime.so.1", "NO_COLOR": null }
//     },
//     "audio": {                               // the audio endpoints (sim_audio.h)
//       "pacing": "clock",                     // or "manual"
//       "devices": [                           // in enumeration order; replaces the default two
//         { "name": "Microphone (USB)", "flow": "capture", "rate": 44100, "channels": 2,
//           "format": "I16", "buffer": [0, 100000], "state": "active",
//           "source": { "kind": "wav", "file": "speech.wav", "loop": true },
//           "default": ["communications"] },
//         { "name": "Speakers (USB)", "flow": "render", "format": "F32",
//           "file": "speakers.wav", "host": "default" }
//       ]
//     }
//   }
//
// Every key is optional; a null variable removes an inherited one. A device's "id" is made when
// not given; "valid_bits" (24 for a 24-bit device reported as I32); "buffer" null for no range;
// sources: {"kind": "silence"}, {"kind": "sine", "frequency": 440, "amplitude": 0.25},
// {"kind": "noise", "amplitude": 0.25, "seed": 1}, {"kind": "wav", "file": ..., "loop": true},
// {"kind": "host", "device": "default"} (the host's microphone, by its ALSA name). A render
// device's "file" is a WAV file of everything it plays, its "host" the host's output (an ALSA
// name) that plays it too. The first active device of a flow is the default of every role that
// "default" does not give away.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::platform::sim {

inline constexpr std::string_view kDescriptionVariable = "OSTRELLE_SIM";

// The machine of a program run without a description: a persistent root in the user's data
// folder, every facility present (the driver installed), the process environment inherited, and
// default_audio().
SimConfig default_config(const EnvironmentMap& process_environment);
// "Microphone (Sim USB Audio)", 48 kHz mono 16-bit playing a 440 Hz tone at a quarter of full
// scale, and "Speakers (Sim USB Audio)", 48 kHz stereo float.
SimAudio::Setup default_audio();

// `text` is the file's content; relative paths resolve against `base_dir`.
base::Result<SimConfig> parse_description(std::string_view text, const std::filesystem::path& base_dir,
                                          const EnvironmentMap& process_environment);
base::Result<SimConfig> load_description(const std::filesystem::path& file, const EnvironmentMap& process_environment);

// The file named by OSTRELLE_SIM in `process_environment`, or the default.
base::Result<SimConfig> config_from_environment(const EnvironmentMap& process_environment);

}  // namespace ostrelle::platform::sim
