#include "platform/sim/win_errors.h"

#include <fmt/format.h>

namespace ostrelle::platform::sim::errors {

namespace {

const char* system_text(std::uint32_t code) {
    switch (code) {
        case kSuccess:
            return "The operation completed successfully.";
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
        case kInvalidParameter:
            return "The parameter is incorrect.";
        case kInsufficientBuffer:
            return "The data area passed to a system call is too small.";
        case kModNotFound:
            return "The specified module could not be found.";
        case kProcNotFound:
            return "The specified procedure could not be found.";
        case kEnvvarNotFound:
            return "The system could not find the environment option that was entered.";
        case kServiceNotActive:
            return "The service has not been started.";
        case kNoSystemResources:
            return "Insufficient system resources exist to complete the requested service.";
        case kInvalidTaskName:
            return "The specified task name is invalid.";
        case kInvalidTaskIndex:
            return "The specified task index is invalid.";
        default:
            return nullptr;
    }
}

}  // namespace

std::string error_text(std::uint32_t code) {
    const char* text = system_text(code);
    return fmt::format("{} (os error {})", text ? text : "Unknown error", code);
}

}  // namespace ostrelle::platform::sim::errors
