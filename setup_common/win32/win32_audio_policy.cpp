// COM, Core Audio's default endpoints and the audio policy client.
#include <windows.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include "setup_common/win32/win32_seams.h"

namespace ostrelle::setup::win32 {

namespace {

constexpr CLSID kMmDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kIidMmDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr CLSID kPolicyClient = {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};
// The policy client is created as plain IUnknown because the choice between the two policy
// interfaces comes later, in query().
constexpr IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Pointers obtained under either of these two ids are called through the one AudioPolicyConfig
// declaration, so the endpoint method has to sit in the same slot in both.
constexpr IID kIidPolicyFirst = {0x8F9FB2AA, 0x1C0B, 0x4D54, {0xB6, 0xBB, 0xB2, 0xF2, 0xA1, 0x0C, 0xE0, 0x3C}};
constexpr IID kIidPolicySecond = {0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

// The audio policy interface as far as it is used: ten methods this program never calls, then the
// one that sets a default endpoint, the fourteenth entry of the method table. COM interfaces have no
// virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct AudioPolicyConfig : public IUnknown {
    // These only hold places in the method table. IUnknown takes indexes 0 to 2 and these ten take
    // 3 to 12, which puts SetDefaultEndpoint at index 13. Adding, removing or moving one would
    // send that call to a different method.
    virtual HRESULT STDMETHODCALLTYPE unused_3() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_4() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_5() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_6() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_7() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_8() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_9() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_10() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_11() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused_12() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR device_id, ERole role) = 0;
};
#pragma GCC diagnostic pop

// HRESULT is signed; the cast keeps its bits, so E_FAIL, -2147467259 as a number, is described as
// 0x80004005.
HrError failed(HRESULT result) {
    return describe_hresult(static_cast<std::uint32_t>(result));
}

class Win32Endpoint final : public AudioEndpoint {
public:
    // Takes over the caller's reference without AddRef, and the destructor gives it back. The
    // pointer must not be null, since the destructor uses it unchecked; the other wrappers here
    // follow the same rule.
    explicit Win32Endpoint(IMMDevice* device) : device_(device) {}
    ~Win32Endpoint() override { device_->Release(); }
    HrResult<std::u16string> id() override {
        LPWSTR id = nullptr;
        const HRESULT result = device_->GetId(&id);
        if (FAILED(result)) return hr_failure(failed(result));
        std::u16string text;
        // GetId allocates the string, so it is copied before CoTaskMemFree releases it. A null id
        // yields an empty text, and freeing null does nothing.
        if (id != nullptr) text.assign(reinterpret_cast<const char16_t*>(id), wcslen(id));
        CoTaskMemFree(id);
        return text;
    }

private:
    IMMDevice* device_;
};

class Win32Enumerator final : public DeviceEnumerator {
public:
    explicit Win32Enumerator(IMMDeviceEnumerator* enumerator) : enumerator_(enumerator) {}
    ~Win32Enumerator() override { enumerator_->Release(); }
    HrResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow, Role role) override {
        IMMDevice* device = nullptr;
        // The casts carry the numbers over unchanged, so DataFlow and Role must keep the values of
        // EDataFlow and ERole.
        const HRESULT result = enumerator_->GetDefaultAudioEndpoint(static_cast<EDataFlow>(flow), static_cast<ERole>(role), &device);
        if (FAILED(result)) return hr_failure(failed(result));
        // Success without an object becomes a successful result holding an empty pointer, so
        // callers check the pointer as well as the result. The other creating methods here do the
        // same.
        if (device == nullptr) return std::unique_ptr<AudioEndpoint>();
        return std::make_unique<Win32Endpoint>(device);
    }

private:
    IMMDeviceEnumerator* enumerator_;
};

class Win32PolicyConfig final : public PolicyConfig {
public:
    explicit Win32PolicyConfig(AudioPolicyConfig* policy) : policy_(policy) {}
    ~Win32PolicyConfig() override { policy_->Release(); }
    HrStatus set_default_endpoint(std::u16string_view id, Role role) override {
        // The view need not end in a NUL, but the call reads up to one, so it gets a terminated
        // copy.
        const std::wstring text(id.begin(), id.end());
        const HRESULT result = policy_->SetDefaultEndpoint(text.c_str(), static_cast<ERole>(role));
        if (FAILED(result)) return hr_failure(failed(result));
        return {};
    }

private:
    AudioPolicyConfig* policy_;
};

class Win32PolicyClient final : public PolicyClient {
public:
    explicit Win32PolicyClient(IUnknown* client) : client_(client) {}
    ~Win32PolicyClient() override { client_->Release(); }
    // QueryInterface adds a reference of its own, so the returned PolicyConfig stays valid after
    // this client is destroyed.
    HrResult<std::unique_ptr<PolicyConfig>> query(PolicyInterface which) override {
        void* object = nullptr;
        const HRESULT result =
            client_->QueryInterface(which == PolicyInterface::First ? kIidPolicyFirst : kIidPolicySecond, &object);
        if (FAILED(result)) return hr_failure(failed(result));
        if (object == nullptr) return std::unique_ptr<PolicyConfig>();
        // The cast checks nothing; it relies on QueryInterface having stored a pointer to the
        // interface that was asked for.
        return std::make_unique<Win32PolicyConfig>(static_cast<AudioPolicyConfig*>(object));
    }

private:
    IUnknown* client_;
};

class Win32AudioSystem final : public AudioSystem {
public:
    std::uint32_t co_initialize() override {
        // The raw code is handed back because success has two forms: S_OK, and S_FALSE when the
        // thread was already initialised. Each of them needs a matching co_uninitialize(), a
        // failure does not.
        return static_cast<std::uint32_t>(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    // Objects obtained from this system should be destroyed first, because their destructors still
    // call Release.
    void co_uninitialize() override { CoUninitialize(); }
    HrError error(std::uint32_t hresult) override { return describe_hresult(hresult); }
    HrResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
        void* object = nullptr;
        // Needs COM initialised on the calling thread, so co_initialize() comes before this and
        // before create_policy_client().
        const HRESULT result = CoCreateInstance(kMmDeviceEnumerator, nullptr, CLSCTX_ALL, kIidMmDeviceEnumerator, &object);
        if (FAILED(result)) return hr_failure(failed(result));
        if (object == nullptr) return std::unique_ptr<DeviceEnumerator>();
        return std::make_unique<Win32Enumerator>(static_cast<IMMDeviceEnumerator*>(object));
    }
    HrResult<std::unique_ptr<PolicyClient>> create_policy_client() override {
        void* object = nullptr;
        const HRESULT result = CoCreateInstance(kPolicyClient, nullptr, CLSCTX_ALL, kIidUnknown, &object);
        if (FAILED(result)) return hr_failure(failed(result));
        if (object == nullptr) return std::unique_ptr<PolicyClient>();
        return std::make_unique<Win32PolicyClient>(static_cast<IUnknown*>(object));
    }
};

}  // namespace

std::unique_ptr<AudioSystem> make_audio_system() {
    return std::make_unique<Win32AudioSystem>();
}

}  // namespace ostrelle::setup::win32
