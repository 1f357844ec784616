// Between the seams' types and the Windows calls' types, for the files of this folder: UTF-16 text
// (char16_t and wchar_t hold the same code units here) and GUIDs.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup::win32 {

inline std::wstring wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

inline std::u16string from_wide(const wchar_t* text, std::size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

inline GUID to_guid(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), 8);
    return out;
}

inline Guid from_guid(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
}

}  // namespace ostrelle::setup::win32
