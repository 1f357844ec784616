// The staging directory's calls and the driver manager's file calls on the simulated machine:
// real files under the machine's root, with security descriptors and read-only bits recorded in
// the session (a directory created with a descriptor keeps its SDDL; what is created inside it
// inherits).
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/sim/win_errors.h"
#include "setup_common/sim/sim_seams.h"
#include "setup_common/text16.h"

namespace ostrelle::setup::sim {

using F = SimSetupFaults;

namespace {

// Expects an error from a filesystem call on the host, whose value is an errno number, and turns
// it into the Windows code the callers report.
std::uint32_t host_code(const std::error_code& ec) {
    return platform::sim::errors::code_of_errno(ec.value());
}

// The concrete type behind each descriptor made here. create_directory casts back to it without a
// check, so no other implementation may be passed there.
class SimDescriptor final : public SecurityDescriptor {
public:
    explicit SimDescriptor(std::u16string text) : sddl(std::move(text)) {}
    std::u16string sddl;
};

void record_inherited(SimSetup& setup, const std::filesystem::path& host) {
    // Keyed by host path; the empty text with true marks a descriptor taken from the parent,
    // whereas create_directory stores its SDDL with false. An older record for the same path is
    // replaced.
    setup.machine().session().with([&](auto& data) { data.security[host.string()] = {u"", true}; });
}

// Owns the open file and closes it on destruction, so the pointer handed in must not be null;
// create_new checks that first.
class SimWrittenFile final : public WrittenFile {
public:
    SimWrittenFile(SimSetup& setup, std::u16string path, std::FILE* file) : setup_(setup), path_(std::move(path)), file_(file) {}
    ~SimWrittenFile() override { std::fclose(file_); }

    OsResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        auto& faults = setup_.machine().faults();
        if (auto code = faults.take(F::kWriteFile, narrow(path_))) return os_failure(SimSetup::os_error(*code));
        // Success with zero bytes is a separate case from an error: a caller that loops until
        // everything is written has to notice that it makes no progress.
        if (faults.take(F::kWriteAcceptsNothing, narrow(path_))) return std::size_t{0};
        // Large writes are taken in pieces, as a pipe or a busy disk may.
        const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 20);
        if (std::fwrite(bytes.data(), 1, piece, file_) != piece) return os_failure(SimSetup::os_error(29));
        return piece;
    }
    OsStatus flush() override {
        if (auto code = setup_.machine().faults().take(F::kFlushFile, narrow(path_))) {
            return os_failure(SimSetup::os_error(*code));
        }
        // Passes the buffered bytes on to the host. read_all opens the file anew, so before a
        // flush or the close it might not see everything written.
        if (std::fflush(file_) != 0) return os_failure(SimSetup::os_error(29));
        return {};
    }

private:
    SimSetup& setup_;
    std::u16string path_;
    std::FILE* file_;
};

class SimStagingFiles final : public StagingFiles {
public:
    explicit SimStagingFiles(SimSetup& setup) : setup_(setup) {}

    HrResult<std::u16string> program_data() override {
        if (auto code = faults().take(F::kProgramData)) return hr_failure(SimSetup::hr_error(*code));
        return std::u16string(u"C:\\ProgramData");
    }

    HrResult<Guid> new_guid() override {
        if (auto code = faults().take(F::kNewGuid)) return hr_failure(SimSetup::hr_error(*code));
        const std::uint64_t n = setup_.machine().session().with([](auto& data) { return data.next_guid++; });
        Guid guid{};
        // Writes the counter into the last eight bytes, highest byte first, and leaves the rest
        // zero: 0x0102 gives data4[6] = 1 and data4[7] = 2. Ids are thus predictable and differ
        // from call to call within a session.
        for (int i = 0; i < 8; ++i) guid.data4[7 - i] = static_cast<std::uint8_t>(n >> (8 * i));
        return guid;
    }

    HrResult<std::unique_ptr<SecurityDescriptor>> security_descriptor(std::u16string_view sddl) override {
        if (auto code = faults().take(F::kSecurityDescriptor)) {
            // Here the fault is a Win32 code and is wrapped into an HRESULT; for program_data and
            // new_guid the fault already is the HRESULT.
            return hr_failure(SimSetup::hr_error(hresult_from_win32(*code)));
        }
        // The only check on the text is that it begins with an owner part; the rest is kept
        // exactly as given.
        if (!sddl.starts_with(u"O:")) return hr_failure(SimSetup::hr_error(hresult_from_win32(1336)));
        return std::make_unique<SimDescriptor>(std::u16string(sddl));
    }

