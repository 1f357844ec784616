// SimFiles on POSIX: open/read/write/fsync/rename, with the machine's faults checked first.
#include "platform/sim/sim_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

// A real failure of the Linux call: its Windows code, with the system's own text.
tl::unexpected<SystemError> os_failure(int code) {
    return system_failure(errors::host_error(code));
}

bool is_windows_not_found(std::uint32_t code) {
    return code == errors::kFileNotFound || code == errors::kPathNotFound;
}

std::string subject_of(const std::filesystem::path& path) {
    return path.string();
}

// Closes a descriptor when it goes out of scope unless closed before.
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
        // Cleared even when the close failed, because Linux has released the number by then and a
        // second close in the destructor could hit a descriptor opened since.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Puts the temporary in the target's own folder, so the later rename stays within one file system.
// The process id separates processes, and the atomic counter separates calls and threads within
// this one.
std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    return path.parent_path() / replacement_temporary_name(path.filename().string(),
                                                           static_cast<std::uint64_t>(::getpid()),
                                                           counter.fetch_add(1));
}

class SimAppendFile final : public AppendFile {
public:
    // Takes ownership of an open descriptor, which is closed with this object.
    SimAppendFile(int fd, std::string subject, Faults& faults)
        : fd_(fd), subject_(std::move(subject)), faults_(faults) {}

    SystemResult<std::size_t> write(std::string_view bytes) override {
        if (const auto code = faults_.take(SimFiles::kAppend, subject_)) return errors::failure(*code);
        for (;;) {
            // One call may accept fewer bytes than offered; the count goes back to the caller, who
            // must send the rest. Only an interrupted call, which wrote nothing, is repeated here.
            const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return os_failure(errno);
        }
    }

    std::optional<std::uint64_t> size() const override {
        struct stat info {};
        // Asks the descriptor and not the path, so the answer stays with the opened file even
        // after a rename.
        if (::fstat(fd_.get(), &info) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

private:
    Descriptor fd_;
    std::string subject_;
    // Must outlive this object: a file opened from a SimFiles with faults of its own may not be
    // written after that SimFiles is gone.
    Faults& faults_;
};

}  // namespace

// The reference binds to the owned object, which works because own_faults_ is declared, and so
// initialized, before faults_.
SimFiles::SimFiles() : own_faults_(std::make_unique<Faults>()), faults_(*own_faults_) {}

SimFiles::SimFiles(Faults& faults) : faults_(faults) {}

std::size_t SimFiles::replacements(const std::filesystem::path& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& count : replacements_) {
        // Paths compare by their parts without touching the disk, so a/b and a/./b are counted
        // separately.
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
        // ENOTDIR means a parent in the path is not a folder, so nothing can exist there and the
        // path counts as absent, not as an error.
        if (code == ENOENT || code == ENOTDIR) return std::optional<FileMetadata>{};
        return os_failure(code);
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
        if (code == ENOENT || code == ENOTDIR) return std::optional<std::string>{};
        return os_failure(code);
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read of zero bytes is the end of the file; an empty file therefore gives an empty
        // string, distinct from the nullopt of an absent one.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(bytes));
}

// Writes the bytes to a temporary, flushes it and renames it over the target. Until the rename the
// target is untouched, so a failure or a killed process leaves the old content whole.
SystemStatus SimFiles::replace_file(const std::filesystem::path& path, std::string_view bytes) {
    const auto temporary = temporary_path_for(path);
    const auto subject = subject_of(path);
    // The error is built as the argument, before unlink runs, so a change of errno by the cleanup
    // can't alter what is reported.
    const auto remove_and_fail = [&](tl::unexpected<SystemError> error) -> SystemStatus {
        ::unlink(temporary.c_str());
        return error;
    };

    // An existing target keeps its permissions, as Windows keeps its attributes and security.
    std::optional<mode_t> kept_mode;
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // Drops the file type bits and keeps the permission bits: 0100640 becomes 0640.
        kept_mode = info.st_mode & 07777;
    }

