// The system's texts for errors: FormatMessageW, and the COM error information of the thread.
#include <windows.h>
#include <oleauto.h>

#include "setup_common/text16.h"
#include "setup_common/win32/win32_seams.h"

namespace ostrelle::setup::win32 {

namespace {

// IRestrictedErrorInfo, declared from its public documentation. COM interfaces have no virtual
// destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
struct RestrictedErrorInfo : public IUnknown {
    // Declaration order sets the vtable slots, so this must stay first, right after IUnknown's
    // three methods. The caller frees the strings it returns.
    virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error, BSTR* restricted_description,
                                                      BSTR* capability_sid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};
#pragma GCC diagnostic pop
constexpr GUID kIidRestrictedErrorInfo = {0x82BA7092, 0x4C88, 0x427D, {0xA7, 0xBC, 0x16, 0xDD, 0x93, 0xFE, 0xB6, 0x7E}};

// Uses the stored length, so embedded nulls survive. The BSTR remains the caller's to free.
std::u16string from_bstr(BSTR text) {
    if (text == nullptr) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(text), SysStringLen(text));
}

// With a module, its message table is searched before the system's. The result is empty if neither
// has the code.
std::u16string format_message(DWORD code, HMODULE module) {
    wchar_t* buffer = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::u16string text;
    if (length != 0 && buffer != nullptr) text.assign(reinterpret_cast<const char16_t*>(buffer), length);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER allocates with LocalAlloc, so LocalFree must release it,
    // after the copy above.
    if (buffer != nullptr) LocalFree(buffer);
    return text;
}

}  // namespace

// Tries the most specific text first: restricted description, its plain description, the basic
// IErrorInfo text, then the system's message. Each step runs only if the message is still empty.
HrError describe_hresult(std::uint32_t hresult) {
    std::u16string message;
    IErrorInfo* info = nullptr;
    // Must run on the thread that failed, before other COM calls replace the information. S_FALSE
    // means there is none.
    if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
        RestrictedErrorInfo* restricted = nullptr;
        if (SUCCEEDED(info->QueryInterface(kIidRestrictedErrorInfo, reinterpret_cast<void**>(&restricted))) &&
            restricted != nullptr) {
            BSTR description = nullptr;
            BSTR restricted_text = nullptr;
            BSTR sid = nullptr;
            HRESULT error = S_OK;
            if (SUCCEEDED(restricted->GetErrorDetails(&description, &error, &restricted_text, &sid))) {
                message = from_bstr(restricted_text);
                if (message.empty()) message = from_bstr(description);
            }
            // SysFreeString accepts null, so these run whether or not GetErrorDetails succeeded.
            SysFreeString(description);
            SysFreeString(restricted_text);
            SysFreeString(sid);
            restricted->Release();
        }
        if (message.empty()) {
            BSTR description = nullptr;
            if (SUCCEEDED(info->GetDescription(&description))) message = from_bstr(description);
            SysFreeString(description);
        }
        info->Release();
    }
    if (message.empty()) {
        // This bit marks an NTSTATUS wrapped in an HRESULT. Clearing it turns 0xD0000022 into
        // 0xC0000022, whose text is in ntdll's table.
        if ((hresult & 0x10000000u) != 0) {
            message = format_message(hresult & ~0x10000000u, GetModuleHandleW(L"ntdll.dll"));
        } else {
            message = format_message(hresult, nullptr);
        }
    }
    return HrError{hresult, narrow(message)};
}

// Leaves the thread's COM error information untouched; the text is empty if the system has none
// for the code.
OsError describe_os_error(std::uint32_t code) {
    return OsError{code, narrow(format_message(code, nullptr))};
}

}  // namespace ostrelle::setup::win32
