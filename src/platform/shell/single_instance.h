// One running instance per user: the first launch holds the lock and hears every later launch;
// a later launch hands its arguments and working directory over and ends.
//
// Linux (the simulated machine): an abstract UNIX socket named after the key. Windows: a named
// mutex, and WM_COPYDATA to the first instance's message-only window (which may then take the
// foreground).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace ostrelle::platform::shell {

struct LaunchInfo {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
    friend bool operator==(const LaunchInfo&, const LaunchInfo&) = default;
};

// Called on a thread of the lock's own for each later launch.
using SecondaryLaunchFn = std::function<void(LaunchInfo)>;

class SingleInstance {
public:
    virtual ~SingleInstance() = default;
    // Gives the lock up (before a restart starts the program again); later launches then run.
    virtual void release() = 0;
};

// The first instance gets the lock. A later one hands `launch` over and gets null: it should end
// with exit code 0. An error when neither could be done.
ShellResult<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::string& key,
                                                                     const LaunchInfo& launch,
                                                                     SecondaryLaunchFn on_secondary);

// The lock's key: the application's identifier and a scope (the simulated machine's root on
// Linux, so that separate simulated machines run side by side; empty on Windows).
std::string single_instance_key(std::string_view identifier, std::string_view scope);

// The launch message both machines carry: JSON {"args": [...], "cwd": "..."}.
std::string encode_launch(const LaunchInfo& launch);
ShellResult<LaunchInfo> decode_launch(std::string_view text);

}  // namespace ostrelle::platform::shell
