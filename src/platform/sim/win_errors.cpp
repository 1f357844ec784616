#include "platform/sim/win_errors.h"

#include <fmt/format.h>

namespace ostrelle::platform::sim::errors {

namespace {

const char* system_text(std::uint32_t code) {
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
        case kNotEnoughMemory:
            return "Not enough memory resources are available to process this command.";
        case kOutOfMemory:
            return "Not enough memory resources are available to complete this operation.";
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
        case kEnvvarNotFound:
            return "The system could not find the environment option that was entered.";
        case kBadFileType:
            return "The file type being saved or retrieved has been blocked.";
        case kMoreData:
            return "More data is available.";
        case kNoMoreItems:
            return "No more data is available.";
        case kNoAccess:
            return "Invalid access to memory location.";
        case kKeyDeleted:
            return "Illegal operation attempted on a registry key that has been marked for deletion.";
        case kServiceNotActive:
            return "The service has not been started.";
        case kAlreadyRegistered:
            return "The service is already registered.";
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
    return text ? text : "";
}

std::string error_text(std::uint32_t code) {
    const char* text = system_text(code);
    return fmt::format("{} (os error {})", text ? text : "Unknown error", code);
}

}  // namespace ostrelle::platform::sim::errors

namespace ostrelle::platform {

SystemError describe_system_error(std::uint32_t code) {
    return SystemError{code, sim::errors::message(code)};
}

}  // namespace ostrelle::platform
