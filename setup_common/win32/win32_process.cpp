// The token, the shell's start, processes with captured output, the console, and the staging
// directory's files and security descriptors: what corvane calls.
#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/unique_handle.h"
#include "setup_common/text16.h"
#include "setup_common/win32/win32_convert.h"
#include "setup_common/win32/win32_seams.h"

namespace ostrelle::setup::win32 {

namespace {

using platform::win32::UniqueHandle;

// Takes the code as an argument so that callers fetch GetLastError() themselves, before another
// call can change it.
HrError last_hr_error(DWORD code) {
    return describe_hresult(hresult_from_win32(code));
}

// ---- token, shell ------------------------------------------------------------------------------

class Win32Started final : public StartedProcess {
public:
    // Owns the process handle from here on; destroying the object closes the handle but does not
    // end the process.
    explicit Win32Started(HANDLE process) : process_(process) {}
    void wait() override { WaitForSingleObject(process_.get(), INFINITE); }
    // Call wait() first: for a process that is still running, GetExitCodeProcess succeeds and
    // reports STILL_ACTIVE, 259, which looks like a real exit code.
    HrResult<std::uint32_t> exit_code() override {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) return hr_failure(last_hr_error(GetLastError()));
        return static_cast<std::uint32_t>(code);
    }

private:
    UniqueHandle process_;
};

class Win32Elevation final : public Elevation {
public:
    HrResult<bool> process_elevated() override {
        // GetCurrentProcess returns a pseudo handle that needs no closing; the opened token does,
        // and UniqueHandle takes it over at once.
        HANDLE opened = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return hr_failure(last_hr_error(GetLastError()));
        const UniqueHandle token(opened);
        TOKEN_ELEVATION elevation{};
        DWORD returned = 0;
        const BOOL read = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned);
        const DWORD error = GetLastError();
        if (!read) return hr_failure(last_hr_error(error));
        return elevation.TokenIsElevated != 0;
    }

    OsResult<std::u16string> current_executable() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0) return os_failure(describe_os_error(GetLastError()));
            // A length below the buffer size means the whole path fitted, while a cut-off path
            // reports the full buffer size. With 260 units, a path of 259 is returned at once; one
            // of 300 reports 260, and the second try with 520 units succeeds.
            if (length < buffer.size()) return from_wide(buffer.data(), length);
            buffer.resize(buffer.size() * 2);
        }
    }

    tl::expected<std::unique_ptr<StartedProcess>, ShellExecuteFailure> shell_execute(
        const ShellExecuteRequest& request) override {
        // The request's views become named, NUL-terminated strings because SHELLEXECUTEINFOW
        // stores only pointers, which must stay valid until ShellExecuteExW returns.
        const std::wstring verb = wide(request.verb);
        const std::wstring file = wide(request.file);
        const std::wstring parameters = wide(request.parameters);
        const std::wstring directory = wide(request.directory);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // The mask must include SEE_MASK_NOCLOSEPROCESS, or no process handle comes back and the
        // call ends in the ERROR_INVALID_HANDLE failure below.
        info.fMask = request.mask;
        info.lpVerb = verb.c_str();
        info.lpFile = file.c_str();
        info.lpParameters = parameters.c_str();
        info.lpDirectory = directory.c_str();
        info.nShow = request.show;
        if (!ShellExecuteExW(&info)) {
            const DWORD error = GetLastError();
            return tl::unexpected(ShellExecuteFailure{error, last_hr_error(error)});
        }
        // The shell can succeed without starting a process, for example by handing the file to a
        // running program. There is nothing to wait for then, so this counts as a failure and
        // Win32Started never holds a null handle.
        if (info.hProcess == nullptr) {
            return tl::unexpected(ShellExecuteFailure{ERROR_INVALID_HANDLE, last_hr_error(ERROR_INVALID_HANDLE)});
        }
        return std::make_unique<Win32Started>(info.hProcess);
    }
};

// ---- processes with captured output -----------------------------------------------------------

