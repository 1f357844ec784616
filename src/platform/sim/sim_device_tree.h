// What the simulated machine's Plug and Play manager keeps: device nodes with their ids, presence,
// driver keys and reboot flags; the driver store's OEM INFs; kernel services, whose stop takes a
// while on the clock (or forever); the volumes; and the wave devices the multimedia system lists.
// Plain state under one lock: the setup tools' simulated calls (setup_common/sim) act on it, tests
// set it up and inspect it with with().
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/registry.h"

namespace ostrelle::platform::sim {

class SimDeviceTree {
public:
    struct Node {
        std::uint32_t devinst = 0;
        std::u16string instance_id;  // as created; compared without regard to case
        std::string class_guid;      // "{...}" text
        std::u16string class_name;
        std::vector<std::u16string> hardware_ids;
        std::vector<std::u16string> compatible_ids;
        bool present = true;
        bool disabled = false;
        std::u16string service;                              // SPDRP_SERVICE; empty without a driver
        std::map<std::u16string, RegistryValue> driver_key;  // the DIREG_DRV key's values
        bool has_driver_key = false;
        std::uint32_t install_flags = 0;  // DI_NEEDREBOOT, DI_NEEDRESTART
        bool started = false;             // its driver runs
    };

    struct StoredInf {
        std::u16string published_name;  // "oem<n>.inf"
        std::u16string original_name;
        std::string content;
    };

    struct Service {
        std::u16string name;
        std::u16string display_name;
        std::uint32_t type = 1;
        std::uint32_t start_type = 3;
        std::uint32_t error_control = 1;
        std::u16string binary;
        // Running until `stops_at` (TimePoint::max(): it never stops once started).
        bool running = false;
        base::TimePoint stops_at = base::TimePoint::max();
    };

    struct Volume {
        std::u16string name;  // "\\?\Volume{...}\"
        std::uint32_t drive_type = 3;
        bool can_open = true;
        std::uint32_t flushes = 0;
    };

    struct WaveDevices {
        std::vector<std::u16string> in;   // product names, in device order
        std::vector<std::u16string> out;
        // The wave mapper's preferred ids; nothing: the request fails.
        std::optional<std::uint32_t> preferred_in = 0;
        std::optional<std::uint32_t> preferred_out = 0;
    };

    struct Data {
        std::vector<Node> nodes;
        std::uint32_t next_devinst = 1;
        std::vector<StoredInf> store;
        std::uint32_t next_oem = 0;
        std::vector<Service> services;
        std::vector<Volume> volumes;
        WaveDevices wave;
        // How long a service takes to stop once its device is gone; nothing: never.
        std::optional<base::Duration> service_stop_delay = base::Duration::zero();
        // The next driver installation or removal asks for a restart.
        bool install_needs_reboot = false;
        bool removal_needs_reboot = false;

        Node* node(std::u16string_view instance_id);
        Service* service(std::u16string_view name);
        StoredInf* stored(std::u16string_view published_name);
    };

    SimDeviceTree();

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(data_);
    }

private:
    std::mutex mutex_;
    Data data_;
};

}  // namespace ostrelle::platform::sim
