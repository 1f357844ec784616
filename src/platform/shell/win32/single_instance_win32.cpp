// The single-instance lock on Windows: a named mutex; later launches find the first instance's
// message-only window and send it their launch with WM_COPYDATA, after allowing it to take the
// foreground (it is about to show its main window).
#include <windows.h>

#include <atomic>

#include "platform/shell/single_instance.h"
#include "platform/system_error.h"
#include "platform/thread.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide_text.h"

namespace ostrelle::platform::shell {
namespace {

constexpr ULONG_PTR kLaunchMessage = 0x4F53544C;  // identifies our WM_COPYDATA
// Upper limit for one launch message: 1 << 20 is 1,048,576 bytes. A larger one is refused before
// it is copied.
constexpr DWORD kMaxMessage = 1u << 20;

// The code is read first, since building the strings could make calls that change the thread's
// last error.
std::string last_error_text(const char* what) {
    const DWORD code = GetLastError();
    return std::string(what) + ": " + describe_system_error(code).text();
}

class MutexInstance final : public SingleInstance {
public:
    MutexInstance(platform::win32::UniqueHandle mutex, std::wstring window_class, SecondaryLaunchFn on_secondary)
        : mutex_(std::move(mutex)), class_(std::move(window_class)), on_secondary_(std::move(on_secondary)) {}
    ~MutexInstance() override { release(); }

    // Windows delivers a window's messages to the thread that created it, so the window is created
    // on the thread that runs its loop. This call waits for the event, after which `window_` is
    // either set or known to have failed. The wait also keeps the event handle open until the
    // thread has signalled it.
    ShellStatus start() {
        platform::win32::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!ready) return tl::unexpected(last_error_text("CreateEventW"));
        auto thread = platform::spawn_thread("single-instance", [this, event = ready.get()] { serve(event); });
        if (!thread) return tl::unexpected(std::string("failed to spawn the single-instance thread"));
        thread_ = std::move(*thread);
        WaitForSingleObject(ready.get(), INFINITE);
        if (!window_) return tl::unexpected(std::string("failed to create the single-instance window"));
        return {};
    }

    // Runs once, whether called directly or by the destructor. After a failed `start` it still
    // joins the thread, which has already left `serve` by then or is about to.
    void release() override {
        if (released_.exchange(true)) return;
        // A window can be destroyed only by its own thread, so it is asked to close. WM_CLOSE
        // leads to WM_DESTROY, that to WM_QUIT, and the loop in `serve` ends, which lets the join
        // return.
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) (void)thread_.join();
        // The window goes before the mutex. A launch in between finds the name taken but no
        // window, so `hand_over` gives up after its polling and `acquire_single_instance` tries
        // the mutex again.
        if (mutex_) {
            ReleaseMutex(mutex_.get());
            mutex_.reset();
        }
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<MutexInstance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_COPYDATA: {
                auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
                // Another program can send WM_COPYDATA too, so the tag and the size are checked
                // before the data is read.
                if (!self || !data || data->dwData != kLaunchMessage || data->cbData > kMaxMessage) {
                    return FALSE;
                }
                // The sender's data is valid only while this message is handled, so it is copied.
                // The sender waits meanwhile, and `on_secondary_` runs on this thread within that
                // wait.
                std::string text(static_cast<const char*>(data->lpData), data->cbData);
                auto launch = decode_launch(text);
                if (launch && self->on_secondary_) self->on_secondary_(std::move(*launch));
                return TRUE;
            }
            case WM_CLOSE: DestroyWindow(window); return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
            default: return DefWindowProcW(window, message, wparam, lparam);
        }
    }

    void serve(HANDLE ready) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &MutexInstance::procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = class_.c_str();
        RegisterClassExW(&window_class);
        window_ = CreateWindowExW(0, class_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, this);
        // Signalled on failure as well, or `start` would wait forever.
        SetEvent(ready);
        if (!window_) return;
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // WM_QUIT follows the window's destruction, so the stored handle is stale by now. The
        // class can be unregistered only once no window uses it.
        window_ = nullptr;
        UnregisterClassW(class_.c_str(), window_class.hInstance);
    }

    platform::win32::UniqueHandle mutex_;
    std::wstring class_;
    SecondaryLaunchFn on_secondary_;
    std::atomic<HWND> window_{nullptr};
    std::atomic<bool> released_{false};
    platform::JoinHandle thread_;
};

ShellStatus hand_over(const std::wstring& window_class, const LaunchInfo& launch) {
    HWND target = nullptr;
    // The first instance may still be creating its window.
    for (int attempt = 0; attempt < 50 && !target; ++attempt) {
        // Up to 50 tries with 20 ms between them, so about a second before giving up.
        target = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr);
        if (!target) Sleep(20);
    }
    if (!target) return tl::unexpected(std::string("the running instance has no window"));
    DWORD process = 0;
    GetWindowThreadProcessId(target, &process);
    if (process != 0) AllowSetForegroundWindow(process);
    auto message = encode_launch(launch);
    COPYDATASTRUCT data{};
    data.dwData = kLaunchMessage;
    data.cbData = static_cast<DWORD>(message.size());
    data.lpData = message.data();
    DWORD_PTR result = 0;
    // Sending instead of posting keeps `message` alive until the receiver has read it. The wait
    // ends after 5 seconds, or sooner when the receiver hangs.
    if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                             SMTO_ABORTIFHUNG, 5000, &result) ||
        result != TRUE) {
        return tl::unexpected(last_error_text("handing the launch over"));
    }
    return {};
}

}  // namespace

// Returns the lock when this is the first instance, and a null pointer, still a success, when the
// running one took the launch. The caller must test for null and then exit.
ShellResult<std::unique_ptr<SingleInstance>> acquire_single_instance(const std::string& key,
                                                                     const LaunchInfo& launch,
                                                                     SecondaryLaunchFn on_secondary) {
    auto mutex_name = platform::win32::widen("Local\\" + key + "-single-instance");
    auto window_class = platform::win32::widen(key + "-single-instance");
    for (int attempt = 0; attempt < 3; ++attempt) {
        platform::win32::UniqueHandle mutex(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
        if (!mutex) return tl::unexpected(last_error_text("CreateMutexW"));
        // The handle is valid in both cases; only the last error tells whether the name already
        // existed, so no other system call may come before this test.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            auto instance = std::make_unique<MutexInstance>(std::move(mutex), window_class, std::move(on_secondary));
            if (auto started = instance->start(); !started) return tl::unexpected(started.error());
            return std::unique_ptr<SingleInstance>(std::move(instance));
        }
        // An open handle keeps the name in existence. Let go here, it cannot make other launches
        // believe in an instance while this one waits in `hand_over`.
        mutex.reset();
        if (hand_over(window_class, launch)) return std::unique_ptr<SingleInstance>();
        Sleep(100);
    }
    return tl::unexpected(std::string("the running instance neither took the launch nor let go"));
}

}  // namespace ostrelle::platform::shell