// One output of the child: our overlapped end of a named pipe and the child's end, inheritable.
struct OutputPipe {
    UniqueHandle ours;
    UniqueHandle childs;
};

// Anonymous pipes cannot be read overlapped, so each output is a named pipe with one instance that
// only this process connects to, at once.
DWORD make_output_pipe(OutputPipe& pipe, const wchar_t* which) {
    // The process id and the counter keep names apart between processes and between runs. In
    // process 1234 the first run gets corvane-1234-1-out and corvane-1234-2-err; the interlocked
    // increment keeps this true across threads.
    static LONG counter = 0;
    const std::wstring name = L"\\\\.\\pipe\\corvane-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter)) + L"-" + which;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail if the name already exists, rather than
    // joining somebody else's pipe. Data flows only towards us, hence no outgoing buffer and 65536
    // bytes for incoming data.
    pipe.ours.reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                     65536, 0, nullptr));
    if (!pipe.ours) return GetLastError();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Opening the name connects the pipe, so ConnectNamedPipe is not needed. This end is not
    // overlapped, because a child expects ordinary blocking output handles; it alone is
    // inheritable, our end is not.
    pipe.childs.reset(
        CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.childs) return GetLastError();
    return ERROR_SUCCESS;
}

// Reads both outputs to their end on this thread, so that a full pipe on one side never stalls the
// child; the first read error other than the end of the pipe is the result.
DWORD drain(HANDLE out, std::string& out_bytes, HANDLE err, std::string& err_bytes) {
    // While a read is pending, the system writes into the buffer and the OVERLAPPED, so a Reader
    // must neither move nor be destroyed until that read has been collected.
    struct Reader {
        HANDLE pipe;
        std::string* bytes;
        OVERLAPPED overlapped{};
        std::vector<char> buffer = std::vector<char>(65536);
        bool pending = false;
        bool done = false;
    };
    // Closed only after the reads below have been cancelled and collected.
    UniqueHandle events[2];
    Reader readers[2] = {{out, &out_bytes}, {err, &err_bytes}};
    DWORD failure = ERROR_SUCCESS;
    for (int i = 0; i < 2; ++i) {
        events[i].reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!events[i]) failure = GetLastError();
        readers[i].overlapped.hEvent = events[i].get();
    }
    // Each round starts reads until every side is either pending or done, waits for one pending
    // side, stores its bytes, and goes round again. It ends when both sides are done or something
    // has failed.
    while (failure == ERROR_SUCCESS && !(readers[0].done && readers[1].done)) {
        HANDLE waits[2];
        Reader* waiting[2];
        DWORD count = 0;
        for (Reader& reader : readers) {
            // A read that completes at once is stored and followed by another, so this loop leaves
            // the reader pending or done.
            while (!reader.done && !reader.pending) {
                ResetEvent(reader.overlapped.hEvent);
                DWORD got = 0;
                if (ReadFile(reader.pipe, reader.buffer.data(), static_cast<DWORD>(reader.buffer.size()), &got,
                             &reader.overlapped)) {
                    reader.bytes->append(reader.buffer.data(), got);
                    continue;
                }
                const DWORD error = GetLastError();
                if (error == ERROR_IO_PENDING) {
                    reader.pending = true;
                } else {
                    reader.done = true;
                    // ERROR_BROKEN_PIPE says that the last writing end was closed, which is the
                    // normal end of the output. Other errors are kept as the failure, the first
                    // one winning.
                    if (error != ERROR_BROKEN_PIPE && failure == ERROR_SUCCESS) failure = error;
                }
            }
            if (reader.pending) {
                // Both arrays are filled in step, so the index from the wait leads back to its
                // reader. When only the error output is left, it sits at index 0 although it is
                // readers[1].
                waits[count] = reader.overlapped.hEvent;
                waiting[count] = &reader;
                ++count;
            }
        }
        // A count of zero means both sides finished in this round, and WaitForMultipleObjects does
        // not accept an empty list.
        if (count == 0 || failure != ERROR_SUCCESS) break;
        const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        // With two events the good answers are 0 and 1; WAIT_FAILED, 0xFFFFFFFF, lands here.
        if (woke >= WAIT_OBJECT_0 + count) {
            failure = GetLastError();
            break;
        }
        Reader& reader = *waiting[woke - WAIT_OBJECT_0];
        // Cleared before the result is fetched, because this read is over either way and the
        // clean-up below must not collect it again.
        reader.pending = false;
        DWORD got = 0;
        if (GetOverlappedResult(reader.pipe, &reader.overlapped, &got, FALSE)) {
            reader.bytes->append(reader.buffer.data(), got);
        } else {
            const DWORD error = GetLastError();
            reader.done = true;
            if (error != ERROR_BROKEN_PIPE) failure = error;
        }
    }
    // After an early exit a read may still be aimed at the buffers of this function. It is
    // cancelled, and the final TRUE waits until the system has let go of them; returning sooner
    // would let it write into freed memory. Bytes from such a read are dropped. CancelIo reaches
    // only reads started by this thread, which these are.
    for (Reader& reader : readers) {
        if (reader.pending) {
            CancelIo(reader.pipe);
            DWORD got = 0;
            GetOverlappedResult(reader.pipe, &reader.overlapped, &got, TRUE);
        }
    }
    return failure;
}

