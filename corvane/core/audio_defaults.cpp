/*
 * Saves the ids of the default endpoints in a snapshot and later sets them again, judging success
 * by a fresh read and not by the setter's result. A snapshot field and the kDefaultsTable entry
 * with the same index belong together, so the table order must not change between saving and
 * restoring. snapshot_audio_defaults serves both for saving and for the check inside
 * restore_audio_defaults, and audio_defaults_retained compares the two snapshots. Each read and
 * each attempt opens its own ComScope, so no COM object outlives one operation.
 */
#include "corvane/core/audio_defaults.h"

#include <fmt/format.h>

#include "corvane/core/report.h"
#include "setup_common/text16.h"

namespace ostrelle::corvane {

using setup::HrError;

// A snapshot without a single default counts as retained against whatever is current, so a restore
// from it sets nothing.
bool AudioDefaultsSnapshot::holds_default() const {
    for (const auto& field : fields) {
        if (field) return true;
    }
    return false;
}

std::string AudioDefaultsError::text() const {
    using K = Kind;
    const std::string windows = system_error_text(error);
    switch (kind) {
        case K::InitializeCom:
            return fmt::format("failed to initialize COM for audio default preservation: {}", windows);
        case K::CreateEnumerator:
            return fmt::format("failed to create the Windows audio device enumerator: {}", windows);
        case K::ReadDefaultEndpoint:
            return fmt::format("failed to read the {} default audio endpoint: {}", label, windows);
        case K::ReadEndpointId:
            return fmt::format("failed to read the endpoint ID for {}: {}", label, windows);
        case K::InvalidEndpointId:
            return fmt::format("the endpoint ID for {} was not valid UTF-16: invalid utf-16: lone surrogate found",
                               label);
        case K::CreatePolicyClient:
            return fmt::format("failed to create the Windows audio policy client: {}", windows);
        case K::UnsupportedPolicyInterface:
            return fmt::format("Windows did not expose a supported audio policy interface: {}", windows);
        case K::RestoreEndpoint:
            return fmt::format("failed to restore {} to {}: {}", label, endpoint_id, windows);
        case K::NotRetained:
            return "Windows did not retain the restored audio defaults";
    }
    // Reached only by a value outside the enumerators, as each kind returns above.
    return {};
}

namespace {

using Kind = AudioDefaultsError::Kind;

// Leaves endpoint_id empty; the RestoreEndpoint caller fills it in afterwards.
AudioDefaultsError failure(Kind kind, HrError error, std::string_view label = {}) {
    AudioDefaultsError e;
    e.kind = kind;
    e.error = std::move(error);
    e.label = std::string(label);
    return e;
}

// COM for one operation: balanced exactly when CoInitializeEx succeeded.
class ComScope {
public:
    explicit ComScope(setup::AudioSystem& audio) : audio_(audio), result_(audio.co_initialize()) {}
    ~ComScope() {
        // A changed-mode result is usable but still a failure: that call took no COM reference, so
        // releasing one here would unbalance the thread's other apartment.
        if (!setup::hr::failed(result_)) audio_.co_uninitialize();
    }
    // A copy would uninitialise COM a second time for one initialisation.
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    // Usable: initialised here, or the thread already has another apartment.
    bool usable() const { return !setup::hr::failed(result_) || result_ == setup::hr::kChangedMode; }
    std::uint32_t result() const { return result_; }

private:
    setup::AudioSystem& audio_;
    std::uint32_t result_;
};

}  // namespace

tl::expected<AudioDefaultsSnapshot, AudioDefaultsError> snapshot_audio_defaults(setup::AudioSystem& audio) {
    // Declared before the enumerator and the endpoints so that it is destroyed after them: COM
    // must still be up when they are released.
    ComScope com(audio);
    if (!com.usable()) return tl::unexpected(failure(Kind::InitializeCom, audio.error(com.result())));
    auto enumerator = audio.create_enumerator();
    if (!enumerator) return tl::unexpected(failure(Kind::CreateEnumerator, enumerator.error()));
    // A call that succeeds but hands back no object is an error too, reported with code 0.
    if (!*enumerator) return tl::unexpected(failure(Kind::CreateEnumerator, audio.error(0)));
    AudioDefaultsSnapshot snapshot;
    for (std::size_t row = 0; row < kDefaultsTable.size(); ++row) {
        const DefaultsRow& r = kDefaultsTable[row];
        auto endpoint = (*enumerator)->default_endpoint(r.flow, r.role);
        if (!endpoint) {
            // Not found means that this row has no default, so its field stays empty and the next
            // row is read. Any other error drops the whole snapshot, so a caller never gets a
            // partial one.
            if (endpoint.error().code == setup::hr::kNotFound) continue;
            return tl::unexpected(failure(Kind::ReadDefaultEndpoint, endpoint.error(), r.label));
        }
        if (!*endpoint) return tl::unexpected(failure(Kind::ReadDefaultEndpoint, audio.error(0), r.label));
        auto id = (*endpoint)->id();
        if (!id) return tl::unexpected(failure(Kind::ReadEndpointId, id.error(), r.label));
        // Checked before narrowing, which cannot carry a lone surrogate through: the id widened
        // again for a restore would differ from the one Windows gave. No Windows call failed here,
        // hence the empty HrError.
        if (setup::has_unpaired_surrogate(*id)) {
            return tl::unexpected(failure(Kind::InvalidEndpointId, HrError{}, r.label));
        }
        snapshot.fields[row] = setup::narrow(*id);
    }
    return snapshot;
}

// The comparison is one-sided. With only render/console saved as A, a current snapshot of
// render/console A and capture/console B is retained; render/console B or an empty field is not.
bool audio_defaults_retained(const AudioDefaultsSnapshot& saved, const AudioDefaultsSnapshot& current) {
    for (std::size_t row = 0; row < saved.fields.size(); ++row) {
        if (!saved.fields[row]) continue;
        if (!current.fields[row] || *current.fields[row] != *saved.fields[row]) return false;
    }
    return true;
}

namespace {

// One attempt's setting of every saved default; the attempt's error, if any.
std::optional<AudioDefaultsError> set_saved_defaults(setup::AudioSystem& audio, const AudioDefaultsSnapshot& saved) {
    // Outlives the client and the policy interface declared below, as in the snapshot.
    ComScope com(audio);
    if (!com.usable()) return failure(Kind::InitializeCom, audio.error(com.result()));
    auto client = audio.create_policy_client();
    if (!client) return failure(Kind::CreatePolicyClient, client.error());
    if (!*client) return failure(Kind::CreatePolicyClient, audio.error(0));
    std::unique_ptr<setup::PolicyConfig> policy;
    {
        // The second interface is asked for only when the first gives an error or no object, and
        // only the second one's error is reported.
        auto first = (*client)->query(setup::PolicyInterface::First);
        if (first && *first) {
            policy = std::move(*first);
        } else {
            auto second = (*client)->query(setup::PolicyInterface::Second);
            if (!second) {
                client->reset();
                return failure(Kind::UnsupportedPolicyInterface, second.error());
            }
            if (!*second) {
                client->reset();
                return failure(Kind::UnsupportedPolicyInterface, audio.error(setup::hr::kPointer));
            }
            policy = std::move(*second);
        }
        client->reset();
    }
    for (std::size_t row = 0; row < saved.fields.size(); ++row) {
        if (!saved.fields[row]) continue;
        // The terminating null is part of the string, so its size is one more than the id's
        // length.
        const std::u16string id = setup::widen(*saved.fields[row]) + u'\0';
        // The first row that fails ends the attempt. Rows before it stay set, and rows after it
        // wait for the next attempt.
        if (auto set = policy->set_default_endpoint(id, kDefaultsTable[row].role); !set) {
            AudioDefaultsError e = failure(Kind::RestoreEndpoint, set.error(), kDefaultsTable[row].label);
            e.endpoint_id = *saved.fields[row];
            return e;
        }
    }
    return std::nullopt;
}

}  // namespace

tl::expected<void, AudioDefaultsError> restore_audio_defaults(setup::AudioSystem& audio, setup::Timing& timing,
                                                              const AudioDefaultsSnapshot& saved) {
    // Defaults that are already in place are not set again. A failed read is no error at this
    // point; it only leads into the attempts.
    if (auto current = snapshot_audio_defaults(audio); current && audio_defaults_retained(saved, *current)) {
        return {};
    }
    AudioDefaultsError last;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::optional<AudioDefaultsError> error = set_saved_defaults(audio, saved);
        // The pause follows a failed attempt as well, so four attempts sleep for 2 seconds in all.
        timing.sleep(std::chrono::milliseconds(500));
        auto current = snapshot_audio_defaults(audio);
        if (!current) {
            // The read error replaces whatever error the setting gave in this attempt.
            last = std::move(current.error());
            continue;
        }
        // The read decides: a setting error is dropped when the saved defaults turn out to be in
        // place.
        if (audio_defaults_retained(saved, *current)) return {};
        // Setting without an error while the read still differs leaves the default kind,
        // NotRetained.
        last = error ? std::move(*error) : AudioDefaultsError{};
    }
    return tl::unexpected(std::move(last));
}

}  // namespace ostrelle::corvane
