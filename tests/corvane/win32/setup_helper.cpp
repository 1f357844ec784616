// A stand-in for the driver manager and the driver, for the Wine tests: Wine cannot load the
// kernel driver, so this program makes (or removes) a root device and links an interface of the
// driver's class on it, which is what corvane waits for.
//
//   setup_helper link | unlink
//   setup_helper -q -h <instance> -i <hardware id> <inf>   install: 8 MB on stderr, then link
//   setup_helper -q -e -r <hardware id>                    uninstall: unlink
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID kInterfaceClass = {0x353E0825, 0xC25E, 0x4B27, {0x9E, 0x46, 0x58, 0xFA, 0xBC, 0x10, 0x9A, 0xFE}};
constexpr const wchar_t* kInstance = L"ROOT\\OSTRELLE_SETUP_HELPER\\0000";

// An interface counts as present when its reference-string key's "Control" subkey says it is
// linked, which the driver's start would do.
bool set_linked(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interface_data) {
    std::vector<unsigned char> buffer(4096);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, static_cast<DWORD>(buffer.size()), nullptr,
                                          nullptr)) {
        return false;
    }
    std::wstring name = detail->DevicePath;  // \\?\root#...#{class}
    if (name.size() < 4) return false;
    name = L"##?#" + name.substr(4);
    const std::wstring path = L"System\\CurrentControlSet\\Control\\DeviceClasses\\"
                              L"{353e0825-c25e-4b27-9e46-58fabc109afe}\\" + name + L"\\#\\Control";
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    const DWORD one = 1;
    const LSTATUS set_value = RegSetValueExW(key, L"Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
    return set_value == ERROR_SUCCESS;
}

bool link(bool linked) {
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kMediaClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    bool ok = SetupDiOpenDeviceInfoW(set, kInstance, nullptr, 0, &device) != FALSE;
    if (!ok && linked) {
        ok = SetupDiCreateDeviceInfoW(set, kInstance, &kMediaClass, nullptr, nullptr, 0, &device) &&
             SetupDiRegisterDeviceInfo(set, &device, 0, nullptr, nullptr, nullptr);
    }
    if (!ok) {
        SetupDiDestroyDeviceInfoList(set);
        return !linked;
    }
    if (linked) {
        SP_DEVICE_INTERFACE_DATA interface_data{};
        interface_data.cbSize = sizeof interface_data;
        ok = SetupDiCreateDeviceInterfaceW(set, &device, &kInterfaceClass, nullptr, 0, &interface_data) != FALSE;
        ok = ok && set_linked(set, interface_data);
    } else {
        ok = SetupDiRemoveDevice(set, &device) != FALSE;
    }
    SetupDiDestroyDeviceInfoList(set);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == L"link") return link(true) ? 0 : 1;
    if (args.size() == 1 && args[0] == L"unlink") return link(false) ? 0 : 1;
    if (args.size() == 6 && args[0] == L"-q" && args[1] == L"-h" && args[3] == L"-i") {
        // More than any pipe holds: corvane must drain stderr while the program runs.
        const std::string block(1 << 16, 'e');
        for (int i = 0; i < 128; ++i) fwrite(block.data(), 1, block.size(), stderr);
        fputs("installed by the setup helper\n", stdout);
        return link(true) ? 0 : 1;
    }
    if (args.size() == 4 && args[0] == L"-q" && args[1] == L"-e" && args[2] == L"-r") return link(false) ? 0 : 1;
    fputs("unexpected arguments\n", stderr);
    return 3;
}