class Win32Children final : public ChildProcesses {
public:
    OsResult<CapturedRun> run_captured(std::u16string_view program, std::u16string_view command_line,
                                       std::u16string_view directory) override {
        OutputPipe out;
        OutputPipe err;
        DWORD made = make_output_pipe(out, L"out");
        if (made == ERROR_SUCCESS) made = make_output_pipe(err, L"err");
        if (made != ERROR_SUCCESS) return os_failure(describe_os_error(made));
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Standard input is the NUL device, so a child that reads it gets the end of input at once
        // instead of waiting. If it cannot be opened, the run goes on without a usable input.
        UniqueHandle null_input(
            CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_input ? null_input.get() : INVALID_HANDLE_VALUE;
        startup.hStdOutput = out.childs.get();
        startup.hStdError = err.childs.get();
        // CreateProcessW may write into the command line, so it gets a private, writable copy.
        std::wstring line = wide(command_line);
        const std::wstring image = wide(program);
        const std::wstring folder = wide(directory);
        PROCESS_INFORMATION started{};
        // Handle inheritance must be on for the child to receive the three standard handles. The
        // program is named separately, so it is not searched for in the command line.
        const BOOL created = CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                           folder.c_str(), &startup, &started);
        // Saved at once, because closing the handles below could replace the last error.
        const DWORD create_error = GetLastError();
        // Only the child holds the writing ends now, so the reads end when it does.
        out.childs.reset();
        err.childs.reset();
        null_input.reset();
        if (!created) return os_failure(describe_os_error(create_error));
        // The thread handle is not used, but it has to be closed all the same.
        const UniqueHandle child_thread(started.hThread);
        const UniqueHandle child(started.hProcess);
        CapturedRun run;
        // Reading comes before waiting: a child that fills a pipe's buffer blocks until someone
        // reads, so waiting first could hang both processes. Reading ends only when every holder
        // of the writing ends has closed them, including any process the child passed them to.
        const DWORD read_error = drain(out.ours.get(), run.out, err.ours.get(), run.err);
        WaitForSingleObject(child.get(), INFINITE);
        DWORD code = 0;
        const BOOL collected = GetExitCodeProcess(child.get(), &code);
        const DWORD exit_error = GetLastError();
        // A read error outranks a failed exit code query. A nonzero exit code is no failure here;
        // it is returned in the run with both outputs.
        if (read_error != ERROR_SUCCESS) return os_failure(describe_os_error(read_error));
        if (!collected) return os_failure(describe_os_error(exit_error));
        run.exit_code = code;
        return run;
    }
};