    tl::expected<void, CreateDirectoryFailure> create_directory(std::u16string_view path,
                                                                const SecurityDescriptor& descriptor) override {
        // Derives both forms of the error from one code, so the last error and the HRESULT cannot
        // disagree.
        const auto failed = [](WinError code) {
            return tl::unexpected(CreateDirectoryFailure{code, SimSetup::hr_error(hresult_from_win32(code))});
        };
        if (auto code = faults().take(F::kCreateDirectory, narrow(path))) return failed(*code);
        const auto host = setup_.host_path(path);
        std::error_code ec;
        // symlink_status looks at the name itself, so a link counts as existing even if its target
        // is gone. Only the last component is created; a missing parent is an error.
        if (std::filesystem::exists(std::filesystem::symlink_status(host, ec))) return failed(win::kAlreadyExists);
        if (!std::filesystem::is_directory(host.parent_path(), ec)) return failed(win::kPathNotFound);
        // The host call returns false without an error when the directory has appeared since the
        // check, and that is reported as already existing.
        if (!std::filesystem::create_directory(host, ec)) return failed(ec ? host_code(ec) : win::kAlreadyExists);
        const auto& own = static_cast<const SimDescriptor&>(descriptor);
        setup_.machine().session().with([&](auto& data) { data.security[host.string()] = {own.sddl, false}; });
        return {};
    }

    OsStatus create_directories(std::u16string_view path) override {
        if (auto code = faults().take(F::kCreateDirectories, narrow(path))) return os_failure(SimSetup::os_error(*code));
        const auto host = setup_.host_path(path);
        std::vector<std::filesystem::path> missing;
        // Climbs from the target to the nearest existing directory or the machine's root,
        // collecting what is missing, deepest first. A link on the way is refused even when it
        // leads to a directory, since its own status is not a directory.
        for (auto at = host; at != setup_.machine().root() && !at.empty(); at = at.parent_path()) {
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(at, ec);
            if (std::filesystem::is_directory(status)) break;
            if (std::filesystem::exists(status)) return os_failure(SimSetup::os_error(win::kAlreadyExists));
            missing.push_back(at);
        }
        // Parents have to be made before their children, hence the reverse walk: with only C:\a
        // present, C:\a\b\c collects c and b, then creates b and c. A failure midway leaves the
        // directories already made.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            std::error_code ec;
            // False without an error means that the directory exists by now, which is accepted.
            if (!std::filesystem::create_directory(*it, ec) && ec) return os_failure(SimSetup::os_error(host_code(ec)));
            record_inherited(setup_, *it);
        }
        return {};
    }

    OsResult<std::unique_ptr<WrittenFile>> create_new(std::u16string_view path) override {
        if (auto code = faults().take(F::kCreateNew, narrow(path))) return os_failure(SimSetup::os_error(*code));
        const auto host = setup_.host_path(path);
        std::error_code ec;
        // CREATE_NEW: an existing name, a link included, is never opened.
        if (std::filesystem::exists(std::filesystem::symlink_status(host, ec))) {
            return os_failure(SimSetup::os_error(win::kFileExists));
        }
        // The x mode makes the open itself fail if the name exists, which covers a file that
        // appears after the check above.
        std::FILE* file = std::fopen(host.c_str(), "wbx");
        // errno is read straight after fopen, before another call can overwrite it.
        if (file == nullptr) return os_failure(SimSetup::os_error(platform::sim::errors::code_of_errno(errno)));
        record_inherited(setup_, host);
        return std::make_unique<SimWrittenFile>(setup_, std::u16string(path), file);
    }

    OsResult<std::string> read_all(std::u16string_view path) override {
        if (auto code = faults().take(F::kReadBack, narrow(path))) return os_failure(SimSetup::os_error(*code));
        std::ifstream in(setup_.host_path(path), std::ios::binary);
        // Whatever kept the file from opening is reported as not found.
        if (!in) return os_failure(SimSetup::os_error(win::kFileNotFound));
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The altered content differs from the file in every case: code 2 cuts the last byte
        // ("abc" gives "ab"), another code flips bits in it ('a', 0x61, becomes 0x3B), and an
        // empty file reads as "x".
        if (auto altered = faults().take(F::kReadBackAltered, narrow(path))) {
            if (*altered == 2 && !bytes.empty()) {
                bytes.pop_back();
            } else if (!bytes.empty()) {
                bytes.back() = static_cast<char>(bytes.back() ^ 0x5A);
            } else {
                bytes.assign(1, 'x');
            }
        }
        return bytes;
    }

    void remove_tree(std::u16string_view path) override {
        // An injected fault leaves the tree in place without telling the caller, since this call
        // reports nothing.
        if (faults().take(F::kRemoveTree, narrow(path))) return;
        const auto host = setup_.host_path(path);
        const std::string prefix = host.string();
        // The session's records have to go along with the files; otherwise a new file at an old
        // path would still count as read-only.
        setup_.machine().session().with([&](auto& data) {
            std::erase_if(data.read_only, [&](const std::string& p) { return p.starts_with(prefix); });
            std::erase_if(data.security, [&](const auto& entry) { return entry.first.starts_with(prefix); });
        });
        std::error_code ec;
        // remove_all deletes a link itself and not its target, and the error code is dropped on
        // purpose because failures are ignored here.
        std::filesystem::remove_all(host, ec);
    }

