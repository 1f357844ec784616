// A capture worker: one thread per capture generation ("capture-<generation>") that opens the
// physical microphone in its native format, keeps the stream running until told to stop, and
// tears it down in a fixed order. It reports to the supervisor only through CaptureWorkerEvent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "audio/frame.h"
#include "audio/input_resolver.h"
#include "base/channel.h"
#include "base/ring.h"
#include "config/app_config.h"
#include "platform/doorbell.h"
#include "platform/platform.h"

namespace ostrelle::audio {

inline constexpr std::string_view kCaptureLogTarget = "ostrelle::audio::capture";

struct CaptureWorkerEvent {
    struct Ready {
        std::string device_name;
        std::uint64_t worker_id = 0;
        std::uint64_t generation = 0;
        std::uint64_t activation_ms = 0;
        bool cache_hit = false;
    };
    struct Failed {
        std::string error;
        config::DeviceSelection selection;
        std::uint64_t worker_id = 0;
        std::uint64_t generation = 0;
    };
    struct Quiesced {
        std::uint64_t generation = 0;
    };
    struct Retired {
        std::uint64_t worker_id = 0;
        std::uint64_t generation = 0;
        std::uint64_t teardown_ms = 0;
    };
    std::variant<Ready, Failed, Quiesced, Retired> value;
};

struct CaptureWorkerInputs {
    std::uint64_t worker_id = 0;
    std::uint64_t generation = 0;
    base::TimePoint request_time;
    std::shared_ptr<platform::Doorbell> capture_wake;  // rung after each block written; may be none
    base::SampleProducer capture_ring;
    config::DeviceSelection selection;
    ResolvedInput resolved;
    base::Receiver<Unit> control;
    base::Sender<CaptureWorkerEvent> events;
    std::shared_ptr<std::atomic<std::uint64_t>> requested_generation;
};

// The stream configuration a device's default configuration leads to.
struct CapturePlan {
    std::uint32_t rate = 0;
    std::uint16_t channels = 1;  // at least 1
    platform::SampleFormat format = platform::SampleFormat::F32;
    std::optional<std::uint32_t> buffer_frames;  // none: the device's default
};
CapturePlan plan_capture(const platform::AudioConfig& config);

// The body of a "capture-" thread.
void capture_worker_thread(platform::Platform& platform, CaptureWorkerInputs inputs);

}  // namespace ostrelle::audio