class Win32Console final : public Console {
public:
    std::u16string command_line() override {
        const wchar_t* line = GetCommandLineW();
        return line == nullptr ? std::u16string() : from_wide(line, wcslen(line));
    }
    OsStatus write_out(std::string_view utf8) override { return write(GetStdHandle(STD_OUTPUT_HANDLE), utf8); }
    void write_err(std::string_view utf8) override { (void)write(GetStdHandle(STD_ERROR_HANDLE), utf8); }

private:
    static OsStatus write(HANDLE handle, std::string_view utf8) {
        // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE
        // when it fails.
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return os_failure(describe_os_error(ERROR_INVALID_HANDLE));
        DWORD mode = 0;
        // GetConsoleMode succeeds only for a console, which makes it the test for one. A console
        // gets UTF-16 text, whereas a redirected file or pipe gets the UTF-8 bytes unchanged.
        if (GetConsoleMode(handle, &mode)) {
            const std::u16string text = widen(utf8);
            std::size_t done = 0;
            while (done < text.size()) {
                DWORD written = 0;
                // Counts UTF-16 units, not bytes: 20000 units go out as 8192, 8192 and 3616 if
                // each call writes its full share.
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 8192));
                if (!WriteConsoleW(handle, text.data() + done, chunk, &written, nullptr)) {
                    return os_failure(describe_os_error(GetLastError()));
                }
                // Success with nothing written would repeat this loop forever, so it is reported
                // as an error that has no system code.
                if (written == 0) return os_failure(OsError{std::nullopt, "failed to write whole buffer"});
                done += written;
            }
            return {};
        }
        std::size_t done = 0;
        while (done < utf8.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(utf8.size() - done, 1 << 20));
            if (!WriteFile(handle, utf8.data() + done, chunk, &written, nullptr)) {
                return os_failure(describe_os_error(GetLastError()));
            }
            if (written == 0) return os_failure(OsError{std::nullopt, "failed to write whole buffer"});
            done += written;
        }
        return {};
    }
};

// ---- files --------------------------------------------------------------------------------------

class Win32Descriptor final : public SecurityDescriptor {
public:
    explicit Win32Descriptor(PSECURITY_DESCRIPTOR made) : descriptor(made) {}
    // LocalFree matches the allocation made by
    // ConvertStringSecurityDescriptorToSecurityDescriptorW.
    ~Win32Descriptor() override { LocalFree(descriptor); }
    PSECURITY_DESCRIPTOR descriptor;
};

class Win32WrittenFile final : public WrittenFile {
public:
    explicit Win32WrittenFile(HANDLE file) : file_(file) {}
    // One call may write less than it was given, and at most 1 GiB, which keeps the size within a
    // DWORD. The caller must go on from the returned count until all is written.
    OsResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr)) return os_failure(describe_os_error(GetLastError()));
        return static_cast<std::size_t>(written);
    }
    OsStatus flush() override {
        if (!FlushFileBuffers(file_.get())) return os_failure(describe_os_error(GetLastError()));
        return {};
    }

private:
    UniqueHandle file_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes what it can and reports nothing. A missing path is simply done, and an entry that cannot
// be deleted also leaves the directories above it, since RemoveDirectoryW takes only empty ones.
void remove_tree_at(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // The read-only attribute would make the deletion fail, so it is cleared first.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        DeleteFileW(path.c_str());
        return;
    }
    // A link to a directory is removed itself; what it points to is never entered.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                // In a do-while loop, continue still evaluates the condition, so the search moves
                // on past these two entries. Following them would recurse into the same directory
                // or its parent.
                if (name == L"." || name == L"..") continue;
                remove_tree_at(path + L"\\" + name);
            } while (FindNextFileW(search, &found));
            // The search keeps the directory open, so it must be closed before the directory can
            // be removed.
            FindClose(search);
        }
    }
    RemoveDirectoryW(path.c_str());
}

class Win32StagingFiles final : public StagingFiles {
public:
    HrResult<std::u16string> program_data() override {
        PWSTR path = nullptr;
        const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
        if (FAILED(result)) {
            // The path is to be freed even after a failure; freeing null is harmless.
            CoTaskMemFree(path);
            return hr_failure(describe_hresult(static_cast<std::uint32_t>(result)));
        }
        std::u16string text = from_wide(path, wcslen(path));
        CoTaskMemFree(path);
        return text;
    }

