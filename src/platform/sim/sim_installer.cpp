/*
 * Writes an installer's bytes to a file in a newly made folder and records its path instead of
 * running it. launch() goes through folder, file, write and start in that order, asking for an
 * armed fault before each stage, and a path joins the list only after all four succeed.
 */
#include "platform/sim/sim_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

constexpr int kNameAttempts = 8;

// Four 32-bit values at eight hex digits each give 32 digits, so a clash is unlikely.
std::string random_folder_name() {
    std::random_device random;
    return fmt::format("ostrelle-update-{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
}

// A new folder only this call created; an existing name is never taken over.
SystemResult<std::filesystem::path> create_fresh_folder(const std::filesystem::path& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return system_failure(errors::host_error(ec.value()));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto folder = parent / random_folder_name();
        // mkdir tests and creates in one step: an existing name gives EEXIST and costs one
        // attempt, while any other error ends the search.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return system_failure(errors::host_error(errno));
    }
    return errors::failure(errors::kFileExists);
}

}  // namespace

SimInstaller::SimInstaller(Faults& faults, const SimPaths& paths) : faults_(faults), paths_(paths) {}

std::filesystem::path SimInstaller::temp_folder() const {
    return paths_.folder_path(KnownFolder::LocalAppData) / "Temp";
}

SystemResult<std::filesystem::path> SimInstaller::launch(std::span<const std::uint8_t> bytes,
                                                         std::string_view file_name) {
    // The name must stay a single component inside the fresh folder: "a/b", "C:x" and ".." are
    // refused before any armed fault is used up.
    if (file_name.empty() || file_name.find_first_of("/\\:") != std::string_view::npos || file_name == "." ||
        file_name == "..") {
        return errors::failure(errors::kInvalidParameter);
    }
    if (auto code = faults_.take(kCreateFolder)) return errors::failure(*code);
    auto folder = create_fresh_folder(temp_folder());
    if (!folder) return system_failure(folder.error());

    const auto path = *folder / std::string(file_name);
    if (auto code = faults_.take(kCreateFile)) return errors::failure(*code);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return system_failure(errors::host_error(errno));
    // The argument is built before the call, so errno is read before close() can overwrite it.
    const auto close_and_fail = [&](SystemError error) -> SystemResult<std::filesystem::path> {
        ::close(fd);
        return system_failure(std::move(error));
    };
    if (auto code = faults_.take(kWrite)) return close_and_fail(describe_system_error(*code));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_and_fail(errors::host_error(errno));
        }
        // write() may take fewer bytes than asked: with 10 to write and 4 taken, the next round
        // sends 6 from offset 4.
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return close_and_fail(errors::host_error(errno));
    if (::close(fd) != 0) return system_failure(errors::host_error(errno));

    // A failure armed here leaves the complete file on disk but out of launches().
    if (auto code = faults_.take(kStart)) return errors::failure(*code);
    std::lock_guard lock(mutex_);
    launches_.push_back(path);
    return path;
}

std::vector<std::filesystem::path> SimInstaller::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

}  // namespace ostrelle::platform::sim
