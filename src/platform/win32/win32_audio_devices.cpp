// Core Audio (IMMDeviceEnumerator, IMMDevice, property stores, our own IMMNotificationClient)
// and WASAPI shared-mode, event-driven streams in the mix format: one thread per stream waits on
// its stop, command and buffer events and runs the callbacks.
#include "platform/win32/win32_audio_devices.h"

#include <windows.h>
// clang-format off
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propvarutil.h>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/win32_util.h"

namespace ostrelle::platform::win32 {

namespace {

// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14: the endpoint's friendly name.
const PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The subformats of WAVE_FORMAT_EXTENSIBLE: the format tag in the first field.
const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// What GetDefaultAudioEndpoint answers when no device fits; default_endpoint turns it into an
// empty reference instead of an error.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)

// Asks the system for the text first and falls back to audio_error_message when it has none. The
// code stays the full HRESULT, which SystemError::hresult() passes through unchanged for failures
// because the top bit is set.
SystemError hr_error(HRESULT hr) {
    SystemError error = system_error(static_cast<DWORD>(hr));
    if (error.message.empty()) error.message = std::string(audio_error_message(static_cast<std::uint32_t>(hr)));
    return error;
}

tl::unexpected<SystemError> hr_failure(HRESULT hr) {
    return tl::unexpected(hr_error(hr));
}

// An owned COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    // Adopts the reference the caller holds, without AddRef.
    explicit ComPtr(T* p) : p_(p) {}
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr& operator=(const ComPtr& other) {
        // Copies first and swaps, so self-assignment works and the old reference is released when
        // the temporary ends.
        ComPtr copy(other);
        std::swap(p_, copy.p_);
        return *this;
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        // The old pointer moves into the source and is released when that object is reset or
        // destroyed, not here.
        std::swap(p_, other.p_);
        return *this;
    }
    void reset() {
        // The member is null before Release runs, so code reached from Release cannot see a
        // pointer that is going away.
        if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    // For out parameters: the callee overwrites the pointer without releasing it, so the held one
    // is dropped first. Do not use it merely to read the address.
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Frees a CoTaskMemAlloc'ed block.
template <class T>
struct TaskMem {
    T* p = nullptr;
    // Null is accepted, so early returns before the block is allocated need no special case.
    ~TaskMem() { CoTaskMemFree(p); }
};

// Copies up to the terminating zero, so the result outlives the system's block; null gives an
// empty string.
std::u16string to_u16(const wchar_t* text) {
    if (text == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text));
}

// The calling thread must have COM initialised, which is what ensure_com_initialized is for. Each
// call creates a new enumerator object.
SystemResult<ComPtr<IMMDeviceEnumerator>> create_enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    if (FAILED(hr)) return hr_failure(hr);
    return enumerator;
}

// The mix format as an AudioConfig; unsupported layouts (24-bit packed, unknown subformats) fail.
SystemResult<AudioConfig> config_of(const WAVEFORMATEX& format) {
    WORD tag = format.wFormatTag;
    // The extensible structure adds 22 bytes to WAVEFORMATEX. With a smaller cbSize the subformat
    // is not there to be read, and the tag, left as extensible, fails below.
    if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        if (IsEqualGUID(extensible.SubFormat, kSubtypePcm)) {
            tag = WAVE_FORMAT_PCM;
        } else if (IsEqualGUID(extensible.SubFormat, kSubtypeFloat)) {
            tag = WAVE_FORMAT_IEEE_FLOAT;
        }
    }
    // F32 is only a starting value; the branches below set the real format or fail.
    AudioConfig config{static_cast<std::uint32_t>(format.nSamplesPerSec), format.nChannels, SampleFormat::F32,
                       std::nullopt};
    // Bits one sample occupies in memory, not its valid bits: stereo with 8-byte frames gives 8 *
    // 8 / 2 = 32. Packed 24-bit stereo has 6-byte frames, giving 24, and is refused, while 24
    // valid bits in a 32-bit container pass as I32. Zero channels give 0 and are refused as well.
    const unsigned container = format.nChannels == 0 ? 0u : 8u * format.nBlockAlign / format.nChannels;
    if (tag == WAVE_FORMAT_IEEE_FLOAT && container == 32) {
        config.format = SampleFormat::F32;
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT && container == 64) {
        config.format = SampleFormat::F64;
    } else if (tag == WAVE_FORMAT_PCM && container == 8) {
        config.format = SampleFormat::U8;
    } else if (tag == WAVE_FORMAT_PCM && container == 16) {
        config.format = SampleFormat::I16;
    } else if (tag == WAVE_FORMAT_PCM && container == 32) {
        config.format = SampleFormat::I32;
    } else {
        return hr_failure(AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
    return config;
}

// ---- streams ---------------------------------------------------------------------------------

class Win32Stream final : public AudioStream {
public:
    // Stores its arguments and creates the events. Nothing runs until open() succeeds, and no
    // audio flows until play().
    Win32Stream(bool input, ComPtr<IAudioClient> client, StreamConfig config, InputCallback data_in,
                OutputCallback data_out, StreamErrorCallback error)
        : input_(input),
          client_(std::move(client)),
          config_(config),
          input_callback_(std::move(data_in)),
          output_callback_(std::move(data_out)),
          error_callback_(std::move(error)) {}

    // The thread is joinable only after a successful open(). Joining before the members are
    // destroyed matters because the thread uses the client, events and callbacks to its end. For
    // the same reason the stream must not be destroyed from one of its own callbacks, where the
    // thread would be joining itself.
    ~Win32Stream() override {
        if (thread_.joinable()) {
            SetEvent(stop_event_.get());
            thread_.join();
        }
    }

    // Initialises the client in the mix format, with the buffer event, and starts the thread.
    SystemStatus open(const WAVEFORMATEX& mix_format) {
        // Zero leaves the buffer size to the system. Otherwise frames are turned into units of 100
        // ns: 480 frames at 48000 Hz give 100000, which is 10 ms.
        REFERENCE_TIME duration = 0;
        if (config_.buffer_frames) {
            duration = static_cast<REFERENCE_TIME>(static_cast<long double>(*config_.buffer_frames) * 10'000'000.0L /
                                                   config_.sample_rate);
        }
        // A client can be initialised once only, so every stream needs a newly activated one. The
        // period argument has to be zero in shared mode.
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, 0,
                                         &mix_format, nullptr);
        if (FAILED(hr)) return hr_failure(hr);
        // The events are created with the object, where a failure cannot be returned, so they are
        // checked here before use.
        if (is_missing(buffer_event_.get()) || is_missing(stop_event_.get()) || is_missing(command_event_.get())) {
            return hr_failure(HRESULT_FROM_WIN32(GetLastError()));
        }
        // Must come after Initialize with the event flag and before Start, which fails without an
        // event handle.
        hr = client_->SetEventHandle(buffer_event_.get());
        if (FAILED(hr)) return hr_failure(hr);
        UINT32 frames = 0;
        // The system may allocate more than was asked for, so the real size is read back and used
        // from here on.
        hr = client_->GetBufferSize(&frames);
        if (FAILED(hr)) return hr_failure(hr);
        buffer_frames_ = frames;
        block_align_ = mix_format.nBlockAlign;
        if (input_) {
            hr = client_->GetService(__uuidof(IAudioCaptureClient), capture_.put_void());
            // Zero bytes for a whole buffer, so that a packet flagged silent can be handed over
            // without allocating on the stream's thread.
            silence_.assign(static_cast<std::size_t>(frames) * block_align_, std::byte{0});
        } else {
            hr = client_->GetService(__uuidof(IAudioRenderClient), render_.put_void());
        }
        if (FAILED(hr)) return hr_failure(hr);
        // Started last: the thread reads the fields set above without a lock. Every failure
        // returns before this point, leaving no thread to stop.
        thread_ = std::thread([this] { run(); });
        return {};
    }

    // Like pause(), blocks until the stream's thread has answered, so it must not be called from
    // the stream's callbacks: they run on that thread.
    SystemStatus play() override { return command(Command::Start); }
    SystemStatus pause() override { return command(Command::Stop); }

private:
    enum class Command { None, Start, Stop };

    // Runs a command on the stream's thread, which has COM, and waits for its outcome.
    SystemStatus command(Command what) {
        std::unique_lock lock(mutex_);
        // Waits for a free slot, since pending_ holds a single command.
        command_done_.wait(lock, [&] { return ended_ || pending_ == Command::None; });
        // Once the thread has ended nobody would take the command, and the second wait would have
        // no answer to wait for.
        if (ended_) return hr_failure(AUDCLNT_E_DEVICE_INVALIDATED);
        pending_ = what;
        SetEvent(command_event_.get());
        // The wait releases the mutex, which run_command needs to execute the command.
        command_done_.wait(lock, [&] { return ended_ || (pending_ == Command::None && answered_); });
        // Woken because the thread ended before it got to this command.
        if (!answered_) return hr_failure(AUDCLNT_E_DEVICE_INVALIDATED);
        // Consumed here, so the next command does not mistake this answer for its own.
        answered_ = false;
        if (FAILED(outcome_)) return hr_failure(outcome_);
        return {};
    }

    void run() {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The order sets the priority, as the wait reports the lowest signalled index: stopping
        // comes before commands, and commands before audio data.
        HANDLE handles[] = {stop_event_.get(), command_event_.get(), buffer_event_.get()};
        bool failed = false;
        for (;;) {
            // After a failure the buffer event, last in the array, drops out of the wait. The
            // thread stays to answer commands and to wait for the stop event.
            const DWORD count = failed ? 2 : 3;
            // A removed device may simply stop signalling: while playing, a silent buffer event is
            // a reason to ask the client whether the device is still there.
            const DWORD timeout = playing_ && !failed ? kSilenceProbeMs : INFINITE;
            const DWORD woken = WaitForMultipleObjects(count, handles, FALSE, timeout);
            if (woken == WAIT_OBJECT_0) break;
            if (woken == WAIT_OBJECT_0 + 1) {
                run_command();
                continue;
            }
            // No buffer event for 500 ms while playing. If the client still answers, the wait
            // simply goes on; a failure is reported as the stream's error.
            if (woken == WAIT_TIMEOUT) {
                UINT32 padding = 0;
                const HRESULT probe = client_->GetCurrentPadding(&padding);
                if (FAILED(probe)) {
                    report(probe);
                    failed = true;
                }
                continue;
            }
            if (woken != WAIT_OBJECT_0 + 2) {
                // The wait itself failed: nothing more can run here.
                if (!failed) report(HRESULT_FROM_WIN32(GetLastError()));
                break;
            }
            // Runs the data callback on this thread, so a slow callback delays commands and
            // stopping too.
            const HRESULT hr = input_ ? drain_capture() : fill_render();
            if (FAILED(hr)) {
                report(hr);
                failed = true;
            }
        }
        // Every way out of the loop passes here, so the device is stopped before the callbacks are
        // dropped.
        client_->Stop();
        {
            // Set under the mutex, so a caller in command() either sees it before waiting or is
            // woken by the notification.
            std::lock_guard lock(mutex_);
            ended_ = true;
            command_done_.notify_all();
        }
        // The callbacks (and what they own) end on this thread.
        input_callback_ = nullptr;
        output_callback_ = nullptr;
        error_callback_ = nullptr;
        // Only a successful CoInitializeEx may be balanced, and that includes S_FALSE for a thread
        // already initialised.
        if (SUCCEEDED(com)) CoUninitialize();
    }

    void run_command() {
        // Held while the client starts or stops; the caller sleeps on the condition variable
        // meanwhile.
        std::lock_guard lock(mutex_);
        if (pending_ == Command::Start) {
            outcome_ = client_->Start();
            // Starting a stream that already runs counts as success, so play() can be repeated.
            if (outcome_ == AUDCLNT_E_NOT_STOPPED) outcome_ = S_OK;
            playing_ = SUCCEEDED(outcome_);
        } else if (pending_ == Command::Stop) {
            outcome_ = client_->Stop();
            // Cleared even when Stop fails, which ends the probing for silence.
            playing_ = false;
        }
        // The slot is freed and the answer marked under the same lock as the outcome, so a woken
        // caller sees all three together.
        pending_ = Command::None;
        answered_ = true;
        command_done_.notify_all();
    }

    // The stream failed: the error callback, once; the buffer is no longer waited on.
    void report(HRESULT hr) {
        // Runs on the stream's thread with the mutex not held.
        if (error_callback_) error_callback_(hr_error(hr));
    }

    // Takes packets until none is left, because one buffer event may stand for several. A failing
    // call ends the loop and becomes the stream's error in run().
    HRESULT drain_capture() {
        for (;;) {
            UINT32 packet = 0;
            HRESULT hr = capture_->GetNextPacketSize(&packet);
            if (FAILED(hr)) return hr;
            if (packet == 0) return S_OK;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) return hr;
            // This is a success code, so FAILED does not catch it; there is no packet to release.
            if (hr == AUDCLNT_S_BUFFER_EMPTY) return S_OK;
            // With the silent flag the contents of the packet are to be ignored, whatever the
            // pointer says.
            const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr;
            // silence_ covers buffer_frames_ frames, so a larger packet could be read past its
            // end. Such a packet is released below without being delivered.
            if (input_callback_ && frames <= buffer_frames_) {
                const std::byte* bytes = silent ? silence_.data() : reinterpret_cast<const std::byte*>(data);
                // Counts samples over all channels: 480 stereo frames are 960 samples.
                const std::size_t samples =
                    static_cast<std::size_t>(frames) * std::max<std::uint16_t>(config_.channels, 1);
                // The bytes belong to the client until ReleaseBuffer, so a callback that needs
                // them later has to copy them.
                input_callback_(InputBlock{bytes, samples, config_.format, config_.channels});
            }
            // Gives back the whole packet, delivered or not; the next GetBuffer needs this one to
            // be released.
            hr = capture_->ReleaseBuffer(frames);
            if (FAILED(hr)) return hr;
        }
    }