    // O_EXCL refuses a name that already exists. On failure nothing is unlinked, since this call
    // created no file.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return os_failure(errno);
    if (const auto code = faults_.take(kWrite, subject)) return remove_and_fail(errors::failure(*code));
    std::size_t written = 0;
    // Continues after a short write: if 4 of 10 bytes are accepted, the next call offers the
    // remaining 6 from offset 4. Empty content skips the loop and leaves an empty file.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return remove_and_fail(os_failure(errno));
        }
        written += static_cast<std::size_t>(n);
    }
    // Needed because the mode given to open is cut by the umask, while fchmod sets it exactly. A
    // new target has no kept mode and stays with what open gave it.
    if (kept_mode && ::fchmod(fd.get(), *kept_mode) != 0) return remove_and_fail(os_failure(errno));
    if (const auto code = faults_.take(kFlush, subject)) return remove_and_fail(errors::failure(*code));
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on incomplete data.
    if (::fsync(fd.get()) != 0) return remove_and_fail(os_failure(errno));
    // Closed before the rename so that a late write error still stops the replacement.
    if (const int code = fd.close()) return remove_and_fail(os_failure(code));

    if (const auto code = faults_.take(kReplace, subject)) return remove_and_fail(errors::failure(*code));
    if (::rename(temporary.c_str(), path.c_str()) != 0) return remove_and_fail(os_failure(errno));

    // Make the rename itself durable; the new content is in place whatever this reports.
    auto folder = path.parent_path();
    // A bare file name has an empty parent, which open would reject; the current folder is meant.
    if (folder.empty()) folder = ".";
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());

    // Reached only after a successful rename, so failed attempts are not counted.
    count_replacement(path);
    return {};
}

std::size_t SimFiles::remove_stale_temporaries(const std::filesystem::path& path) {
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string file_name = path.filename().string();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    // Names are gathered first and removed after the folder is closed, so the listing isn't
    // changed while it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_replacement_temporary(entry->d_name, file_name)) stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::size_t removed = 0;
    for (const auto& name : stale) {
        // Goes through remove_file, so a kRemove fault applies to each temporary under its own
        // path. One that can't be removed is left out of the count and the rest are still tried.
        if (remove_file(folder / name)) ++removed;
    }
    return removed;
}

SystemStatus SimFiles::create_directories(const std::filesystem::path& dir) {
    if (const auto code = faults_.take(kCreateDirectories, subject_of(dir))) return errors::failure(*code);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Folders that already exist set no error, so repeating the call succeeds.
    if (ec) return os_failure(ec.value());
    return {};
}

SystemStatus SimFiles::remove_file(const std::filesystem::path& path) {
    if (const auto code = faults_.take(kRemove, subject_of(path))) return errors::failure(*code);
    if (::unlink(path.c_str()) != 0) return os_failure(errno);
    return {};
}

SystemStatus SimFiles::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const auto code = faults_.take(kMove, subject_of(from))) return errors::failure(*code);
    // Windows moves only files here; a folder in the way of either name is access denied.
    if (struct stat info{}; ::stat(to.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return errors::failure(errors::kAccessDenied);
    }
    // An existing file at the destination is replaced in one step.
    if (::rename(from.c_str(), to.c_str()) != 0) return os_failure(errno);
    return {};
}

SystemResult<std::unique_ptr<AppendFile>> SimFiles::open_append(const std::filesystem::path& path) {
    const auto subject = subject_of(path);
    if (const auto code = faults_.take(kOpenAppend, subject)) return errors::failure(*code);
    // With O_APPEND the system moves each write to the current end of the file, so existing
    // content is kept even if others extend it meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return os_failure(errno);
    return std::unique_ptr<AppendFile>(std::make_unique<SimAppendFile>(fd, subject, faults_));
}

}  // namespace ostrelle::platform::sim
