// SimFiles on POSIX: open/read/write/fsync/rename, with the machine's faults checked first.
#include "platform/sim/sim_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

bool is_not_found(int code) {
    return code == ENOENT || code == ENOTDIR;
}

bool is_windows_not_found(std::uint32_t code) {
    return code == errors::kFileNotFound || code == errors::kPathNotFound;
}

std::string subject_of(const std::filesystem::path& path) {
    return path.string();
}

// Closes a descriptor when it goes out of scope unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result, which for a written file may be a deferred write error.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    auto name = path.filename().string();
    name += fmt::format(".{}-{}.tmp", static_cast<long>(::getpid()), counter.fetch_add(1));
    return path.parent_path() / name;
}

}  // namespace

SimFiles::SimFiles() : own_faults_(std::make_unique<Faults>()), faults_(*own_faults_) {}

SimFiles::SimFiles(Faults& faults) : faults_(faults) {}

std::size_t SimFiles::replacements(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& count : replacements_) {
        if (count.path == path) return count.value;
    }
    return 0;
}

void SimFiles::count_replacement(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    for (auto& count : replacements_) {
        if (count.path == path) {
            ++count.value;
            return;
        }
    }
    replacements_.push_back(Count{path, 1});
}

SystemResult<std::optional<FileMetadata>> SimFiles::metadata(const std::filesystem::path& path) {
    if (const auto code = faults_.take(kMetadata, subject_of(path))) {
        if (is_windows_not_found(*code)) return std::optional<FileMetadata>{};
        return errors::failure(*code);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int code = errno;
        if (is_not_found(code)) return std::optional<FileMetadata>{};
        return system_failure(errors::host_error(code));
    }
    FileMetadata result;
    result.kind = S_ISREG(info.st_mode)   ? FileKind::File
                  : S_ISDIR(info.st_mode) ? FileKind::Directory
                                          : FileKind::Other;
    result.size = static_cast<std::uint64_t>(info.st_size);
    return result;
}

SystemResult<std::optional<std::string>> SimFiles::read_file(const std::filesystem::path& path) {
    if (const auto code = faults_.take(kRead, subject_of(path))) {
        if (is_windows_not_found(*code)) return std::optional<std::string>{};
        return errors::failure(*code);
    }
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int code = errno;
        if (is_not_found(code)) return std::optional<std::string>{};
        return system_failure(errors::host_error(code));
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure(errors::host_error(errno));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

SystemStatus SimFiles::replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path_for(path);
    const auto subject = subject_of(path);
    const auto remove_and_fail = [&](SystemError error) -> SystemStatus {
        ::unlink(temporary.c_str());
        return system_failure(std::move(error));
    };
    const auto fail_and_remove = [&](int code) { return remove_and_fail(errors::host_error(code)); };

    if (const auto code = faults_.take(kWrite, subject)) return errors::failure(*code);
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return system_failure(errors::host_error(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_and_remove(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (const auto code = faults_.take(kFlush, subject)) return remove_and_fail(describe_system_error(*code));
    if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
    if (const int code = fd.close()) return fail_and_remove(code);

    if (const auto code = faults_.take(kRename, subject)) return remove_and_fail(describe_system_error(*code));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail_and_remove(errno);

    // Make the rename itself durable; the new content is in place whatever this reports.
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());

    count_replacement(path);
    return {};
}

}  // namespace ostrelle::platform::sim

namespace ostrelle::platform {

// The sim's files are the real ones, so a program's machine and this object see the same disk;
// this one is not the host machine's part, so that using the store never builds a machine.
Files& system_files() {
    static sim::SimFiles files;
    return files;
}

}  // namespace ostrelle::platform
