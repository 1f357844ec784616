/*
 * Turns engine state into what the rest of the program sees, and keeps the counts that ask for
 * capture. A status becomes either a name or a JSON object, and a failed connection is mapped to
 * one of those statuses. A demand token adds one to its counter while it is held;
 * capture_demand_flags reduces both counters to booleans.
 */
#include "audio/engine_status.h"

#include <fmt/format.h>

#include "logging/log.h"

namespace ostrelle::audio {

std::string_view AudioEngineStatus::name() const {
    switch (code) {
        case Code::Starting:
            return "Starting";
        case Code::Ready:
            return "Ready";
        case Code::DriverMissing:
            return "DriverMissing";
        case Code::LegacyConflict:
            return "LegacyConflict";
        case Code::DriverBusy:
            return "DriverBusy";
        case Code::Unavailable:
            return "Unavailable";
    }
    return "Unavailable";
}

base::Json AudioEngineStatus::to_json() const {
    static constexpr std::string_view kStates[] = {"starting",        "ready",       "driver_missing",
                                                   "legacy_conflict", "driver_busy", "unavailable"};
    base::Json json = base::Json::object();
    // The code's number is the index, so kStates must keep the enum's order: DriverBusy = 4 gives
    // "driver_busy".
    json["state"] = kStates[static_cast<std::size_t>(code)];
    if (code == Code::LegacyConflict) json["process_count"] = process_count;
    return json;
}

DemandToken::DemandToken(std::shared_ptr<CaptureDemand> demand, std::size_t kind)
    : demand_(std::move(demand)), kind_(kind) {
    // Count first, then notify, so the hook already finds the new value. The hook runs under the
    // demand's mutex and must not take or release a token of the same demand.
    demand_->counters[kind_].fetch_add(1, std::memory_order_acq_rel);
    demand_->notify();
}

DemandToken::~DemandToken() { release(); }

// The claim moves without touching the counter; the source's pointer is left null, so its
// destructor releases nothing.
DemandToken::DemandToken(DemandToken&& other) noexcept : demand_(std::move(other.demand_)), kind_(other.kind_) {}

DemandToken& DemandToken::operator=(DemandToken&& other) noexcept {
    if (this != &other) {
        // Gives back the claim held so far, which would otherwise stay counted for good.
        release();
        demand_ = std::move(other.demand_);
        kind_ = other.kind_;
    }
    return *this;
}

void DemandToken::release() {
    if (!demand_) return;
    demand_->counters[kind_].fetch_sub(1, std::memory_order_acq_rel);
    demand_->notify();
    demand_.reset();
}

std::pair<bool, bool> capture_demand_flags(const CaptureDemand& demand) {
    // Two separate loads, not one snapshot: a token may change hands between them.
    return {demand.counters[0].load(std::memory_order_acquire) != 0,
            demand.counters[1].load(std::memory_order_acquire) != 0};
}

AudioEngineStatus engine_status_for_connect_error(const virtual_mic::VirtualMicError& error,
                                                  const FindProductProcesses& find_product_processes) {
    using Kind = virtual_mic::VirtualMicError::Kind;
    using Code = AudioEngineStatus::Code;
    switch (error.kind) {
        case Kind::NotInstalled:
            return AudioEngineStatus::of(Code::DriverMissing);
        case Kind::Busy: {
            // Without a finder the list is empty, which ends as DriverBusy, as a failed lookup
            // does; two processes found give LegacyConflict with a count of 2.
            auto processes = find_product_processes ? find_product_processes()
                                                    : base::Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
            if (!processes) {
                LOG_WARN(kEngineLogTarget, "Failed to inspect older Ostrelle processes",
                         logging::field("error", processes.error().message()));
                return AudioEngineStatus::of(Code::DriverBusy);
            }
            if (processes->empty()) return AudioEngineStatus::of(Code::DriverBusy);
            return AudioEngineStatus::legacy_conflict(processes->size());
        }
        case Kind::Unsupported:
        case Kind::Transport:
            return AudioEngineStatus::of(Code::Unavailable);
    }
    return AudioEngineStatus::of(Code::Unavailable);
}

}  // namespace ostrelle::audio