private:
    platform::sim::Faults& faults() { return setup_.machine().faults(); }
    SimSetup& setup_;
};

// Relative paths are resolved against the directory of the given process, while the staging calls
// pass no directory. Setup and process are held by reference and must outlive this object.
class SimSystemFiles final : public SystemFiles {
public:
    SimSystemFiles(SimSetup& setup, SimProcess& process) : setup_(setup), process_(process) {}

    WinResult<std::u16string> full_path(std::u16string_view path) override {
        if (auto code = faults().take(F::kFullPath, narrow(path))) return win_failure(*code);
        if (path.empty()) return win_failure(win::kInvalidName);
        // Going to the host path and back is what makes a relative path full.
        return setup_.windows_path(setup_.host_path(path, process_.directory));
    }

    WinResult<std::u16string> windows_directory() override { return std::u16string(u"C:\\Windows"); }

    WinResult<std::uint32_t> attributes(std::u16string_view path) override {
        if (auto code = faults().take(F::kAttributes, narrow(path))) return win_failure(*code);
        const auto host = setup_.host_path(path, process_.directory);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(host, ec);
        if (!std::filesystem::exists(status)) return win_failure(win::kFileNotFound);
        std::uint32_t attributes = std::filesystem::is_directory(status) ? 0x10 : 0x80;
        const bool read_only =
            setup_.machine().session().with([&](auto& data) { return data.read_only.count(host.string()) != 0; });
        // The read-only bit comes from the session, not from the host's permissions. It replaces
        // 0x80 but is added to 0x10, so a read-only file gives 0x1 and a read-only directory 0x11.
        if (read_only) attributes = (attributes & ~0x80u) | kFileAttributeReadOnly;
        return attributes;
    }

    WinStatus set_attributes(std::u16string_view path, std::uint32_t attributes) override {
        if (auto code = faults().take(F::kSetAttributes, narrow(path))) return win_failure(*code);
        const auto host = setup_.host_path(path, process_.directory);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(host, ec))) return win_failure(win::kFileNotFound);
        setup_.machine().session().with([&](auto& data) {
            // Only the read-only bit is remembered; other bits are accepted and dropped. Setting
            // 0x80 therefore just clears read-only.
            if ((attributes & kFileAttributeReadOnly) != 0) {
                data.read_only.insert(host.string());
            } else {
                data.read_only.erase(host.string());
            }
        });
        return {};
    }

    WinStatus delete_file(std::u16string_view path) override {
        if (auto code = faults().take(F::kDeleteFile, narrow(path))) return win_failure(*code);
        const auto host = setup_.host_path(path, process_.directory);
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(host, ec);
        if (!std::filesystem::exists(status)) return win_failure(win::kFileNotFound);
        if (std::filesystem::is_directory(status)) return win_failure(win::kAccessDenied);
        const bool read_only =
            setup_.machine().session().with([&](auto& data) { return data.read_only.count(host.string()) != 0; });
        // A read-only file has to be made writable with set_attributes first. This refusal also
        // means that a deleted path is not in read_only, so only its security record needs erasing
        // below.
        if (read_only) return win_failure(win::kAccessDenied);
        if (!std::filesystem::remove(host, ec)) return win_failure(host_code(ec));
        setup_.machine().session().with([&](auto& data) { data.security.erase(host.string()); });
        return {};
    }

private:
    platform::sim::Faults& faults() { return setup_.machine().faults(); }
    SimSetup& setup_;
    SimProcess& process_;
};

}  // namespace

// Files and records belong to the setup, so separate instances see each other's changes.
std::unique_ptr<StagingFiles> make_staging_files(SimSetup& setup) {
    return std::make_unique<SimStagingFiles>(setup);
}

// Instances for different processes share the files and the read-only records; only the directory
// for relative paths differs.
std::unique_ptr<SystemFiles> make_system_files(SimSetup& setup, SimProcess& process) {
    return std::make_unique<SimSystemFiles>(setup, process);
}

}  // namespace ostrelle::setup::sim
