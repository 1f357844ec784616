// The process token, the shell's "runas" start of an elevated copy and the running executable's
// path: what corvane's elevation needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x40;
inline constexpr int kSwHide = 0;

// The SHELLEXECUTEINFOW fields the relaunch fills; every other field is zero.
struct ShellExecuteRequest {
    std::uint32_t mask = 0;
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
    std::u16string directory;
    int show = 0;
};

// Why ShellExecuteExW failed: the thread's last error and the system error made from it.
struct ShellExecuteFailure {
    WinError last_error = 0;
    HrError error;
};

// A started process; destroying it closes the handle.
class StartedProcess {
public:
    virtual ~StartedProcess() = default;
    // WaitForSingleObject(INFINITE).
    virtual void wait() = 0;
    // GetExitCodeProcess.
    virtual HrResult<std::uint32_t> exit_code() = 0;
};

class Elevation {
public:
    virtual ~Elevation() = default;
    // OpenProcessToken(TOKEN_QUERY) and GetTokenInformation(TokenElevation); the token is closed.
    virtual HrResult<bool> process_elevated() = 0;
    // GetModuleFileNameW of the process's own module.
    virtual OsResult<std::u16string> current_executable() = 0;
    // ShellExecuteExW; the process handle of the started program.
    virtual tl::expected<std::unique_ptr<StartedProcess>, ShellExecuteFailure> shell_execute(
        const ShellExecuteRequest& request) = 0;
};

}  // namespace ostrelle::setup
