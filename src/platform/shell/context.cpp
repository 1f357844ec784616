/*
 * Builds the fixed description of the program and answers two permission questions from it and
 * from constant rules. build_context() fills in the identity, the declared windows, the update
 * settings and the grant table; AppContext::allows() then looks a service and window label up in
 * that table, and whatever is not listed is refused. opener_allows() stands apart from the context
 * and judges an address by its text alone.
 */
#include "platform/shell/context.h"

#include <algorithm>
#include <array>

#include "platform/shell/bridge.h"

namespace ostrelle::platform::shell {
namespace {

// The update service's host is a setting of the build; the path template is fixed.
#ifndef OSTRELLE_UPDATE_HOST
#define OSTRELLE_UPDATE_HOST "updates.ostrelle.app"
#endif
// The public half of the release-signing key (Base64 of its two-line key file).
#ifndef OSTRELLE_UPDATE_PUBLIC_KEY
#define OSTRELLE_UPDATE_PUBLIC_KEY ""
#endif

// Only label, page, title, size and first visibility differ between windows. Fields not set here,
// such as the position, keep WindowConfig's defaults.
WindowConfig declared_window(std::string label, std::string page, std::string title, double width,
                             double height, bool visible) {
    WindowConfig config;
    config.label = std::move(label);
    config.page = std::move(page);
    config.title = std::move(title);
    config.inner_width = width;
    config.inner_height = height;
    config.resizable = false;
    config.minimizable = true;
    config.maximizable = true;
    config.closable = true;
    config.decorations = false;  // the pages draw their own title bars
    config.shadow = true;
    config.transparent = false;
    config.always_on_top = false;
    config.skip_taskbar = false;
    config.visible = visible;
    config.focused = true;
    return config;
}

// Compares ASCII ranges directly, so the locale has no influence and bytes of non-ASCII letters do
// not count.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool AppContext::allows(std::string_view service, std::string_view label) const {
    // The table's std::less<> comparison lets a string_view be looked up without building a
    // std::string.
    auto it = grants.find(service);
    if (it == grants.end()) return false;
    return std::find(it->second.begin(), it->second.end(), label) != it->second.end();
}

AppContext build_context() {
    AppContext context;
    context.identity = {"Ostrelle", "3.3.0", "com.ostrelle.app",
                        "Real-time noise cancellation for Windows microphones", "ostrelle"};
    context.windows = {
        declared_window("main", "index.html", "Ostrelle", 400, 800, true),
        declared_window("guide", "guide.html", "Ostrelle Setup", 600, 720, false),
        declared_window("driver", "driver.html", "Ostrelle Driver Setup", 524, 650, false),
    };
    // The fields in double braces go into the endpoint as written; nothing here replaces them.
    context.updater.endpoints = {std::string("https://") + OSTRELLE_UPDATE_HOST +
                                 "/v3/updates/{{target}}/{{arch}}/{{current_version}}"};
    context.updater.public_key = OSTRELLE_UPDATE_PUBLIC_KEY;

    // Grants go by label alone, so a label can be listed here without a window declared above.
    const std::vector<std::string> every = {"main", "guide", "driver", "widget"};
    auto grant = [&](std::string_view service, std::vector<std::string> labels) {
        // emplace keeps an existing entry, so a second grant for the same service would be
        // ignored: list all its labels in one call.
        context.grants.emplace(std::string(service), std::move(labels));
    };
    // Queries and the plain actions every page has.
    for (auto service : {service::kWindowLabel, service::kWindowIsVisible, service::kWindowIsMinimized,
                         service::kWindowOuterPosition, service::kWindowShow, service::kWindowHide,
                         service::kWindowStartDragging, service::kAppVersion, service::kAppName}) {
        grant(service, every);
    }
    grant(service::kWindowClose, {"main"});
    grant(service::kWindowMinimize, {"main"});
    grant(service::kWindowUnminimize, {"main"});
    grant(service::kWindowSetTitle, {"main", "guide"});
    grant(service::kWindowSetFocus, {"main", "guide", "driver"});
    grant(service::kWindowSetPosition, {"widget"});
    grant(service::kNotificationShow, {"main"});
    grant(service::kDialogMessage, {"main"});
    grant(service::kOpenerOpenUrl, {"main"});
    return context;
}

bool opener_allows(std::string_view url) {
    if (url == "ms-settings:privacy-microphone" || url == "ms-settings:startupapps") return true;
    // Control characters and blanks have no place in an address handed to the system's handler.
    for (char c : url) {
        // The cast matters where char is signed: the byte 0xC3 would be -61 there and be refused
        // as if it were a control character.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    static constexpr std::array<std::string_view, 4> kSchemes = {"http://", "https://", "mailto:",
                                                                 "tel:"};
    for (auto scheme : kSchemes) {
        if (!url.starts_with(scheme)) continue;
        auto rest = url.substr(scheme.size());
        return rest.size() >= 2 && is_word_char(rest[0]);
    }
    return false;
}

}  // namespace ostrelle::platform::shell
