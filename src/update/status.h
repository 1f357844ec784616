// The update status: where the last check, download or installation stands, shared by every
// update command through one locked cell.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace ostrelle::update {

struct StatusIdle {
    friend bool operator==(const StatusIdle&, const StatusIdle&) = default;
};
struct StatusChecking {
    friend bool operator==(const StatusChecking&, const StatusChecking&) = default;
};
struct StatusAvailable {
    std::string version;
    std::optional<std::string> notes;
    std::string download_url;
    friend bool operator==(const StatusAvailable&, const StatusAvailable&) = default;
};
struct StatusDownloading {
    float progress = 0;  // percent
    friend bool operator==(const StatusDownloading&, const StatusDownloading&) = default;
};
struct StatusReady {
    std::string version;
    friend bool operator==(const StatusReady&, const StatusReady&) = default;
};
struct StatusError {
    std::string message;
    friend bool operator==(const StatusError&, const StatusError&) = default;
};

using UpdateStatus =
    std::variant<StatusIdle, StatusChecking, StatusAvailable, StatusDownloading, StatusReady, StatusError>;

// {"status": "<variant>", ...its fields in order}; absent notes as null, a non-finite progress as null.
base::Json update_status_json(const UpdateStatus& status);

// The cell the commands share. The lock is held only to copy, replace or test-and-replace the
// value, never across a network wait, a file access or a wait.
class UpdateStatusCell {
public:
    UpdateStatus get() const;
    void set(UpdateStatus status);
    // Runs `change` on the value under one holding of the lock; what it returns is returned.
    template <class F>
    auto modify(F&& change) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(change)(status_);
    }

private:
    mutable std::mutex mutex_;
    UpdateStatus status_ = StatusIdle{};
};

}  // namespace ostrelle::update
