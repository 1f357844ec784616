// One fault-injection mechanism for every part of the simulated machine. Each operation that can
// fail on Windows asks `take(operation, subject)` before it acts; a test arms a failure with the
// Windows error code the operation should report.
//
//   machine.faults().fail_next("sync.create_event", errors::kNotEnoughMemory);      // once
//   machine.faults().fail_next("dynlib.open:/opt/ort/libonnxruntime.so.1", 126, 3);  // 3 calls, one path
//   machine.faults().fail_always("mmcss.revert", errors::kInvalidHandle);           // until cleared
//
// A key is an operation name, optionally followed by ":" and a subject (a path, a variable name,
// a folder name). A failure armed for "op:subject" is taken before one armed for "op".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::platform::sim {

class Faults {
public:
    // The next `count` calls of `key` fail with `code`.
    void fail_next(std::string key, std::uint32_t code, std::size_t count = 1);
    // Every call of `key` fails with `code` until cleared.
    void fail_always(std::string key, std::uint32_t code);
    void clear(std::string_view key);
    void clear_all();

    // For the machine's parts: the code of an armed failure of `operation` (on `subject`), which
    // this call uses up, or nothing.
    std::optional<std::uint32_t> take(std::string_view operation, std::string_view subject = {});

private:
    struct Armed {
        std::uint32_t code = 0;
        std::size_t remaining = 0;  // 0: unlimited
    };
    std::optional<std::uint32_t> take_key(const std::string& key);

    std::mutex mutex_;
    std::map<std::string, Armed, std::less<>> armed_;
};

}  // namespace ostrelle::platform::sim
