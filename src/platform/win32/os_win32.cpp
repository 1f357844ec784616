// The runtime kit's OS services on Windows: CRT threads, WaitOnAddress and system message texts.
#include <process.h>
#include <windows.h>

#include <climits>

#include "platform/os.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace ostrelle::platform::os {

namespace {

// SetThreadDescription exists from Windows 10 1607 on and is missing from older import libraries.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looks the function up once and keeps the answer, null included, for later calls.
// GetModuleHandleW adds no reference to the module, so nothing has to be freed.
SetThreadDescriptionFn set_thread_description() {
    static const SetThreadDescriptionFn fn = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        // Through the generic function pointer type, which the compiler accepts as a cast source.
        return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
    }();
    return fn;
}

// Expects a positive timeout, which wait_on_address_for ensures; a negative count would become a
// huge DWORD. For example, 1.2 ms gives 2.
DWORD timeout_millis(std::chrono::nanoseconds timeout) {
    // Rounded up so that a wait never ends before its time; INFINITE itself is never produced.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    // Very long waits are cut to INFINITE - 1 milliseconds, about 49.7 days.
    if (ms >= static_cast<long long>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(ms);
}

// Joining closes the handle, which is what makes joinable() false afterwards. Destroying an
// unjoined object closes the handle too and leaves the thread running.
class WindowsThread final : public NativeThread {
public:
    explicit WindowsThread(HANDLE handle) : handle_(handle) {}
    void join() override {
        if (!handle_) return;
        WaitForSingleObject(handle_.get(), INFINITE);
        handle_.reset();
    }
    bool joinable() const override { return static_cast<bool>(handle_); }

private:
    win32::UniqueHandle handle_;
};

unsigned __stdcall thread_entry(void* arg) {
    // Takes over the function object allocated by start_thread, so its captures are destroyed on
    // this thread. Nothing here catches, so the body must not throw.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    const SetThreadDescriptionFn fn = set_thread_description();
    // The system name is only an aid: without the function, or when the call fails, the thread
    // simply goes without it.
    if (fn == nullptr) return;
    const std::wstring wide = win32::widen(name);
    fn(GetCurrentThread(), wide.c_str());
}

std::string current_thread_system_name() {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    static const GetThreadDescriptionFn get = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
        if (proc == nullptr) {
            // Some systems export the function from kernelbase.dll only.
            kernel = GetModuleHandleW(L"kernelbase.dll");
            proc = kernel ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
        }
        return reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void (*)()>(proc));
    }();
    if (get == nullptr) return {};
    PWSTR description = nullptr;
    if (FAILED(get(GetCurrentThread(), &description)) || description == nullptr) return {};
    std::string name = win32::narrow(description);
    // The system allocated the description, so it is freed once its text has been copied.
    LocalFree(description);
    return name;
}

std::uint32_t current_thread_id() {
    return static_cast<std::uint32_t>(GetCurrentThreadId());
}

// Can return without a matching wake or change of the word, so callers must test the word again in
// a loop.
void wait_on_address(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &expected, sizeof expected, INFINITE);
}

bool wait_on_address_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                         std::chrono::nanoseconds timeout) {
    // A spent timeout returns at once, without looking at the word.
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    if (WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &expected, sizeof expected,
                      timeout_millis(timeout))) {
        return true;
    }
    // Only a real timeout gives false; another failure counts as a wake, so the caller tests the
    // word again.
    return GetLastError() != ERROR_TIMEOUT;
}

// Change the word before waking, or the woken thread may find the old value and wait again.
void wake_one_on_address(std::atomic<std::uint32_t>& word) {
    WakeByAddressSingle(&word);
}

void wake_all_on_address(std::atomic<std::uint32_t>& word) {
    WakeByAddressAll(&word);
}

SystemResult<std::unique_ptr<NativeThread>> start_thread(std::function<void()> body, std::size_t stack_size) {
    // _beginthreadex takes an unsigned size. Without this check a 64-bit size of 0x100010000 would
    // be cut to 0x10000.
    if (stack_size > UINT_MAX) return system_failure(system_error(ERROR_NOT_ENOUGH_MEMORY));
    auto* arg = new std::function<void()>(std::move(body));
    // Cleared so that an old error of this thread is not taken for the reason below; if the code
    // is still zero, lack of memory is reported.
    SetLastError(ERROR_SUCCESS);
    // With the flag the size is the address space reserved; without it, it would be the memory
    // committed at the start.
    const auto handle = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry, arg,
                                       stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (handle == 0) {
        DWORD code = GetLastError();
        if (code == ERROR_SUCCESS) code = ERROR_NOT_ENOUGH_MEMORY;
        // The thread did not start, so thread_entry will not free the function.
        delete arg;
        return system_failure(system_error(code));
    }
    return std::unique_ptr<NativeThread>(std::make_unique<WindowsThread>(reinterpret_cast<HANDLE>(handle)));
}

std::string error_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores its own block through the buffer argument, hence the
    // cast of a pointer to a pointer. Inserts are ignored because no arguments are supplied for
    // them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        int length = static_cast<int>(n);
        // System texts usually end in a line break: "Access is denied.\r\n" is cut to "Access is
        // denied.". An unknown code gives an empty string.
        while (length > 0 &&
               (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ')) {
            --length;
        }
        text = win32::narrow(std::wstring_view(buffer, static_cast<std::size_t>(length)));
    }
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

}  // namespace ostrelle::platform::os
