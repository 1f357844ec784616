// The services mute control calls, recorded and steerable, and a simulated machine for the
// settings file and the feedback sounds.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/store.h"
#include "mute_control/mute_control.h"
#include "platform/sim/sim_machine.h"

namespace ostrelle::mute_control::testing {

using virtual_mic::VirtualMicControlError;
using virtual_mic::VirtualMicControlStatus;

// Records what mute control asks of its shell, its engine and the endpoint, and lets a test make
// those calls fail. A test scripts the failure, runs mute control against the fakes, then reads
// the recorded values back in call order. Each fake guards its lists with its own mutex and hands
// out copies, so a test can look while another thread is still calling. Shell events and engine
// sends are recorded only on success, while endpoint calls are recorded even when they fail.
class FakeShell final : public MuteShell {
public:
    base::Status emit(std::string_view event, const base::Json& payload) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (fail_emits) return base::fail("no window");
        events_.emplace_back(std::string(event), base::dump_json(payload));
        return {};
    }
    void refresh_status_menu(bool muted) override {
        std::lock_guard<std::mutex> g(mutex_);
        refreshes_.push_back(muted);
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard<std::mutex> g(mutex_);
        return events_;
    }
    std::vector<bool> refreshes() const {
        std::lock_guard<std::mutex> g(mutex_);
        return refreshes_;
    }

    // Written by the test without the lock, so set it before another thread can call emit.
    // refresh_status_menu still records while it is set.
    bool fail_emits = false;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::vector<bool> refreshes_;
};

// While closed is set, a send returns false and leaves no record, so sent() lists just the
// accepted values.
class FakeEngine final : public MuteEngine {
public:
    bool send_set_muted(bool muted) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (closed) return false;
        sent_.push_back(muted);
        return true;
    }
    std::vector<bool> sent() const {
        std::lock_guard<std::mutex> g(mutex_);
        return sent_;
    }
    bool closed = false;

private:
    mutable std::mutex mutex_;
    std::vector<bool> sent_;
};

// Answers each call with the next scripted error, or success once none is left; a success sets
// the endpoint's state.
class FakeEndpoint final : public virtual_mic::EndpointMute {
public:
    VirtualMicControlStatus set_endpoint_mute(bool muted) override {
        // Runs before the lock is taken, so the hook may itself call fail_next, heal or
        // set_by_another_application; with the non-recursive mutex held that would deadlock.
        if (on_call) on_call();
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(muted);
        if (!failures_.empty()) {
            auto error = failures_.front();
            // With keep_failing_ set, the last error stays queued and answers later calls too. For
            // example, fail_always(A) then fail_next(B) answers A once and B from then on, because
            // A is popped while two are queued.
            if (failures_.size() > 1 || !keep_failing_) failures_.pop_front();
            return tl::unexpected(error);
        }
        muted_ = muted;
        return {};
    }
    // The endpoint's present state; unknown (never set) reads as an unavailable endpoint.
    virtual_mic::EndpointMuteResult read_endpoint_mute() override {
        std::lock_guard<std::mutex> g(mutex_);
        if (!muted_) return tl::unexpected(VirtualMicControlError::endpoint_unavailable());
        return *muted_;
    }
    // Another application sets the endpoint.
    void set_by_another_application(bool muted) {
        std::lock_guard<std::mutex> g(mutex_);
        muted_ = muted;
    }
    void fail_next(VirtualMicControlError error) {
        std::lock_guard<std::mutex> g(mutex_);
        failures_.push_back(std::move(error));
    }
    void fail_always(VirtualMicControlError error) {
        std::lock_guard<std::mutex> g(mutex_);
        failures_ = {std::move(error)};
        keep_failing_ = true;
    }
    // Calls succeed again from the next one on; the recorded calls and the endpoint's state are
    // kept.
    void heal() {
        std::lock_guard<std::mutex> g(mutex_);
        failures_.clear();
        keep_failing_ = false;
    }
    std::vector<bool> calls() const {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    // Called first in each call (single-threaded tests only).
    std::function<void()> on_call;

    std::optional<bool> muted() const {
        std::lock_guard<std::mutex> g(mutex_);
        return muted_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<VirtualMicControlError> failures_;
    bool keep_failing_ = false;
    std::vector<bool> calls_;
    std::optional<bool> muted_;
};

}  // namespace ostrelle::mute_control::testing
