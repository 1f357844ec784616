/*
 * Finds what an older installation left running or registered by comparing normalised paths with
 * one path built under the roaming folder. Closing goes in stages: list the matching processes,
 * reopen each with termination rights and check its path again, terminate them all, then wait for
 * each. Removing the start-up entry reads the Run value and deletes it only when its command line
 * names that path. No state is kept between calls, and when the roaming folder cannot be resolved
 * the public operations succeed with an empty, zero or false result.
 */
#include "autostart/older_installation.h"

#include <fmt/format.h>

#include <memory>

#include "base/unicode_text.h"
#include "base/utf.h"

namespace ostrelle::autostart {

namespace {

// Four bytes are enough because no UTF-8 character is longer; a following character cut in half
// does not affect the first one. Empty text gives false.
bool starts_with_white_space(std::string_view text) {
    const std::u32string cps = base::utf8_to_utf32_lossy(text.substr(0, 4));
    return !cps.empty() && base::is_white_space(cps.front());
}

// The handle kept for a process once its path has been checked again.
base::Result<std::unique_ptr<platform::ProcessHandle>> open_for_termination(platform::Processes& processes,
                                                                            std::uint32_t pid,
                                                                            std::string_view older_path) {
    // Synchronize is needed for the later wait, the limited query for reading the image path, and
    // Terminate for ending the process.
    auto process =
        processes.open(pid, platform::ProcessSynchronize | platform::ProcessQueryLimited | platform::ProcessTerminate);
    if (!process) {
        // The process has ended since the snapshot.
        if (process.error().code == platform::win_error::invalid_parameter) {
            // A null handle inside a successful result means there is nothing to close;
            // close_older_instance skips it.
            return std::unique_ptr<platform::ProcessHandle>();
        }
        return base::fail(fmt::format("Could not open the older Ostrelle process: {}", process.error().hresult_text()));
    }
    // The id may have been reused since the snapshot.
    auto image = process_image_path(**process);
    // A path that cannot be read counts as a mismatch, so an unidentified process is never
    // terminated. Once the check passes, the open handle keeps referring to this same process,
    // even if it exits.
    if (!image || !same_normalized_path(*image, older_path)) return std::unique_ptr<platform::ProcessHandle>();
    return std::move(*process);
}

}  // namespace

std::optional<std::string> legacy_install_exe_path(const platform::Paths& paths) {
    auto roaming = paths.known_folder(platform::KnownFolder::RoamingAppData);
    if (!roaming) return std::nullopt;
    std::string path = base::path_text(*roaming);
    // The separator is added only when missing, since normalize_windows_path does not collapse
    // doubled separators inside a path and the comparison would then fail.
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + "Ostrelle\\Ostrelle.exe";
}

// For example, "\\?\C:/Apps/Tool.EXE" becomes "c:\apps\tool.exe". Slashes are converted first, so
// a prefix written with forward slashes is recognised too.
std::string normalize_windows_path(std::string_view path) {
    std::string text = base::utf32_to_utf8_lossy(base::utf8_to_utf32_lossy(path));
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    constexpr std::string_view verbatim_prefix = "\\\\?\\";
    if (text.starts_with(verbatim_prefix)) text.erase(0, verbatim_prefix.size());
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return base::to_lower_full(text);
}

bool same_normalized_path(std::string_view a, std::string_view b) {
    return normalize_windows_path(a) == normalize_windows_path(b);
}

bool run_entry_targets_path(std::string_view command_line, std::string_view path) {
    const std::string line = base::trim_white_space(command_line);
    if (line.starts_with('"')) {
        const auto closing = line.find('"', 1);
        // An opening quote without a closing one matches nothing.
        if (closing == std::string::npos) return false;
        // Only the text between the quotes is compared, so arguments after the closing quote have
        // no influence.
        return same_normalized_path(std::string_view(line).substr(1, closing - 1), path);
    }
    std::string slashed = line;
    for (char& c : slashed) {
        if (c == '/') c = '\\';
    }
    // Lower-casing can change the byte length, so the prefix test and the cut at target.size()
    // both work on text that is already lowered.
    const std::string lowered = base::to_lower_full(slashed);
    const std::string target = normalize_windows_path(path);
    // The whole-line case needs its own test, because the white-space check below is false for an
    // empty remainder.
    if (lowered == target) return true;
    // With target "c:\a b\x.exe", the line "c:\a b\x.exe -q" matches, while "c:\a b\x.exe2" does
    // not because "2" follows the path.
    return lowered.starts_with(target) && starts_with_white_space(std::string_view(lowered).substr(target.size()));
}

base::Result<std::string> process_image_path(const platform::ProcessHandle& process) {
    auto path = process.image_path();
    if (!path) return base::fail(fmt::format("Failed to inspect process executable: {}", path.error().hresult_text()));
    return std::move(*path);
}

base::Result<std::vector<std::uint32_t>> find_product_processes(platform::Processes& processes,
                                                                const platform::Paths& paths) {
    const auto older_path = legacy_install_exe_path(paths);
    if (!older_path) return std::vector<std::uint32_t>{};

    auto snapshot = processes.snapshot();
    if (!snapshot) {
        return base::fail(fmt::format("Failed to enumerate Windows processes: {}", snapshot.error().hresult_text()));
    }
    // The whole snapshot is read before any process is opened.
    std::vector<platform::ProcessEntry> entries;
    auto entry = (*snapshot)->first();
    // Running out of entries is the normal end of the walk; any other error fails the call instead
    // of returning a partial list.
    if (!entry && entry.error().code != platform::win_error::no_more_files) {
        return base::fail(fmt::format("Failed to read Windows process snapshot: {}", entry.error().hresult_text()));
    }
    while (entry) {
        entries.push_back(std::move(*entry));
        entry = (*snapshot)->next();
        if (!entry && entry.error().code != platform::win_error::no_more_files) {
            return base::fail(
                fmt::format("Failed to continue Windows process snapshot: {}", entry.error().hresult_text()));
        }
    }
    snapshot->reset();

    const std::uint32_t own_pid = processes.current_process_id();
    std::vector<std::uint32_t> found;
    for (const platform::ProcessEntry& e : entries) {
        // Id 0 is the system idle process, and skipping the own id keeps the caller from being
        // listed for termination.
        if (e.pid == 0 || e.pid == own_pid) continue;
        auto process = processes.open(e.pid, platform::ProcessQueryLimited);
        // A process that has ended or refuses access is left out and does not fail the search.
        if (!process) continue;
        auto image = process_image_path(**process);
        if (image && same_normalized_path(*image, *older_path)) found.push_back(e.pid);
    }
    return found;
}

base::Result<std::size_t> close_older_instance(platform::Processes& processes, const platform::Paths& paths) {
    const auto older_path = legacy_install_exe_path(paths);
    if (!older_path) return std::size_t{0};

    auto pids = find_product_processes(processes, paths);
    if (!pids) return base::fail(pids.error());

    // Every candidate is opened before any is terminated, so a refused open terminates nothing.
    std::vector<std::unique_ptr<platform::ProcessHandle>> kept;
    for (std::uint32_t pid : *pids) {
        auto handle = open_for_termination(processes, pid, *older_path);
        // Returning here also releases the handles already kept, with their processes still
        // running.
        if (!handle) return base::fail(handle.error());
        if (*handle) kept.push_back(std::move(*handle));
    }
    if (kept.empty()) return std::size_t{0};

    // All are terminated before the first wait, so they shut down side by side. A failure partway
    // leaves the earlier ones terminated.
    for (auto& handle : kept) {
        auto terminated = handle->terminate(0);
        if (!terminated) {
            return base::fail(fmt::format("Could not close the older Ostrelle: {}", terminated.error().hresult_text()));
        }
    }
    for (auto& handle : kept) {
        // The limit applies to each wait separately, so three processes can take up to 3 x 5 s =
        // 15 s.
        auto waited = handle->wait(older_instance_exit_timeout);
        if (!waited || *waited != platform::ProcessWait::Signalled) {
            return base::fail("The older Ostrelle did not close in time.");
        }
    }
    // Counts the processes terminated here, not those that vanished or changed identity after the
    // search.
    return kept.size();
}

base::Result<bool> remove_legacy_run_entry(platform::Registry& registry, const platform::Paths& paths) {
    const auto older_path = legacy_install_exe_path(paths);
    if (!older_path) return false;

    auto key = registry.open_key(platform::RegistryRoot::CurrentUser, run_key_path,
                                 platform::RegistryRead | platform::RegistryWrite);
    if (!key) {
        // A missing key, like a missing value below, means there is nothing to remove and is no
        // error.
        if (key.error().not_found()) return false;
        return base::fail(fmt::format("Failed to inspect Windows startup apps: {}", key.error().text()));
    }
    auto value = (*key)->query_value(run_value_name);
    if (!value) {
        if (value.error().not_found()) return false;
        return base::fail(fmt::format("Failed to read Ostrelle startup entry: {}", value.error().text()));
    }
    const auto command_line = platform::registry_text(*value);
    // Data that cannot be read as text is reported as a bad type and left in place.
    if (!command_line) {
        return base::fail(fmt::format("Failed to read Ostrelle startup entry: {}",
                                      platform::describe_system_error(platform::win_error::bad_file_type).text()));
    }
    // The current installation may register under the same value name, so the command line decides
    // whether the entry is the older one.
    if (!run_entry_targets_path(*command_line, *older_path)) return false;
    auto deleted = (*key)->delete_value(run_value_name);
    if (!deleted) {
        return base::fail(fmt::format("Failed to remove the older Ostrelle startup entry: {}", deleted.error().text()));
    }
    return true;
}

}  // namespace ostrelle::autostart