    // Tops the shared buffer up to its full size at each buffer event. In shared mode part of the
    // earlier audio may still be queued, so only the free part is requested.
    HRESULT fill_render() {
        UINT32 padding = 0;
        HRESULT hr = client_->GetCurrentPadding(&padding);
        if (FAILED(hr)) return hr;
        // With a buffer of 1056 frames and 480 still queued, 576 are written. The comparison keeps
        // the unsigned subtraction from wrapping.
        const UINT32 frames = buffer_frames_ > padding ? buffer_frames_ - padding : 0;
        if (frames == 0) return S_OK;
        BYTE* data = nullptr;
        hr = render_->GetBuffer(frames, &data);
        if (FAILED(hr)) return hr;
        // Zeroed first, so whatever the callback leaves unwritten, or everything when there is no
        // callback, is not leftover memory.
        std::memset(data, 0, static_cast<std::size_t>(frames) * block_align_);
        if (output_callback_) {
            const std::size_t samples = static_cast<std::size_t>(frames) * std::max<std::uint16_t>(config_.channels, 1);
            output_callback_(
                OutputBlock{reinterpret_cast<std::byte*>(data), samples, config_.format, config_.channels});
        }
        // Must give the frame count that GetBuffer was asked for, unless nothing is to be written.
        return render_->ReleaseBuffer(frames, 0);
    }

