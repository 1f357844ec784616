// The user's session on the simulated machine as the setup tools meet it: the elevation of the
// user's own processes, the administrator prompt ("runas": accepted, declined, or failing), the
// programs started (command line, verb, token), the message boxes shown, the millisecond tick
// count (settable, so that it wraps), the GUIDs handed out, the security descriptors and read-only
// bits of files, COM apartments, and which audio policy interfaces the system offers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace ostrelle::platform::sim {

class SimSession {
public:
    enum class Prompt { Accept, Decline, Fail };

    struct Launch {
        std::u16string image;         // the path as given
        std::u16string command_line;  // as the started program reads it
        std::u16string directory;
        std::u16string verb;  // "runas" for the shell's elevated start, empty for CreateProcessW
        bool elevated = false;
        int show = 1;
        std::optional<std::uint32_t> exit_code;  // once it ended
    };

    struct Box {
        std::u16string text;
        std::u16string title;
        std::uint32_t style = 0;
    };

    // A directory or file's recorded security: the SDDL it was created with, or inherited.
    struct Security {
        std::u16string sddl;  // as given, for a descriptor of its own
        bool inherited = false;
    };

    struct Data {
        // The token of processes the user starts (not through "runas").
        bool user_elevated = false;
        Prompt prompt = Prompt::Accept;
        std::uint32_t prompt_failure = 1155;  // the error a failing prompt reports
        std::vector<Launch> launches;
        std::vector<Box> boxes;
        // GetTickCount = (milliseconds since the machine started + tick_offset) mod 2^32.
        std::uint32_t tick_offset = 0;
        std::uint64_t next_guid = 1;
        std::map<std::string, Security> security;  // by host path
        std::set<std::string> read_only;           // host paths
        std::map<std::thread::id, int> com_counts;  // successful CoInitializeEx not yet balanced
        std::set<std::thread::id> single_threaded;  // threads already in another apartment
        bool policy_client_registered = true;
        bool policy_first_interface = true;
        bool policy_second_interface = true;
        // Sets are accepted but Windows keeps the old defaults.
        bool policy_ignores_sets = false;
        std::vector<std::pair<std::string, std::uint32_t>> policy_sets;  // endpoint id, role
        // GetVersionExW.
        std::uint32_t os_platform_id = 2;
        std::uint32_t os_major = 10;
        std::uint32_t os_minor = 0;
    };

    explicit SimSession(base::Clock& clock) : clock_(clock), start_(clock.now()) {}

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(data_);
    }

    base::Clock& clock() { return clock_; }
    // GetTickCount.
    std::uint32_t tick_count();
    // Makes the next tick_count() read `value` (the count then runs on from there).
    void set_tick_count(std::uint32_t value);

private:
    base::Clock& clock_;
    base::TimePoint start_;
    std::mutex mutex_;
    Data data_;
};

}  // namespace ostrelle::platform::sim
