// The audio defaults guard: the user's six default endpoints saved before the installation and put
// back through the audio policy client when the installation changed them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "setup_common/audio_policy.h"
#include "setup_common/timing.h"
#include "setup_common/win_types.h"

namespace ostrelle::corvane {

struct DefaultsRow {
    setup::DataFlow flow;
    setup::Role role;
    std::string_view label;
};

inline constexpr std::array<DefaultsRow, 6> kDefaultsTable = {{
    {setup::DataFlow::Render, setup::Role::Console, "render/console"},
    {setup::DataFlow::Render, setup::Role::Multimedia, "render/multimedia"},
    {setup::DataFlow::Render, setup::Role::Communications, "render/communications"},
    {setup::DataFlow::Capture, setup::Role::Console, "capture/console"},
    {setup::DataFlow::Capture, setup::Role::Multimedia, "capture/multimedia"},
    {setup::DataFlow::Capture, setup::Role::Communications, "capture/communications"},
}};

// The endpoint ids of the six rows, in table order; absent where Windows has no default.
struct AudioDefaultsSnapshot {
    std::array<std::optional<std::string>, 6> fields;
    bool holds_default() const;
    friend bool operator==(const AudioDefaultsSnapshot&, const AudioDefaultsSnapshot&) = default;
};

struct AudioDefaultsError {
    enum class Kind {
        InitializeCom,
        CreateEnumerator,
        ReadDefaultEndpoint,
        ReadEndpointId,
        InvalidEndpointId,
        CreatePolicyClient,
        UnsupportedPolicyInterface,
        RestoreEndpoint,
        NotRetained,
    };
    Kind kind = Kind::NotRetained;
    std::string label;        // the row, where the kind names one
    std::string endpoint_id;  // RestoreEndpoint: the saved id
    setup::HrError error;     // the Windows error, where the kind carries one
    std::string text() const;
};

tl::expected<AudioDefaultsSnapshot, AudioDefaultsError> snapshot_audio_defaults(setup::AudioSystem& audio);
// Every default present in `saved` is present in `current` with the same bytes.
bool audio_defaults_retained(const AudioDefaultsSnapshot& saved, const AudioDefaultsSnapshot& current);
// At most four attempts, each followed by a 500 ms pause and a fresh read; the last error.
tl::expected<void, AudioDefaultsError> restore_audio_defaults(setup::AudioSystem& audio, setup::Timing& timing,
                                                              const AudioDefaultsSnapshot& saved);

}  // namespace ostrelle::corvane
