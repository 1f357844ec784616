/*
 * Lists the running processes and opens one by its id to read its image path, end it or wait for
 * it. A snapshot is a frozen copy of the process table, walked with first and then next; its ids
 * can be passed to open, which fails if the process has gone by then. The objects handed out own
 * their kernel handles, and the rights asked for in open decide which calls on the handle succeed.
 */
#include "platform/win32/win32_processes.h"

// tlhelp32.h relies on the types of windows.h.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <cwchar>
#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// The longest path QueryFullProcessImageNameW can give, in UTF-16 units.
constexpr DWORD image_path_capacity = 32768;

class Win32Snapshot final : public ProcessSnapshot {
public:
    explicit Win32Snapshot(HANDLE snapshot) : snapshot_(snapshot) {}

    SystemResult<ProcessEntry> first() override { return read(Process32FirstW); }
    SystemResult<ProcessEntry> next() override { return read(Process32NextW); }

private:
    template <class Step>
    SystemResult<ProcessEntry> read(Step step) {
        PROCESSENTRY32W entry{};
        // The system checks this size and refuses the entry without it.
        entry.dwSize = sizeof(entry);
        // The end of the list also arrives here, as a failure with ERROR_NO_MORE_FILES.
        if (!step(snapshot_.get(), &entry)) return last_failure();
        return ProcessEntry{entry.th32ProcessID,
                            narrow(std::wstring_view(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH)))};
    }

    UniqueHandle snapshot_;
};

class Win32ProcessHandle final : public ProcessHandle {
public:
    explicit Win32ProcessHandle(HANDLE process) : process_(process) {}

    SystemResult<std::string> image_path() const override {
        std::vector<wchar_t> buffer(image_path_capacity);
        // Goes in as the buffer's capacity and comes back as the path's length without the
        // terminator.
        DWORD length = image_path_capacity;
        if (!QueryFullProcessImageNameW(process_.get(), 0, buffer.data(), &length)) return last_failure();
        return narrow(std::wstring_view(buffer.data(), length < image_path_capacity ? length : image_path_capacity));
    }

    // Termination is only requested here; wait tells when the process has really ended.
    SystemStatus terminate(std::uint32_t exit_code) override {
        if (!TerminateProcess(process_.get(), exit_code)) return last_failure();
        return {};
    }

    SystemResult<ProcessWait> wait(std::chrono::milliseconds timeout) override {
        const auto ms = timeout.count() < 0 ? 0 : timeout.count();
        // INFINITE is 4294967295, so a wait that long or longer is cut to 4294967294 ms, about
        // 49.7 days, and stays finite. Negative time-outs became 0 above, which only polls.
        const DWORD limit = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
        switch (WaitForSingleObject(process_.get(), limit)) {
            case WAIT_OBJECT_0:
                return ProcessWait::Signalled;
            case WAIT_TIMEOUT:
                return ProcessWait::TimedOut;
            default:
                return last_failure();
        }
    }

private:
    UniqueHandle process_;
};

}  // namespace

SystemResult<std::unique_ptr<ProcessSnapshot>> Win32Processes::snapshot() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // Toolhelp reports failure as INVALID_HANDLE_VALUE, while OpenProcess below returns null.
    if (snapshot == INVALID_HANDLE_VALUE) return last_failure();
    return std::make_unique<Win32Snapshot>(snapshot);
}

SystemResult<std::unique_ptr<ProcessHandle>> Win32Processes::open(std::uint32_t pid, std::uint32_t access) {
    // Bits of access other than these three are ignored.
    DWORD rights = 0;
    if ((access & ProcessQueryLimited) != 0) rights |= PROCESS_QUERY_LIMITED_INFORMATION;
    if ((access & ProcessTerminate) != 0) rights |= PROCESS_TERMINATE;
    if ((access & ProcessSynchronize) != 0) rights |= SYNCHRONIZE;
    HANDLE process = OpenProcess(rights, FALSE, pid);
    if (process == nullptr) return last_failure();
    return std::make_unique<Win32ProcessHandle>(process);
}

std::uint32_t Win32Processes::current_process_id() const {
    return GetCurrentProcessId();
}

}  // namespace ostrelle::platform::win32
