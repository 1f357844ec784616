// The bridge's messages on the WebSocket (one JSON text each; the form is described in
// platform/shell/bridge.h).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"

namespace ostrelle::platform::shell::server {

struct Call {
    base::Json id;  // a number, echoed in the reply
    std::string command;
    base::Json args;  // an object; empty when the page sent none
};

// A message that is not a call. `id` is the call's id when one could be read, else null, so the
// page can still match the error to its call.
struct BadCall {
    base::Json id;
    std::string message;
};

tl::expected<Call, BadCall> parse_call(std::string_view text);

std::string reply_text(const base::Json& id, bool ok, const base::Json& value);
std::string event_text(std::string_view event, const base::Json& payload);

}  // namespace ostrelle::platform::shell::server
