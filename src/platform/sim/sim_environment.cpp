/*
 * Keeps a simulated set of variables in a mutex-guarded map whose ordering ignores ASCII case, and
 * copies the host's real environment into a map of the same kind.
 */
#include "platform/sim/sim_environment.h"

#include <algorithm>

extern char** environ;  // NOLINT: POSIX declares it for the program to define

namespace ostrelle::platform::sim {

namespace {

// Folds only A to Z, so the locale plays no part and bytes above ASCII compare unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

std::optional<std::string> SimEnvironment::get(std::string_view name) const {
    if (faults_.take(kGet, name)) return std::nullopt;
    std::lock_guard<std::mutex> g(mutex_);
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

void SimEnvironment::set(std::string name, std::string value) {
    std::lock_guard<std::mutex> g(mutex_);
    // Assigning to an existing name keeps its first spelling: setting Path after PATH changes the
    // value under the key PATH.
    variables_.insert_or_assign(std::move(name), std::move(value));
}

void SimEnvironment::unset(std::string_view name) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
}

EnvironmentMap host_process_environment() {
    EnvironmentMap out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        // Only the first '=' splits, so A=b=c gives name A and value b=c; an entry with no name is
        // dropped.
        if (eq == std::string_view::npos || eq == 0) continue;
        // Of names differing only in case, the first one stays.
        out.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return out;
}

}  // namespace ostrelle::platform::sim
