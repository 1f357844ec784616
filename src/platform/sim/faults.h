// One fault-injection mechanism for every part of the simulated machine. Each operation that can
// fail on Windows asks `take(key, subject)` before it acts; a test arms a failure with the Windows
// error code the operation should report.
//
//   machine.faults().fail_next(SimSync::kCreateEvent, errors::kNotEnoughMemory);        // once
//   machine.faults().fail_next(SimLibraries::kOpen.on("/opt/ort/libonnxruntime.so.1"), 126, 3);
//   machine.faults().fail_always(SimMmcss::kRevert, errors::kInvalidHandle);            // until cleared
//
// Keys are constants of the part that performs the operation (`FaultKey`); text does not convert
// to a key, so a misspelt key does not compile instead of never firing. `key.on(subject)` narrows a
// failure to one subject (a path, a process id, a variable's name); a failure armed on a subject is
// taken before one armed on the bare key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::platform::sim {

class FaultTarget;

// The name of one operation of the simulated machine that can fail. Declare keys only as
// `static constexpr FaultKey kName{"facility.operation"};` in the part's header.
class FaultKey {
public:
    explicit consteval FaultKey(std::string_view operation) : operation_(operation) {}

    constexpr std::string_view operation() const { return operation_; }
    // The operation on one subject only.
    FaultTarget on(std::string_view subject) const;

    friend constexpr bool operator==(FaultKey, FaultKey) = default;
    // The operation's name, for test traces.
    friend std::ostream& operator<<(std::ostream& out, FaultKey key);

private:
    std::string_view operation_;
};

// What a test arms or clears: an operation on every subject, or on one.
class FaultTarget {
public:
    FaultTarget(FaultKey key) : text_(key.operation()) {}  // NOLINT: every key is a target
    FaultTarget(FaultKey key, std::string_view subject);

    // "operation" or "operation:subject", as the armed failures are kept.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

inline FaultTarget FaultKey::on(std::string_view subject) const {
    return FaultTarget(*this, subject);
}

class Faults {
public:
    // The next `count` calls fail with `code`.
    void fail_next(const FaultTarget& target, std::uint32_t code, std::size_t count = 1);
    // Every call fails with `code` until cleared.
    void fail_always(const FaultTarget& target, std::uint32_t code);
    void clear(const FaultTarget& target);
    void clear_all();

    // For the machine's parts: the code of an armed failure of `key` (on `subject`), which this
    // call uses up, or nothing.
    std::optional<std::uint32_t> take(FaultKey key, std::string_view subject = {});
    // The same with subjects tried most specific first (a value, then its key), then the bare
    // key. With `ignore_case`, subjects match regardless of ASCII case, as registry names do.
    std::optional<std::uint32_t> take(FaultKey key, std::initializer_list<std::string_view> subjects, bool ignore_case);

private:
    struct Armed {
        std::uint32_t code = 0;
        std::size_t remaining = 0;  // 0: unlimited
    };
    using ArmedMap = std::map<std::string, Armed, std::less<>>;

    std::optional<std::uint32_t> take_key(std::string_view key);
    ArmedMap::iterator find_ignoring_case(std::string_view key);
    std::optional<std::uint32_t> use(ArmedMap::iterator it);

    std::mutex mutex_;
    ArmedMap armed_;
};

}  // namespace ostrelle::platform::sim
