/*
 * Runs a program to its end and returns its exit code with what it wrote to standard output and
 * standard error. Two pipes are made, the program is started with their write ends, and our copies
 * of those ends are closed so that the reads can finish. Standard output is read on the calling
 * thread while a second thread reads standard error. The call blocks, with no time limit, until
 * both pipes end and the program exits.
 */
#include "platform/win32/win32_process_runner.h"

#include <array>
#include <memory>
#include <vector>

#include "platform/command_line.h"
#include "platform/thread.h"
#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;  // inheritable; the read end is not
};

SystemResult<Pipe> make_pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return last_failure();
    Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
    // CreatePipe applies the inheritable flag to both ends, so it is taken off the read end, which
    // stays with us.
    if (!SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) return last_failure();
    return pipe;
}

// Reads until the writer's last handle is closed.
SystemStatus read_to_end(HANDLE pipe, std::string& sink) {
    std::array<char, 65536> chunk{};
    for (;;) {
        DWORD got = 0;
        // ERROR_BROKEN_PIPE is the normal end here, not a failure. After another error, the bytes
        // read so far stay in the sink.
        if (!ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_BROKEN_PIPE) return {};
            return failure(code);
        }
        sink.append(chunk.data(), got);
    }
}

// Owns the buffer of an attribute list with room for one attribute: the handles a new process may
// inherit. The list keeps a pointer to the caller's array, so the array must outlive it.
class AttributeList {
public:
    SystemStatus init(std::span<HANDLE> handles) {
        SIZE_T size = 0;
        // This call is expected to fail; it only reports the size to allocate.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_failure();
        // Set before the update, so that the destructor also deletes a list whose update failed.
        initialised_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size_bytes(), nullptr, nullptr)) {
            return last_failure();
        }
        return {};
    }
    ~AttributeList() {
        if (initialised_) DeleteProcThreadAttributeList(get());
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

}  // namespace

SystemResult<ProcessOutput> Win32ProcessRunner::run(const std::filesystem::path& program,
                                                    std::span<const std::string> arguments) {
    auto out = make_pipe();
    if (!out) return system_failure(out.error());
    auto err = make_pipe();
    if (!err) return system_failure(err.error());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (is_missing(null_input.get())) return last_failure();

    // Only these three reach the program, whatever else of ours is inheritable.
    std::array<HANDLE, 3> inherited{null_input.get(), out->write.get(), err->write.get()};
    AttributeList attributes;
    if (auto made = attributes.init(inherited); !made) return system_failure(made.error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out->write.get();
    startup.StartupInfo.hStdError = err->write.get();
    startup.lpAttributeList = attributes.get();

    // Anonymous pipes have no overlapped reads: standard error drains on a thread of its own, started
    // first so that a program that cannot be started leaves nothing behind.
    auto error_status = std::make_shared<SystemStatus>();
    auto error_text = std::make_shared<std::string>();
    HANDLE error_pipe = err->read.get();
    auto reader = platform::spawn_thread("process-stderr", [error_pipe, error_status, error_text] {
        *error_status = read_to_end(error_pipe, *error_text);
    });
    if (!reader) return system_failure(reader.error());

    const std::wstring application = program.wstring();
    // CreateProcessW may write into the command line, so it gets a mutable buffer.
    std::wstring command_line = widen(windows_command_line(base::path_text(program), arguments));
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
    // Saved before the handles are closed, since those calls may replace the last error.
    const DWORD start_error = started ? ERROR_SUCCESS : GetLastError();
    // The pipes end when the program (and whatever it passed them to) has closed them.
    out->write.reset();
    err->write.reset();
    null_input.reset();
    // With our write ends closed, the reader meets the end of its pipe, so this join returns.
    if (!started) {
        (void)reader->join();
        return failure(start_error);
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);

    ProcessOutput output;
    // Reading the pipes one after the other could hang: the program would block on a full error
    // pipe while we waited for its output.
    const SystemStatus read_out = read_to_end(out->read.get(), output.standard_output);
    (void)reader->join();
    // A program may close its outputs before it exits, so the end of the pipes is not yet its end.
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return last_failure();
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.get(), &exit_code)) return last_failure();
    // Read errors are reported only once the program has ended. After the join, the reader's
    // status and text need no lock.
    if (!read_out) return system_failure(read_out.error());
    if (!*error_status) return system_failure(error_status->error());
    output.standard_error = std::move(*error_text);
    // The bits are kept and the sign may change: 0xC0000005 becomes -1073741819.
    output.exit_code = static_cast<std::int32_t>(exit_code);
    return output;
}

}  // namespace ostrelle::platform::win32
