// The payload corvane carries (the two driver managers and the driver package) and its staging
// into a fresh administrator-only directory under ProgramData, verified byte for byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "setup_common/setup_files.h"
#include "setup_common/win_types.h"

namespace ostrelle::corvane {

struct PayloadEntry {
    std::string_view relative_path;  // "/" as separator
    std::span<const std::uint8_t> content;
};
using Payload = std::span<const PayloadEntry>;

// The architecture whose driver manager this build runs.
inline constexpr std::string_view kArchitecture = "x64";
inline constexpr std::string_view kStagingPrefix = "OstrelleCorvane-";
inline constexpr std::u16string_view kStagingSddl = u"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct StagingError {
    enum class Kind {
        ProgramDataUnresolved,
        NameGenerationFailed,
        SecurityDescriptorFailed,
        DirectoryCreateFailed,
        NoUniqueDirectory,
        UnsupportedArchitecture,
        InvalidPayloadPath,
        PayloadWriteFailed,
        PayloadReadFailed,
        PayloadMismatch,
    };
    Kind kind = Kind::NoUniqueDirectory;
    std::string subject;         // the path, the relative path or the architecture, as the kind carries
    setup::HrError system;       // ProgramDataUnresolved ... DirectoryCreateFailed
    setup::OsError os;           // PayloadWriteFailed, PayloadReadFailed

    std::string text() const;
};

struct StagedPaths {
    std::u16string staging_directory;
    std::u16string manager_path;  // <dir>\vantrel\x64\vantrel.exe
    std::u16string inf_path;      // <dir>\driver\ostrelle_353e0825.inf
};

// The staging directory, owned: destroying it removes the whole tree and ignores any failure.
class StagedPayload {
public:
    StagedPayload(setup::StagingFiles& files, StagedPaths paths) : files_(&files), paths_(std::move(paths)) {}
    StagedPayload(StagedPayload&& other) noexcept;
    StagedPayload& operator=(StagedPayload&&) = delete;
    StagedPayload(const StagedPayload&) = delete;
    ~StagedPayload();

    const StagedPaths& paths() const { return paths_; }
    // Removes the directory now (the destructor then does nothing).
    void remove();

private:
    setup::StagingFiles* files_;
    StagedPaths paths_;
};

tl::expected<StagedPayload, StagingError> stage_driver_payload(setup::StagingFiles& files, Payload payload,
                                                               std::string_view architecture = kArchitecture);

// "OstrelleCorvane-" and the GUID's 32 lower-case digits in its textual order.
std::u16string staging_name(const setup::Guid& guid);

}  // namespace ostrelle::corvane
