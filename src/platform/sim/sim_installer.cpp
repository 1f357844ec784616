#include "platform/sim/sim_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

constexpr int kNameAttempts = 8;

base::Error os_error(int code) {
    return base::Error(os::error_text(static_cast<std::uint32_t>(code)));
}

std::string random_folder_name() {
    std::random_device random;
    return fmt::format("ostrelle-update-{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
}

// A new folder only this call created; an existing name is never taken over.
base::Result<std::filesystem::path> create_fresh_folder(const std::filesystem::path& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return base::fail(base::Error(ec.message()).context("cannot create " + parent.string()));
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto folder = parent / random_folder_name();
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return base::fail(os_error(errno).context("cannot create " + folder.string()));
    }
    return base::fail("cannot find a free folder name in " + parent.string());
}

}  // namespace

SimInstaller::SimInstaller(Faults& faults, const SimPaths& paths) : faults_(faults), paths_(paths) {}

std::filesystem::path SimInstaller::temp_folder() const {
    return paths_.folder_path(KnownFolder::LocalAppData) / "Temp";
}

base::Result<std::filesystem::path> SimInstaller::launch(std::span<const std::uint8_t> bytes,
                                                         std::string_view file_name) {
    if (file_name.empty() || file_name.find_first_of("/\\:") != std::string_view::npos || file_name == "." ||
        file_name == "..") {
        return base::fail(errors::error(errors::kInvalidParameter));
    }
    if (auto code = faults_.take(kCreateFolder)) return base::fail(errors::error(*code));
    auto folder = create_fresh_folder(temp_folder());
    if (!folder) return base::fail(folder.error());

    const auto path = *folder / std::string(file_name);
    if (auto code = faults_.take(kCreateFile)) return base::fail(errors::error(*code));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0) return base::fail(os_error(errno).context("cannot create " + path.string()));
    const auto close_and_fail = [&](base::Error error) -> base::Result<std::filesystem::path> {
        ::close(fd);
        return base::fail(std::move(error));
    };
    if (auto code = faults_.take(kWrite)) return close_and_fail(errors::error(*code));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_and_fail(os_error(errno).context("cannot write " + path.string()));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return close_and_fail(os_error(errno).context("cannot write " + path.string()));
    if (::close(fd) != 0) return base::fail(os_error(errno).context("cannot write " + path.string()));

    if (auto code = faults_.take(kStart)) return base::fail(errors::error(*code));
    std::lock_guard lock(mutex_);
    launches_.push_back(path);
    return path;
}

std::vector<std::filesystem::path> SimInstaller::launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
}

}  // namespace ostrelle::platform::sim
