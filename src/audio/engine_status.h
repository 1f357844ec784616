// How the rest of the program talks to "audio-engine" and how the engine reports back: the
// commands, the published status, and the capture-demand counters other components hold tokens on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/noise/vad/voice_gate.h"
#include "base/channel.h"
#include "base/json.h"
#include "virtual_mic/windows/session.h"

namespace ostrelle::audio {

// The voice gate's settings as the engine forwards them: the noise processor's own type.
using noise::VadGateSettings;

inline constexpr std::string_view kEngineLogTarget = "ostrelle::audio";

struct EngineCommand {
    struct SetDevice {
        std::string id;
    };
    struct SetMuted {
        bool muted;
    };
    struct DeviceListChanged {};
    struct SetNcEnabled {
        bool enabled;
    };
    struct SetVadEnabled {
        bool enabled;
    };
    struct SetVadGate {
        VadGateSettings settings;
    };
    struct Retry {};
    struct Shutdown {};
    using Variant = std::variant<SetDevice, SetMuted, DeviceListChanged, SetNcEnabled, SetVadEnabled, SetVadGate, Retry,
                                 Shutdown>;
    Variant value;
};

using EngineCommandSender = base::Sender<EngineCommand>;
using EngineCommandReceiver = base::Receiver<EngineCommand>;

struct AudioEngineStatus {
    enum class Code : std::uint64_t { Starting = 0, Ready = 1, DriverMissing = 2, LegacyConflict = 3, DriverBusy = 4,
                                      Unavailable = 5 };
    Code code = Code::Starting;
    std::uint64_t process_count = 0;  // LegacyConflict only

    static AudioEngineStatus of(Code c) { return {c, 0}; }
    static AudioEngineStatus legacy_conflict(std::uint64_t n) { return {Code::LegacyConflict, n}; }

    // {"state":"starting"}, {"state":"legacy_conflict","process_count":N}, ...
    base::Json to_json() const;
    // The variant's name: Starting, Ready, ...
    std::string_view name() const;
    friend bool operator==(const AudioEngineStatus&, const AudioEngineStatus&) = default;
};

// Written only by the engine thread, read by the shell under the same short lock.
class EngineStatusCell {
public:
    AudioEngineStatus get() const {
        std::lock_guard<std::mutex> g(mutex_);
        return status_;
    }
    void put(AudioEngineStatus status) {
        std::lock_guard<std::mutex> g(mutex_);
        status_ = status;
    }
    // Stores the code alone, keeping the process count as it is.
    void put_code(AudioEngineStatus::Code code) {
        std::lock_guard<std::mutex> g(mutex_);
        status_.code = code;
    }

private:
    mutable std::mutex mutex_;
    AudioEngineStatus status_;
};

// Two counters of held demand tokens; the local monitor holds one of kind 0 while it is on.
struct CaptureDemand {
    std::atomic<std::uint32_t> counters[2] = {0, 0};

    // Called after a token is taken or given back, so that an engine asleep at rest hears of it.
    void on_change(std::function<void()> hook) {
        std::lock_guard<std::mutex> g(mutex);
        changed = std::move(hook);
    }
    void notify() {
        std::lock_guard<std::mutex> g(mutex);
        if (changed) changed();
    }

private:
    std::mutex mutex;
    std::function<void()> changed;
};

// A held claim on one counter; releasing it gives the claim back.
class DemandToken {
public:
    DemandToken(std::shared_ptr<CaptureDemand> demand, std::size_t kind);
    ~DemandToken();
    DemandToken(DemandToken&& other) noexcept;
    DemandToken& operator=(DemandToken&& other) noexcept;
    DemandToken(const DemandToken&) = delete;
    DemandToken& operator=(const DemandToken&) = delete;

private:
    void release();
    std::shared_ptr<CaptureDemand> demand_;
    std::size_t kind_ = 0;
};

// (counter 0 is not 0, counter 1 is not 0).
std::pair<bool, bool> capture_demand_flags(const CaptureDemand& demand);

// The running processes of an older installation, or the error text of the snapshot.
using FindProductProcesses = std::function<base::Result<std::vector<std::uint32_t>>()>;

AudioEngineStatus engine_status_for_connect_error(const virtual_mic::VirtualMicError& error,
                                                  const FindProductProcesses& find_product_processes);

}  // namespace ostrelle::audio
