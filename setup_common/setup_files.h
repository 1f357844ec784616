// Files and security descriptors: the administrator-only staging directory of corvane, and the
// path and file calls of the driver manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x1;

// A security descriptor made from SDDL; destroying it frees it (LocalFree).
class SecurityDescriptor {
public:
    virtual ~SecurityDescriptor() = default;
};

// Why CreateDirectoryW failed: the last error and the system error made from it.
struct CreateDirectoryFailure {
    WinError last_error = 0;
    HrError error;
};

// A file opened for writing; destroying it closes it.
class WrittenFile {
public:
    virtual ~WrittenFile() = default;
    // WriteFile: the bytes the system accepted.
    virtual OsResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
    // FlushFileBuffers.
    virtual OsStatus flush() = 0;
};

class StagingFiles {
public:
    virtual ~StagingFiles() = default;
    // SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, no token).
    virtual HrResult<std::u16string> program_data() = 0;
    // CoCreateGuid.
    virtual HrResult<Guid> new_guid() = 0;
    // ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1).
    virtual HrResult<std::unique_ptr<SecurityDescriptor>> security_descriptor(std::u16string_view sddl) = 0;
    // CreateDirectoryW with that descriptor (not inherited by handles).
    virtual tl::expected<void, CreateDirectoryFailure> create_directory(std::u16string_view path,
                                                                        const SecurityDescriptor& descriptor) = 0;
    // Creates the directory and every missing ancestor without a descriptor of their own; existing
    // directories are accepted, anything else in the way is a failure.
    virtual OsStatus create_directories(std::u16string_view path) = 0;
    // CreateFileW(GENERIC_WRITE, share read/write/delete, CREATE_NEW, no descriptor).
    virtual OsResult<std::unique_ptr<WrittenFile>> create_new(std::u16string_view path) = 0;
    // CreateFileW(GENERIC_READ, the same sharing, OPEN_EXISTING) and reads to the end.
    virtual OsResult<std::string> read_all(std::u16string_view path) = 0;
    // Removes the directory and everything below it; links are removed, never followed, read-only
    // files are made writable first; failures are ignored.
    virtual void remove_tree(std::u16string_view path) = 0;
};

class SystemFiles {
public:
    virtual ~SystemFiles() = default;
    // GetFullPathNameW, whatever the length.
    virtual WinResult<std::u16string> full_path(std::u16string_view path) = 0;
    // GetWindowsDirectoryW.
    virtual WinResult<std::u16string> windows_directory() = 0;
    // GetFileAttributesW.
    virtual WinResult<std::uint32_t> attributes(std::u16string_view path) = 0;
    // SetFileAttributesW.
    virtual WinStatus set_attributes(std::u16string_view path, std::uint32_t attributes) = 0;
    // DeleteFileW.
    virtual WinStatus delete_file(std::u16string_view path) = 0;
};

}  // namespace ostrelle::setup
