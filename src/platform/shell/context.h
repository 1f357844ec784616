// The application context: the program's identity, its declared windows and which shell services
// each window's page may call. Fixed when the program is built; read without locks afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::platform::shell {

struct AppIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-user application data directory
    std::string description;
    std::string package_name;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string public_key;  // Base64 of the two-line public-key file
};

// Shell service name -> the window labels granted it. The program's own commands are not listed:
// every window may call them.
using GrantTable = std::map<std::string, std::vector<std::string>, std::less<>>;

struct AppContext {
    AppIdentity identity;
    std::vector<WindowConfig> windows;  // created in this order when the shell starts
    GrantTable grants;
    UpdaterSettings updater;

    // True when the window `label` holds a grant for the shell service `service`.
    bool allows(std::string_view service, std::string_view label) const;
};

// The context of this build of the program.
AppContext build_context();

// The opener's address rule: "http://", "https://", "mailto:" or "tel:" followed by a word
// character and at least one more character, or one of the system settings pages the program
// opens ("ms-settings:privacy-microphone", "ms-settings:startupapps").
bool opener_allows(std::string_view url);

}  // namespace ostrelle::platform::shell
