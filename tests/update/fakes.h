// A scripted updater and a recording host for the update commands' tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "update/checker.h"
#include "update/host.h"
#include "update/signature.h"

namespace ostrelle::update::testing {

// The platform the fake updater's releases are for, as the program's manifest key names it.
inline constexpr std::string_view kPlatform = "windows-x86_64";

// A count-down latch on a mutex and a condition variable. (std::latch waits through libstdc++'s
// atomic-wait pool, which has lost wake-ups in the mingw build.)
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void count_down() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) done_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return count_ <= 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int count_;
};

class FakeHost final : public UpdateHost {
public:
    explicit FakeHost(std::filesystem::path dir) : dir_(std::move(dir)) {}

    void emit_to_all(std::string_view event, const base::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    void restart() override {
        std::lock_guard lock(mutex_);
        ++restarts_;
    }
    void exit(int code) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
    }
    std::filesystem::path app_data_dir() const override { return dir_; }

    void set_app_data_dir(std::filesystem::path dir) { dir_ = std::move(dir); }
    int restarts() const {
        std::lock_guard lock(mutex_);
        return restarts_;
    }
    std::vector<int> exits() const {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    // The payloads of every "update-download-progress" event.
    std::vector<base::Json> progress_events() const {
        std::lock_guard lock(mutex_);
        std::vector<base::Json> out;
        for (const auto& [name, payload] : events_) {
            if (name == "update-download-progress") out.push_back(payload);
        }
        return out;
    }

private:
    std::filesystem::path dir_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, base::Json>> events_;
    int restarts_ = 0;
    std::vector<int> exits_;
};

// What the fake updater answers. Each build() and check() takes the front answer; the last one
// stays for the calls after it.
struct UpdaterScript {
    std::deque<std::optional<UpdaterError>> builds;
    std::deque<UpdaterResult<std::optional<Release>>> checks;
    std::vector<std::vector<std::uint8_t>> chunks;  // the body, piece by piece
    std::optional<std::uint64_t> total;
    std::optional<UpdaterError> download_error;      // after the chunks
    std::function<void()> before_download;           // runs before the first chunk
    std::string public_key;
    std::optional<UpdaterError> install_error;
    bool installer_returns = false;  // an installer step that runs to its end instead of exiting
    std::vector<std::vector<std::uint8_t>> installed;
};

class FakeUpdater final : public Updater {
public:
    FakeUpdater(UpdaterScript& script, std::mutex& mutex, UpdateHost& host)
        : script_(script), mutex_(mutex), host_(host) {}

    UpdaterResult<std::optional<Release>> check() override {
        std::lock_guard lock(mutex_);
        auto answer = script_.checks.front();
        if (script_.checks.size() > 1) script_.checks.pop_front();
        return answer;
    }
    UpdaterResult<Package> download(const Release&, const ChunkCallback& on_chunk) override {
        std::function<void()> before;
        {
            std::lock_guard lock(mutex_);
            before = script_.before_download;
        }
        if (before) before();
        Package package;
        for (const auto& chunk : script_.chunks) {
            package.bytes.insert(package.bytes.end(), chunk.begin(), chunk.end());
            on_chunk(chunk.size(), script_.total);
        }
        if (script_.download_error) return tl::unexpected(*script_.download_error);
        return package;
    }
    UpdaterResult<VerifiedPackage> verify(Package package, const Release& release) override {
        return verify_package(std::move(package), release.signature, script_.public_key,
                              ExpectedRelease{release.version, kPlatform});
    }
    // As the program's installer step: asks the host to exit, unless the script has it return.
    UpdaterResult<InstallEnd> install(VerifiedPackage package) override {
        std::lock_guard lock(mutex_);
        if (script_.install_error) return tl::unexpected(*script_.install_error);
        script_.installed.push_back(package.bytes());
        if (script_.installer_returns) return InstallEnd::Returned;
        host_.exit(0);
        return InstallEnd::ExitRequested;
    }

private:
    UpdaterScript& script_;
    std::mutex& mutex_;
    UpdateHost& host_;
};

class FakePlugin final : public UpdaterPlugin {
public:
    explicit FakePlugin(UpdateHost& host) : host_(host) {}

    UpdaterResult<std::unique_ptr<Updater>> build() override {
        std::lock_guard lock(mutex_);
        if (!script.builds.empty()) {
            auto error = script.builds.front();
            if (script.builds.size() > 1) script.builds.pop_front();
            if (error) return tl::unexpected(*error);
        }
        return std::unique_ptr<Updater>(std::make_unique<FakeUpdater>(script, mutex_, host_));
    }

    UpdaterScript script;

private:
    UpdateHost& host_;
    std::mutex mutex_;
};

}  // namespace ostrelle::update::testing