    // How long a playing stream may go without a buffer event before the device is probed.
    static constexpr DWORD kSilenceProbeMs = 500;

    const bool input_;
    bool playing_ = false;  // the stream's thread only
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    ComPtr<IAudioRenderClient> render_;
    const StreamConfig config_;
    InputCallback input_callback_;
    OutputCallback output_callback_;
    StreamErrorCallback error_callback_;
    // Auto-reset, so each wait that reports it also clears it; the client signals it when a buffer
    // is ready.
    UniqueHandle buffer_event_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // Manual-reset: once set it stays set, so a request to stop cannot be lost.
    UniqueHandle stop_event_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle command_event_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // In frames, as reported by the client. Written by open() before the thread starts and only
    // read afterwards, like block_align_ and silence_.
    UINT32 buffer_frames_ = 0;
    std::size_t block_align_ = 0;
    std::vector<std::byte> silence_;
    std::thread thread_;

    // Guards the command handshake: pending_, answered_, ended_ and outcome_.
    std::mutex mutex_;
    std::condition_variable command_done_;
    Command pending_ = Command::None;
    // An outcome is ready and has not yet been collected by command().
    bool answered_ = false;
    bool ended_ = false;
    // Result of the last Start or Stop, meaningful while answered_ is set.
    HRESULT outcome_ = S_OK;
};

