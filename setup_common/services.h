// The Service Control Manager as the driver removal uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "setup_common/win_types.h"

namespace ostrelle::setup {

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

// An open service (SERVICE_ALL_ACCESS); destroying it closes the handle.
class Service {
public:
    virtual ~Service() = default;
    // QueryServiceStatus: dwCurrentState.
    virtual WinResult<std::uint32_t> query_state() = 0;
    // DeleteService.
    virtual WinStatus remove() = 0;
};

// The local machine's manager (SC_MANAGER_ALL_ACCESS); destroying it closes the handle.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    virtual WinResult<std::unique_ptr<Service>> open(std::u16string_view name) = 0;
};

class Services {
public:
    virtual ~Services() = default;
    virtual WinResult<std::unique_ptr<ServiceManager>> open_manager() = 0;
};

}  // namespace ostrelle::setup
