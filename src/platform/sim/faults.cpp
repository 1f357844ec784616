/*
 * Keeps armed failures in one map, from "operation" or "operation:subject" to a code and a count,
 * and hands them out when a part of the machine asks. The fail and clear methods change entries;
 * both forms of take look for a subject's entry first, fall back to the bare operation, and finish
 * in use, which counts down. These public methods lock mutex_, while take_key, find_ignoring_case
 * and use expect it to be held already, since it is not recursive.
 */
#include "platform/sim/faults.h"

#include <algorithm>
#include <ostream>

namespace ostrelle::platform::sim {

namespace {

std::string subject_key(std::string_view operation, std::string_view subject) {
    std::string key(operation);
    key += ':';
    key += subject;
    return key;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, FaultKey key) {
    return out << key.operation();
}

FaultTarget::FaultTarget(FaultKey key, std::string_view subject) : text_(subject_key(key.operation(), subject)) {}

void Faults::fail_next(const FaultTarget& target, std::uint32_t code, std::size_t count) {
    std::lock_guard<std::mutex> g(mutex_);
    // A stored count of 0 means unlimited, so a request for zero failures has to disarm the target
    // instead of being stored.
    if (count == 0) {
        if (auto it = armed_.find(target.text()); it != armed_.end()) armed_.erase(it);
        return;
    }
    armed_.insert_or_assign(target.text(), Armed{code, count});
}

void Faults::fail_always(const FaultTarget& target, std::uint32_t code) {
    std::lock_guard<std::mutex> g(mutex_);
    armed_.insert_or_assign(target.text(), Armed{code, 0});
}

void Faults::clear(const FaultTarget& target) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto it = armed_.find(target.text()); it != armed_.end()) armed_.erase(it);
}

void Faults::clear_all() {
    std::lock_guard<std::mutex> g(mutex_);
    armed_.clear();
}

std::optional<std::uint32_t> Faults::take(FaultKey key, std::string_view subject) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!subject.empty()) {
        if (auto code = take_key(subject_key(key.operation(), subject))) return code;
    }
    return take_key(key.operation());
}

std::optional<std::uint32_t> Faults::take(FaultKey key, std::initializer_list<std::string_view> subjects,
                                          bool ignore_case) {
    std::lock_guard<std::mutex> g(mutex_);
    for (std::string_view subject : subjects) {
        if (subject.empty()) continue;
        const std::string text = subject_key(key.operation(), subject);
        auto it = ignore_case ? find_ignoring_case(text) : armed_.find(text);
        if (it != armed_.end()) return use(it);
    }
    return take_key(key.operation());
}

std::optional<std::uint32_t> Faults::take_key(std::string_view key) {
    auto it = armed_.find(key);
    if (it == armed_.end()) return std::nullopt;
    return use(it);
}

// Scans the map from the start, because its ordering is case-sensitive. The operation part is
// compared without case as well.
Faults::ArmedMap::iterator Faults::find_ignoring_case(std::string_view key) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::find_if(armed_.begin(), armed_.end(), [&](const auto& entry) {
        return std::equal(entry.first.begin(), entry.first.end(), key.begin(), key.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

std::optional<std::uint32_t> Faults::use(ArmedMap::iterator it) {
    const std::uint32_t code = it->second.code;
    // An unlimited entry skips the decrement. A count of 2 goes to 1 and stays, then to 0 and is
    // erased, which is why the code is copied out first.
    if (it->second.remaining != 0 && --it->second.remaining == 0) armed_.erase(it);
    return code;
}

}  // namespace ostrelle::platform::sim
