#include "platform/sim/faults.h"

#include <algorithm>

namespace ostrelle::platform::sim {

void Faults::fail_next(std::string key, std::uint32_t code, std::size_t count) {
    std::lock_guard<std::mutex> g(mutex_);
    if (count == 0) {
        armed_.erase(key);
        return;
    }
    armed_[std::move(key)] = Armed{code, count};
}

void Faults::fail_always(std::string key, std::uint32_t code) {
    std::lock_guard<std::mutex> g(mutex_);
    armed_[std::move(key)] = Armed{code, 0};
}

void Faults::clear(std::string_view key) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto it = armed_.find(key); it != armed_.end()) armed_.erase(it);
}

void Faults::clear_all() {
    std::lock_guard<std::mutex> g(mutex_);
    armed_.clear();
}

std::optional<std::uint32_t> Faults::take(std::string_view operation, std::string_view subject) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!subject.empty()) {
        std::string key(operation);
        key += ':';
        key += subject;
        if (auto code = take_key(key)) return code;
    }
    return take_key(std::string(operation));
}

std::optional<std::uint32_t> Faults::take(std::string_view operation, std::initializer_list<std::string_view> subjects,
                                          bool ignore_case) {
    std::lock_guard<std::mutex> g(mutex_);
    for (std::string_view subject : subjects) {
        if (subject.empty()) continue;
        std::string key(operation);
        key += ':';
        key += subject;
        auto it = ignore_case ? find_ignoring_case(key) : armed_.find(key);
        if (it != armed_.end()) return use(it);
    }
    return take_key(std::string(operation));
}

std::optional<std::uint32_t> Faults::take_key(const std::string& key) {
    auto it = armed_.find(key);
    if (it == armed_.end()) return std::nullopt;
    return use(it);
}

Faults::ArmedMap::iterator Faults::find_ignoring_case(std::string_view key) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::find_if(armed_.begin(), armed_.end(), [&](const auto& entry) {
        return std::equal(entry.first.begin(), entry.first.end(), key.begin(), key.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

std::optional<std::uint32_t> Faults::use(ArmedMap::iterator it) {
    const std::uint32_t code = it->second.code;
    if (it->second.remaining != 0 && --it->second.remaining == 0) armed_.erase(it);
    return code;
}

}  // namespace ostrelle::platform::sim
