// Started by the installer launcher's test: leaves "launched.txt" beside itself and ends.
#include <windows.h>

#include <string>

// Takes the folder from its own module path, so the mark doesn't depend on the working directory;
// exit code 1 means no usable path, 2 no file.
int main() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return 1;
    path.resize(length);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"launched.txt";
    // CREATE_NEW fails when the mark exists, so a second run in the same folder returns 2.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    DWORD written = 0;
    WriteFile(file, "ran", 3, &written, nullptr);
    CloseHandle(file);
    return 0;
}
