/*
 * Translates between the bridge's JSON texts and C++ values: parse_call checks an incoming message
 * field by field, and two builders write replies and events.
 */
#include "platform/shell/server/wire.h"

#include <fmt/format.h>

namespace ostrelle::platform::shell::server {

tl::expected<Call, BadCall> parse_call(std::string_view text) {
    auto parsed = base::parse_json(text);
    if (!parsed) return tl::unexpected(BadCall{nullptr, fmt::format("invalid message: {}", parsed.error().message())});
    base::Json& message = *parsed;
    if (!message.is_object()) return tl::unexpected(BadCall{nullptr, "invalid message: not an object"});

    const auto id = message.find("id");
    // The id is checked before the other fields because the errors after this point carry it back
    // to the page.
    if (id == message.end() || !id->is_number()) {
        return tl::unexpected(BadCall{nullptr, "invalid message: \"id\" must be a number"});
    }
    const auto command = message.find("cmd");
    if (command == message.end() || !command->is_string()) {
        return tl::unexpected(BadCall{*id, "invalid message: \"cmd\" must be a string"});
    }
    Call call{*id, command->get<std::string>(), base::Json::object()};
    // Missing and null args both leave the empty object set above, while an array or a number is
    // refused.
    if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
        if (!args->is_object()) return tl::unexpected(BadCall{*id, "invalid message: \"args\" must be an object"});
        call.args = std::move(*args);
    }
    return call;
}

std::string reply_text(const base::Json& id, bool ok, const base::Json& value) {
    base::Json reply = base::Json::object();
    reply["id"] = id;
    // The key, not the value, tells success: id 7 with ok true and a null value still gives an
    // "ok" entry.
    reply[ok ? "ok" : "err"] = value;
    return base::dump_json(reply);
}

std::string event_text(std::string_view event, const base::Json& payload) {
    base::Json message = base::Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    return base::dump_json(message);
}

}  // namespace ostrelle::platform::shell::server