// ---- endpoints --------------------------------------------------------------------------------

class Win32Endpoint final : public AudioEndpoint {
public:
    // The flow is given by wrap(), which has asked the device for it.
    Win32Endpoint(ComPtr<IMMDevice> device, AudioFlow flow) : device_(std::move(device)), flow_(flow) {}

    AudioFlow flow() const override { return flow_; }

    SystemResult<std::u16string> id() override {
        TaskMem<wchar_t> text;
        const HRESULT hr = device_->GetId(&text.p);
        if (FAILED(hr)) return hr_failure(hr);
        return to_u16(text.p);
    }

    SystemResult<std::uint32_t> state() override {
        DWORD state = 0;
        const HRESULT hr = device_->GetState(&state);
        if (FAILED(hr)) return hr_failure(hr);
        return static_cast<std::uint32_t>(state);
    }

    // Each failure carries the step it happened in, so the caller can tell an unopenable store
    // from an unreadable or unconvertible name.
    tl::expected<std::u16string, EndpointNameError> friendly_name() override {
        using Step = EndpointNameError::Step;
        ComPtr<IPropertyStore> store;
        HRESULT hr = device_->OpenPropertyStore(STGM_READ, store.put());
        if (FAILED(hr)) return tl::unexpected(EndpointNameError{Step::OpenStore, hr_error(hr)});
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = store->GetValue(kFriendlyName, &value);
        if (FAILED(hr)) return tl::unexpected(EndpointNameError{Step::Read, hr_error(hr)});
        TaskMem<wchar_t> text;
        hr = PropVariantToStringAlloc(value, &text.p);
        // Cleared before the result is checked, so the value is freed on both paths; the string is
        // a separate allocation.
        PropVariantClear(&value);
        if (FAILED(hr)) return tl::unexpected(EndpointNameError{Step::Convert, hr_error(hr)});
        return to_u16(text.p);
    }

