/*
 * Draws random tokens and keeps them in two maps, label to token and token to label, that mirror
 * each other. Both change under one mutex, so a lookup in either direction sees the same windows.
 * Lookups hand out copies, which outlive the entry.
 */
#include "platform/shell/server/window_tokens.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace ostrelle::platform::shell::server {

std::string random_token() {
    std::array<std::uint8_t, 16> bytes{};
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        throw std::runtime_error("the system's random source failed");
    }
#else
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for: after 10 of 16 the next round asks for
        // the last 6.
        const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) throw std::runtime_error("the system's random source failed");
        filled += static_cast<std::size_t>(got);
    }
#endif
    std::string token;
    for (const std::uint8_t byte : bytes) token += fmt::format("{:02x}", byte);
    return token;
}

std::string WindowTokens::register_window(const std::string& label) {
    std::string token = random_token();
    std::lock_guard lock(mutex_);
    // The old token must go before the label's entry is overwritten, or it would keep naming this
    // window with nothing left that leads to it.
    if (const auto old = token_by_label_.find(label); old != token_by_label_.end()) label_by_token_.erase(old->second);
    token_by_label_[label] = token;
    label_by_token_[token] = label;
    return token;
}

void WindowTokens::unregister_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    if (const auto old = token_by_label_.find(label); old != token_by_label_.end()) {
        // The token is needed as the other map's key, so this erase comes before the one that ends
        // the iterator.
        label_by_token_.erase(old->second);
        token_by_label_.erase(old);
    }
}

std::optional<std::string> WindowTokens::label_of(std::string_view token) const {
    std::lock_guard lock(mutex_);
    const auto it = label_by_token_.find(token);
    if (it == label_by_token_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> WindowTokens::token_of(const std::string& label) const {
    std::lock_guard lock(mutex_);
    const auto it = token_by_label_.find(label);
    if (it == token_by_label_.end()) return std::nullopt;
    return it->second;
}

}  // namespace ostrelle::platform::shell::server
