// Files on the Linux file system: the simulated machine's files are real ones, so that a killed
// process leaves on disk what it would on Windows. Injected failures read as on Windows; real
// failures report the Windows code for the host's error (errors::host_error) with the host's text.
//
// Fault keys (faults.h), each with the path (as given, `path.string()`) as its optional subject:
//   faults().fail_always(SimFiles::kRead.on(path.string()), errors::kAccessDenied);
//   faults().fail_next(SimFiles::kWrite, errors::kDiskFull);
// "Not found" codes (kFileNotFound, kPathNotFound) armed on kMetadata or kRead make the path read as
// absent, as the real "not found" does.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/sim/faults.h"

namespace ostrelle::platform::sim {

class SimFiles final : public Files {
public:
    static constexpr FaultKey kMetadata{"files.metadata"};  // reading a path's attributes
    static constexpr FaultKey kRead{"files.read"};          // reading a whole file
    // The steps of replace_file, each with the path being replaced as subject (not the temporary):
    static constexpr FaultKey kWrite{"files.write"};      // writing the temporary file, once it exists
    static constexpr FaultKey kFlush{"files.flush"};      // flushing it
    static constexpr FaultKey kReplace{"files.replace"};  // putting it in place of the target
    static constexpr FaultKey kCreateDirectories{"files.create_directories"};  // subject: the folder
    static constexpr FaultKey kRemove{"files.remove"};                          // subject: the file
    // Subject: the file being moved (`from`). A file another program holds open without delete
    // sharing fails here with errors::kSharingViolation.
    static constexpr FaultKey kMove{"files.move"};
    static constexpr FaultKey kOpenAppend{"files.open_append"};  // subject: the file
    static constexpr FaultKey kAppend{"files.append"};  // one write to an open append file; subject: its path

    // Files with faults of their own (tests of one facility).
    SimFiles();
    // A machine's part, sharing its faults.
    explicit SimFiles(Faults& faults);

    SystemResult<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) override;
    SystemResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
    SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) override;
    std::size_t remove_stale_temporaries(const std::filesystem::path& path) override;
    SystemStatus create_directories(const std::filesystem::path& dir) override;
    SystemStatus remove_file(const std::filesystem::path& path) override;
    SystemStatus move_file(const std::filesystem::path& from, const std::filesystem::path& to) override;
    SystemResult<std::unique_ptr<AppendFile>> open_append(const std::filesystem::path& path) override;

    Faults& faults() { return faults_; }

    // Completed replacements of `path` since construction.
    std::size_t replacements(const std::filesystem::path& path) const;

private:
    struct Count {
        std::filesystem::path path;
        std::size_t value;
    };

    void count_replacement(const std::filesystem::path& path);

    std::unique_ptr<Faults> own_faults_;
    Faults& faults_;
    mutable std::mutex mutex_;
    std::vector<Count> replacements_;
};

}  // namespace ostrelle::platform::sim
