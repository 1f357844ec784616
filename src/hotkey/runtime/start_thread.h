// How the hotkey runtime starts its threads: named, detached at once, never joined.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace ostrelle::hotkey {

// Starts `body` on a new thread called `name`; an error when the system refuses.
using StartThread = std::function<base::Status(std::string name, std::function<void()> body)>;

// spawn_thread, with the handle dropped at once.
base::Status start_detached_thread(std::string name, std::function<void()> body);

}  // namespace ostrelle::hotkey
