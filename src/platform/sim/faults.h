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
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::platform::sim {

// "operation:subject": the key of a failure armed for one subject only.
inline std::string fault_key(std::string_view operation, std::string_view subject) {
    std::string key(operation);
    key += ':';
    key += subject;
    return key;
}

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
    // The same with subjects tried most specific first (a value, then its key), then the bare
    // operation. With `ignore_case`, subjects match regardless of ASCII case, as registry names do.
    std::optional<std::uint32_t> take(std::string_view operation, std::initializer_list<std::string_view> subjects,
                                      bool ignore_case);

private:
    struct Armed {
        std::uint32_t code = 0;
        std::size_t remaining = 0;  // 0: unlimited
    };
    using ArmedMap = std::map<std::string, Armed, std::less<>>;

    std::optional<std::uint32_t> take_key(const std::string& key);
    ArmedMap::iterator find_ignoring_case(std::string_view key);
    std::optional<std::uint32_t> use(ArmedMap::iterator it);

    std::mutex mutex_;
    ArmedMap armed_;
};

}  // namespace ostrelle::platform::sim
