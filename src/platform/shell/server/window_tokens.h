// The windows' bridge tokens: 128 random bits per window, made when the window is registered and
// handed to its page only in the page address's fragment. The server learns a caller's label from
// its token alone.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrelle::platform::shell::server {

// 32 lower-case hex digits from the system's random source.
std::string random_token();

class WindowTokens {
public:
    // A fresh token for `label`; a label registered again gets a new one and the old one dies.
    std::string register_window(const std::string& label);
    void unregister_window(const std::string& label);
    std::optional<std::string> label_of(std::string_view token) const;
    std::optional<std::string> token_of(const std::string& label) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> label_by_token_;
    std::map<std::string, std::string> token_by_label_;
};

}  // namespace ostrelle::platform::shell::server
