// What the update code needs of the application shell. The shell supplies the real one; tests and
// the development tool supply their own.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"

namespace ostrelle::update {

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    // Emits a named event with a JSON payload to every window; a failure is ignored.
    virtual void emit_to_all(std::string_view event, const base::Json& payload) = 0;
    // Runs the program's exit handling and starts the program again. In the program it does not
    // return; a host that returns makes the caller end as if it had.
    virtual void restart() = 0;
    // Runs the before-exit hook and ends the process with `code`. As restart(), it does not return
    // in the program.
    virtual void exit(int code) = 0;
    // The per-user application data directory (the folder of config.toml).
    virtual std::filesystem::path app_data_dir() const = 0;
};

}  // namespace ostrelle::update
