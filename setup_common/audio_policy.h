// Core Audio's default endpoints and the audio policy client that sets them, over COM on the
// calling thread. Failures are HRESULTs with the COM error information the thread held right after
// them (taken, so it is cleared); a success that hands back no object is a null pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

enum class DataFlow : std::uint32_t { Render = 0, Capture = 1 };
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    // IMMDevice::GetId, up to its NUL (the string is freed with CoTaskMemFree).
    virtual HrResult<std::u16string> id() = 0;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // IMMDeviceEnumerator::GetDefaultAudioEndpoint; E_NOTFOUND when there is no default.
    virtual HrResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow, Role role) = 0;
};

// One of the two audio policy interfaces; its fourteenth method sets a default endpoint.
class PolicyConfig {
public:
    virtual ~PolicyConfig() = default;
    // `id` is passed NUL-terminated.
    virtual HrStatus set_default_endpoint(std::u16string_view id, Role role) = 0;
};

enum class PolicyInterface { First, Second };

// The policy client's IUnknown.
class PolicyClient {
public:
    virtual ~PolicyClient() = default;
    virtual HrResult<std::unique_ptr<PolicyConfig>> query(PolicyInterface which) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // CoInitializeEx(COINIT_MULTITHREADED): the HRESULT (S_OK, S_FALSE, RPC_E_CHANGED_MODE, ...).
    virtual std::uint32_t co_initialize() = 0;
    virtual void co_uninitialize() = 0;
    // The error of a failed call whose HRESULT the caller has, with the thread's error information.
    virtual HrError error(std::uint32_t hresult) = 0;
    // CoCreateInstance(MMDeviceEnumerator, CLSCTX_ALL, IMMDeviceEnumerator).
    virtual HrResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() = 0;
    // CoCreateInstance(the policy client class, CLSCTX_ALL, IUnknown).
    virtual HrResult<std::unique_ptr<PolicyClient>> create_policy_client() = 0;
};

}  // namespace ostrelle::setup
