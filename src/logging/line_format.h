// The text of one log line:
//   2026-03-01T09:15:02.123456Z  INFO ThreadId(07) ostrelle::logging: src/logging/init.cpp:88: message name=value
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace ostrelle::logging {

using WallTime = std::chrono::system_clock::time_point;

// Where line timestamps come from; tests pass a fixed time.
using WallClock = std::function<WallTime()>;
WallTime system_wall_time();

// RFC 3339 in UTC with six fractional digits and a trailing "Z".
std::string format_timestamp(WallTime time);


// The source file as shown in lines: relative to the source tree when it lies inside it.
std::string_view display_file(std::string_view file);

enum class TextRole { Message, Value };

// Appends text to a line so that no text, whoever wrote it, can end the line or start a forged
// one: CR, tab and the other C0 controls, DEL and the C1 controls (U+0080..U+009F) are written as
// \r, \t and \u{hex}. A line feed is \n in a value; in a message (CR LF alike) it goes on in an
// indented line.
void append_log_text(std::string& out, std::string_view text, TextRole role);

// The whole line, line feed included; every text in it passes through append_log_text, quoted
// fields through base::quote_text.
std::string format_line(const Record& record, WallTime time);

}  // namespace ostrelle::logging