    // Activates a client just to ask for the mix format and drops it again, so no stream is
    // opened.
    SystemResult<AudioConfig> default_config() override {
        auto client = activate();
        if (!client) return tl::unexpected(client.error());
        TaskMem<WAVEFORMATEX> format;
        const HRESULT hr = (*client)->GetMixFormat(&format.p);
        if (FAILED(hr)) return hr_failure(hr);
        return config_of(*format.p);
    }

    SystemResult<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                  StreamErrorCallback error) override {
        // The flow decides which service the client offers, so the wrong direction is refused
        // before anything is activated.
        if (flow_ != AudioFlow::Capture) return hr_failure(E_INVALIDARG);
        return build(true, config, std::move(data), nullptr, std::move(error));
    }

    SystemResult<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                                   StreamErrorCallback error) override {
        if (flow_ != AudioFlow::Render) return hr_failure(E_INVALIDARG);
        return build(false, config, nullptr, std::move(data), std::move(error));
    }

private:
    SystemResult<ComPtr<IAudioClient>> activate() {
        ComPtr<IAudioClient> client;
        const HRESULT hr = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
        if (FAILED(hr)) return hr_failure(hr);
        return client;
    }

    // Shared path of both directions; the callback of the other direction is null. The client
    // comes from a fresh activation and passes to the stream, which initialises it.
    SystemResult<std::unique_ptr<AudioStream>> build(bool input, const StreamConfig& config, InputCallback data_in,
                                                     OutputCallback data_out, StreamErrorCallback error) {
        auto client = activate();
        if (!client) return tl::unexpected(client.error());
        TaskMem<WAVEFORMATEX> format;
        const HRESULT hr = (*client)->GetMixFormat(&format.p);
        if (FAILED(hr)) return hr_failure(hr);
        const auto mix = config_of(*format.p);
        if (!mix) return tl::unexpected(mix.error());
        // The configuration must equal the mix format, as nothing here converts: 44100 Hz is
        // refused when the mix runs at 48000. Callers can take the values from default_config().
        if (config.channels != mix->channels || config.sample_rate != mix->sample_rate ||
            config.format != mix->format) {
            return hr_failure(AUDCLNT_E_UNSUPPORTED_FORMAT);
        }
        auto stream = std::make_unique<Win32Stream>(input, std::move(*client), config, std::move(data_in),
                                                    std::move(data_out), std::move(error));
        // On failure the stream is destroyed on return. Its thread was not started, so nothing is
        // waited for.
        if (auto opened = stream->open(*format.p); !opened) return tl::unexpected(opened.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    ComPtr<IMMDevice> device_;
    AudioFlow flow_;
};

// IMMDevice does not tell its direction, so it is asked through IMMEndpoint. The result is Render
// or Capture, as a single device is not both.
SystemResult<AudioEndpointRef> wrap(ComPtr<IMMDevice> device) {
    ComPtr<IMMEndpoint> endpoint;
    HRESULT hr = device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void());
    if (FAILED(hr)) return hr_failure(hr);
    EDataFlow flow = eAll;
    hr = endpoint->GetDataFlow(&flow);
    if (FAILED(hr)) return hr_failure(hr);
    return std::make_shared<Win32Endpoint>(std::move(device), flow == eRender ? AudioFlow::Render : AudioFlow::Capture);
}

