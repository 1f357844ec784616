// Files on the Linux file system: the simulated machine's files are real ones, so that a killed
// process leaves on disk what it would on Windows. Injected failures read as on Windows; real
// failures report the Windows code for the host's error (errors::host_error) with the host's text.
//
// Fault keys (faults.h), each with the path (as given) as its optional subject:
//   faults().fail_always(SimFiles::kRead.on("/tmp/x/config.toml"), errors::kAccessDenied);
//   faults().fail_next(SimFiles::kWrite, errors::kDiskFull);
// "Not found" codes (kFileNotFound, kPathNotFound) armed on files.metadata or files.read make the
// path read as absent, as the real "not found" does.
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
    static constexpr FaultKey kWrite{"files.write"};        // creating or writing a replacement's temporary file
    static constexpr FaultKey kFlush{"files.flush"};        // flushing that temporary file
    static constexpr FaultKey kRename{"files.rename"};      // renaming it over the target

    // Files with faults of their own (tests of one facility, the Linux `system_files()`).
    SimFiles();
    // A machine's part, sharing its faults.
    explicit SimFiles(Faults& faults);

    SystemResult<std::optional<FileMetadata>> metadata(const std::filesystem::path& path) override;
    SystemResult<std::optional<std::string>> read_file(const std::filesystem::path& path) override;
    SystemStatus replace_file(const std::filesystem::path& path, std::string_view bytes) override;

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
