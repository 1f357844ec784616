// The model manifest: which models exist, which is the default, and the tensor contract each one
// claims; and the one contract the model step is built for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrelle::audio::noise {

struct NoiseModelContract {
    std::uint32_t version = 0;
    std::uint64_t fft_size = 0;
    std::uint64_t num_erb_bins = 0;
    std::uint64_t num_df_bins = 0;
    std::uint64_t conv_lookahead = 0;
    std::uint64_t df_lookahead = 0;
    std::uint64_t df_order = 0;
    std::uint64_t df_pathway_history_frames = 0;
    std::array<std::uint64_t, 3> recurrent_state_shape{};

    friend bool operator==(const NoiseModelContract&, const NoiseModelContract&) = default;
};

struct NoiseModelEntry {
    std::string name;
    std::string path;
    std::uint32_t sample_rate = 0;
    std::uint64_t frame_size = 0;
    std::uint64_t callback_hops = 2;
    std::optional<std::string> description;
    std::optional<std::string> vad_path;
    NoiseModelContract contract;
};

struct NoiseModelManifest {
    std::vector<NoiseModelEntry> models;
    std::optional<std::string> default_model;
};

// Strict: a key given twice, a missing required key, a wrong type or a number that is not a
// non-negative integer of its width is an error ("Failed to parse embedded model manifest JSON"
// with the reason as cause). Unknown keys are ignored.
base::Result<NoiseModelManifest> parse_manifest(std::string_view text);

// The entry to load: the requested name, else the default model, else the first entry.
base::Result<const NoiseModelEntry*> select_model(const NoiseModelManifest& manifest,
                                                  const std::optional<std::string>& requested);

// The contract of the model step, checked in order: sample rate, frame size, hops, then the whole
// contract record.
extern const NoiseModelContract kSupportedContract;
base::Status check_contract(const NoiseModelEntry& entry);

}  // namespace ostrelle::audio::noise
