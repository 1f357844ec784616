/*
 * Gives failures on the simulated machine their Windows code and text. For a simulated failure,
 * describe_system_error pairs a code with the text that system_text holds for it, by way of
 * message. For a real failure of the host, host_error translates errno to a Windows code through
 * code_of_errno but keeps the host's text. Nothing here holds state, and both tables are plain
 * switches with a default for unlisted values.
 */
#include "platform/sim/win_errors.h"

#include <cerrno>

#include "platform/os.h"

namespace ostrelle::platform::sim::errors {

namespace {

const char* system_text(std::uint32_t code) {
    // Two constants with the same value would not compile as labels here, which guards the table
    // against duplicates. The returned literals live as long as the program, so the caller frees
    // nothing.
    switch (code) {
        case kSuccess:
            return "The operation completed successfully.";
        case kInvalidFunction:
            return "Incorrect function.";
        case kFileNotFound:
            return "The system cannot find the file specified.";
        case kPathNotFound:
            return "The system cannot find the path specified.";
        case kAccessDenied:
            return "Access is denied.";
        case kInvalidHandle:
            return "The handle is invalid.";
        case kTooManyOpenFiles:
            return "The system cannot open the file.";
        case kNotEnoughMemory:
            return "Not enough memory resources are available to process this command.";
        case kOutOfMemory:
            return "Not enough memory resources are available to complete this operation.";
        case kNotSameDevice:
            return "The system cannot move the file to a different disk drive.";
        case kWriteProtect:
            return "The media is write protected.";
        case kNotReady:
            return "The device is not ready.";
        case kWriteFault:
            return "The system cannot write to the specified device.";
        case kReadFault:
            return "The system cannot read from the specified device.";
        case kGenFailure:
            return "A device attached to the system is not functioning.";
        case kSharingViolation:
            return "The process cannot access the file because it is being used by another process.";
        case kFileExists:
            return "The file exists.";
        case kDiskFull:
            return "There is not enough space on the disk.";
        case kNoMoreFiles:
            return "There are no more files.";
        case kInvalidParameter:
            return "The parameter is incorrect.";
        case kInsufficientBuffer:
            return "The data area passed to a system call is too small.";
        case kBusy:
            return "The requested resource is in use.";
        case kModNotFound:
            return "The specified module could not be found.";
        case kProcNotFound:
            return "The specified procedure could not be found.";
        // The %1 is the place where Windows puts the program's name. Nothing here fills it in, so
        // the text comes out with %1 as it stands.
        case kBadExeFormat:
            return "%1 is not a valid Win32 application.";
        case kEnvvarNotFound:
            return "The system could not find the environment option that was entered.";
        case kFilenameTooLong:
            return "The filename or extension is too long.";
        case kBadFileType:
            return "The file type being saved or retrieved has been blocked.";
        case 1813:  // ERROR_RESOURCE_TYPE_NOT_FOUND, the sim's window icons
            return "The specified resource type cannot be found in the image file.";
        case kMoreData:
            return "More data is available.";
        case kNoMoreItems:
            return "No more data is available.";
        case kNoAccess:
            return "Invalid access to memory location.";
        case kKeyDeleted:
            return "Illegal operation attempted on a registry key that has been marked for deletion.";
        case kIoDevice:
            return "The request could not be performed because of an I/O device error.";
        case kServiceNotActive:
            return "The service has not been started.";
        case kAlreadyRegistered:
            return "The service is already registered.";
        case kHotkeyAlreadyRegistered:
            return "Hot key is already registered.";
        case kHotkeyNotRegistered:
            return "Hot key is not registered.";
        case kNoSystemResources:
            return "Insufficient system resources exist to complete the requested service.";
        case kInvalidTaskName:
            return "The specified task name is invalid.";
        case kInvalidTaskIndex:
            return "The specified task index is invalid.";
        case kUnsupportedType:
            return "Data of this type is not supported.";
        case kNotFound:
            return "Element not found.";
        case kDeviceRemoved:
            return "The device has been removed.";
        default:
            return nullptr;
    }
}

}  // namespace

std::string message(std::uint32_t code) {
    const char* text = system_text(code);
    // A std::string must not be built from a null pointer, so an unknown code becomes an empty
    // text here.
    return text ? text : "";
}

std::uint32_t code_of_errno(int errno_code) {
    // Several errno values share a code, so the result cannot be turned back: ENOSPC and EDQUOT
    // both give 112.
    switch (errno_code) {
        // Linux reports a missing file and a missing folder on the way to it alike, so both come
        // out as file not found; ENOTDIR means that a part of the path is no folder.
        case ENOENT:
            return kFileNotFound;
        case ENOTDIR:
            return kPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:  // opening a folder as a file is refused as access denied on Windows
            return kAccessDenied;
        case EROFS:
            return kWriteProtect;
        case ENOSPC:
        case EDQUOT:
            return kDiskFull;
        case EEXIST:
            return kFileExists;
        case ENAMETOOLONG:
            return kFilenameTooLong;
        case ENOMEM:
            return kNotEnoughMemory;
        case EMFILE:
        case ENFILE:
            return kTooManyOpenFiles;
        case EINVAL:
            return kInvalidParameter;
        case EXDEV:
            return kNotSameDevice;
        // A busy file and a program file being run are reported as in use by another process, not
        // as kBusy.
        case EBUSY:
        case ETXTBSY:
            return kSharingViolation;
        case EIO:
            return kIoDevice;
        case ENOEXEC:  // a file that is no program
            return kBadExeFormat;
        // Any other value, 0 included, gives 31, so an unlisted errno is still reported as a
        // failure.
        default:
            return kGenFailure;
    }
}

SystemError host_error(int errno_code) {
    // The text is looked up by the host's number, not the translated one: ENOSPC is 28 on Linux
    // and becomes 112, which is a different error when read as an errno.
    return SystemError{code_of_errno(errno_code), os::error_message(static_cast<std::uint32_t>(errno_code))};
}

}  // namespace ostrelle::platform::sim::errors

namespace ostrelle::platform {

SystemError describe_system_error(std::uint32_t code) {
    // An unlisted code keeps its number and gets an empty message. errors::failure builds its
    // result through this function.
    return SystemError{code, sim::errors::message(code)};
}

}  // namespace ostrelle::platform