    HrResult<Guid> new_guid() override {
        GUID guid{};
        const HRESULT result = CoCreateGuid(&guid);
        if (FAILED(result)) return hr_failure(describe_hresult(static_cast<std::uint32_t>(result)));
        return from_guid(guid);
    }

    HrResult<std::unique_ptr<SecurityDescriptor>> security_descriptor(std::u16string_view sddl) override {
        const std::wstring text = wide(sddl);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            return hr_failure(last_hr_error(GetLastError()));
        }
        return std::make_unique<Win32Descriptor>(descriptor);
    }

    tl::expected<void, CreateDirectoryFailure> create_directory(std::u16string_view path,
                                                                const SecurityDescriptor& descriptor) override {
        const std::wstring text = wide(path);
        // The cast is unchecked: the descriptor must come from this file's security_descriptor().
        // It applies from the moment the directory is created, so there is no interval with
        // inherited permissions.
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES),
                                       static_cast<const Win32Descriptor&>(descriptor).descriptor, FALSE};
        if (!CreateDirectoryW(text.c_str(), &attributes)) {
            // The plain code travels beside the description, so a caller can tell
            // ERROR_ALREADY_EXISTS from other failures; an existing directory is not accepted
            // here, unlike in create_directories().
            const DWORD error = GetLastError();
            return tl::unexpected(CreateDirectoryFailure{error, last_hr_error(error)});
        }
        return {};
    }

    OsStatus create_directories(std::u16string_view path) override {
        const std::wstring text = wide(path);
        // Stops at each separator and once more at the end, creating each missing prefix from the
        // top down. For C:\a\b the prefixes are C:, which is skipped, then C:\a and C:\a\b.
        for (std::size_t at = 0; at <= text.size(); ++at) {
            if (at != text.size() && text[at] != L'\\' && text[at] != L'/') continue;
            const std::wstring prefix = text.substr(0, at);
            // These prefixes name no directory to create: the empty start of a rooted path, a bare
            // drive, and the \\? that begins a long path.
            if (prefix.empty() || prefix.back() == L':' || prefix == L"\\\\?") continue;
            const DWORD attributes = GetFileAttributesW(prefix.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES) {
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return os_failure(describe_os_error(ERROR_ALREADY_EXISTS));
                continue;
            }
            // Another process may create the directory between the check and this call, so its
            // existence by now is accepted.
            if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
                return os_failure(describe_os_error(GetLastError()));
            }
        }
        return {};
    }

    OsResult<std::unique_ptr<WrittenFile>> create_new(std::u16string_view path) override {
        const std::wstring text = wide(path);
        // CREATE_NEW fails if the file exists, so nothing already there is opened or overwritten.
        HANDLE file = CreateFileW(text.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return os_failure(describe_os_error(GetLastError()));
        return std::make_unique<Win32WrittenFile>(file);
    }

    OsResult<std::string> read_all(std::u16string_view path) override {
        const std::wstring text = wide(path);
        const UniqueHandle file(
            CreateFileW(text.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return os_failure(describe_os_error(GetLastError()));
        std::string bytes;
        char buffer[65536];
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) return os_failure(describe_os_error(GetLastError()));
            // A successful read of zero bytes marks the end of the file; an empty file therefore
            // gives an empty string.
            if (read == 0) break;
            bytes.append(buffer, read);
        }
        return bytes;
    }

    void remove_tree(std::u16string_view path) override { remove_tree_at(wide(path)); }
};

}  // namespace

// The classes are local to this file, so these four functions are how other code obtains them,
// each call making a separate object that the caller owns.
std::unique_ptr<Elevation> make_elevation() { return std::make_unique<Win32Elevation>(); }
std::unique_ptr<ChildProcesses> make_children() { return std::make_unique<Win32Children>(); }
std::unique_ptr<Console> make_console() { return std::make_unique<Win32Console>(); }
std::unique_ptr<StagingFiles> make_staging_files() { return std::make_unique<Win32StagingFiles>(); }

}  // namespace ostrelle::setup::win32