// A snapshot: the count is read once at enumeration, while the devices themselves are fetched when
// item() asks for them.
class Win32Collection final : public EndpointCollection {
public:
    Win32Collection(ComPtr<IMMDeviceCollection> collection, std::uint32_t count)
        : collection_(std::move(collection)), count_(count) {}

    std::uint32_t count() const override { return count_; }

    SystemResult<AudioEndpointRef> item(std::uint32_t index) override {
        ComPtr<IMMDevice> device;
        // The index is not checked here; one out of range comes back as the system's error.
        const HRESULT hr = collection_->Item(index, device.put());
        if (FAILED(hr)) return hr_failure(hr);
        return wrap(std::move(device));
    }

private:
    ComPtr<IMMDeviceCollection> collection_;
    std::uint32_t count_;
};

// ---- notifications ------------------------------------------------------------------------------

// Our IMMNotificationClient: free-threaded, forwards to the program's client until detached. COM
// interfaces have no virtual destructor; Release deletes the final class itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class NotificationClient final : public IMMNotificationClient {
public:
    explicit NotificationClient(std::shared_ptr<EndpointNotificationClient> target) : target_(std::move(target)) {}

    // After this returns, the program's client is not called again.
    void detach() {
        // The exclusive lock waits for forwarded calls still running, as they hold it shared. For
        // that reason detach() must not be called from inside a notification, which would wait for
        // itself.
        std::unique_lock lock(mutex_);
        target_.reset();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
            *object = static_cast<IMMNotificationClient*>(this);
            // The returned pointer carries its own reference, which the caller has to release.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // Kept in a local because the object, counter included, may be gone by the return.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        forward([&](EndpointNotificationClient& c) { c.on_device_state_changed(view(id), state); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR id) override {
        forward([&](EndpointNotificationClient& c) { c.on_device_added(view(id)); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR id) override {
        forward([&](EndpointNotificationClient& c) { c.on_device_removed(view(id)); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        // Values other than render and capture become All.
        const AudioFlow audio_flow = flow == eRender    ? AudioFlow::Render
                                     : flow == eCapture ? AudioFlow::Capture
                                                        : AudioFlow::All;
        const AudioRole audio_role = role == eConsole      ? AudioRole::Console
                                     : role == eMultimedia ? AudioRole::Multimedia
                                                           : AudioRole::Communications;
        forward([&](EndpointNotificationClient& c) { c.on_default_device_changed(audio_flow, audio_role, view(id)); });
        return S_OK;
    }
    // Property changes are acknowledged but not passed on.
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    static std::u16string_view view(LPCWSTR id) {
        // The id can be null, as when the last device of a flow disappears and no default is left;
        // the client then gets an empty view. The view borrows the system's string and holds only
        // during the call.
        if (id == nullptr) return {};
        return std::u16string_view(reinterpret_cast<const char16_t*>(id));
    }

    template <class F>
    void forward(F&& call) {
        // Shared, so notifications arriving on several threads do not block each other; only
        // detach() excludes them.
        std::shared_lock lock(mutex_);
        if (!target_) return;
        // Nothing may leave a callback the system makes.
        try {
            call(*target_);
        } catch (...) {
        }
    }

    // Starts at one for the creator. That reference passes to Win32Registration, or is released by
    // register_notifications when registering fails.
    std::atomic<ULONG> references_{1};
    std::shared_mutex mutex_;
    std::shared_ptr<EndpointNotificationClient> target_;
};
#pragma GCC diagnostic pop

class Win32Registration final : public EndpointNotificationRegistration {
public:
    // Takes over the creator's reference to the client without AddRef, and keeps the enumerator
    // because unregistering has to go through the one that registered.
    Win32Registration(ComPtr<IMMDeviceEnumerator> enumerator, NotificationClient* client)
        : enumerator_(std::move(enumerator)), client_(client) {}

    ~Win32Registration() override {
        // Unregister first, so the system starts no new calls, then detach, which cuts off the
        // program's client even if that failed, and last give up our reference. Detaching again
        // after unregister() does no harm.
        if (!unregistered_) enumerator_->UnregisterEndpointNotificationCallback(client_);
        client_->detach();
        client_->Release();
    }

    SystemStatus unregister() override {
        if (unregistered_) return {};
        const HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(client_);
        // The flag stays false, so unregister() can be called again and the destructor makes
        // another attempt.
        if (FAILED(hr)) return hr_failure(hr);
        unregistered_ = true;
        client_->detach();
        return {};
    }

private:
    ComPtr<IMMDeviceEnumerator> enumerator_;
    NotificationClient* client_;
    bool unregistered_ = false;
};

EDataFlow data_flow(AudioFlow flow) {
    return flow == AudioFlow::Render ? eRender : flow == AudioFlow::Capture ? eCapture : eAll;
}

// Roles other than Console and Multimedia map to communications.
ERole data_role(AudioRole role) {
    return role == AudioRole::Console ? eConsole : role == AudioRole::Multimedia ? eMultimedia : eCommunications;
}

}  // namespace

SystemStatus Win32AudioDevices::ensure_com_initialized() {
    // COM is initialised per thread, so the flag is too. It is set on success only, so a failed
    // thread tries again at its next call, and the initialisation is not undone here.
    thread_local bool initialised = false;
    if (initialised) return {};
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE: the thread already has another apartment, which serves as well.
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return hr_failure(hr);
    initialised = true;
    return {};
}

// Errors name the step that failed. The enumerator is dropped on return, while the collection
// keeps its own reference to the list.
tl::expected<std::unique_ptr<EndpointCollection>, EndpointListError> Win32AudioDevices::endpoints(
    AudioFlow flow, std::uint32_t state_mask) {
    using Step = EndpointListError::Step;
    auto enumerator = create_enumerator();
    if (!enumerator) return tl::unexpected(EndpointListError{Step::CreateEnumerator, enumerator.error()});
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = (*enumerator)->EnumAudioEndpoints(data_flow(flow), state_mask, collection.put());
    if (FAILED(hr)) return tl::unexpected(EndpointListError{Step::Enumerate, hr_error(hr)});
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return tl::unexpected(EndpointListError{Step::Count, hr_error(hr)});
    return std::make_unique<Win32Collection>(std::move(collection), count);
}

SystemResult<AudioEndpointRef> Win32AudioDevices::default_endpoint(AudioFlow flow, AudioRole role) {
    auto enumerator = create_enumerator();
    if (!enumerator) return tl::unexpected(enumerator.error());
    // A default belongs to one direction, so asking for both is an invalid argument.
    if (flow == AudioFlow::All) return hr_failure(E_INVALIDARG);
    ComPtr<IMMDevice> device;
    const HRESULT hr = (*enumerator)->GetDefaultAudioEndpoint(data_flow(flow), data_role(role), device.put());
    // Having no default device is a normal answer: the result succeeds but holds an empty
    // reference, so callers test both.
    if (hr == kNotFound) return AudioEndpointRef{};
    if (FAILED(hr)) return hr_failure(hr);
    return wrap(std::move(device));
}

SystemResult<std::unique_ptr<EndpointNotificationRegistration>> Win32AudioDevices::register_notifications(
    std::shared_ptr<EndpointNotificationClient> client) {
    if (!client) return hr_failure(E_POINTER);
    auto enumerator = create_enumerator();
    if (!enumerator) return tl::unexpected(enumerator.error());
    auto* ours = new NotificationClient(std::move(client));
    const HRESULT hr = (*enumerator)->RegisterEndpointNotificationCallback(ours);
    if (FAILED(hr)) {
        // The system did not take the client, so releasing the creator's reference deletes it.
        ours->detach();
        ours->Release();
        return hr_failure(hr);
    }
    // Enumerator and client reference move into the registration, whose destruction ends the
    // notifications.
    return std::unique_ptr<EndpointNotificationRegistration>(new Win32Registration(std::move(*enumerator), ours));
}

}  // namespace ostrelle::platform::win32
