// An older installation of the product: the one whose executable lies at
// "<roaming application data>\Ostrelle\Ostrelle.exe". It is recognised by that path alone
// (normalised), never by process name: its running processes can be listed and closed, and its
// start-at-log-in entry removed. Nothing here is logged; every failure is returned as a text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "platform/registry.h"

namespace ostrelle::autostart {

inline constexpr std::string_view run_key_path = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view run_value_name = "Ostrelle";

// How long a terminated older process may take to end.
inline constexpr std::chrono::milliseconds older_instance_exit_timeout{5000};

// Nothing when the roaming application data folder cannot be resolved: there is then no older
// installation. Whether the file exists is never checked.
std::optional<std::string> legacy_install_exe_path(const platform::Paths& paths);

// Forward slashes as back slashes, one leading "\\?\" and all trailing back slashes removed,
// lower-cased with the full Unicode mapping.
std::string normalize_windows_path(std::string_view path);
bool same_normalized_path(std::string_view a, std::string_view b);

// Whether a Run-entry command line starts the program at `path`: a quoted program path, or an
// unquoted one (spaces allowed) that is the whole line or is followed by white space.
bool run_entry_targets_path(std::string_view command_line, std::string_view path);

base::Result<std::string> process_image_path(const platform::ProcessHandle& process);

// Ids of the running processes of the older installation, in snapshot order.
base::Result<std::vector<std::uint32_t>> find_product_processes(platform::Processes& processes,
                                                                const platform::Paths& paths);

// Terminates the older installation's processes and waits up to 5 s for each; returns how many.
base::Result<std::size_t> close_older_instance(platform::Processes& processes, const platform::Paths& paths);

// Removes the Run value "Ostrelle" when it starts the older installation's executable; true when
// it did.
base::Result<bool> remove_legacy_run_entry(platform::Registry& registry, const platform::Paths& paths);

}  // namespace ostrelle::autostart
