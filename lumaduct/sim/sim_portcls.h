// The simulated port class library: adapter driver initialisation, the adapter device and its
// start, topology and WaveRT ports with their event lists, subdevice registration, and the
// dispatch of filter and pin requests into the miniports (kernel-streaming properties through
// the miniports' automation tables, data ranges and intersections, pin creation).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "driver/ktypes.h"

namespace lumaduct::sim {

class SimPort;

// What a pin handle refers to: the stream the miniport created.
struct SimPin {
    SimPort* port = nullptr;
    ULONG pin_id = 0;
    PMINIPORTWAVERTSTREAM stream = nullptr;
    PUNKNOWN port_stream = nullptr;
};

class SimPortClass {
public:
    static SimPortClass& instance();

    // The device PcAddAdapterDevice created for the driver, or null.
    PDEVICE_OBJECT functional_device() const { return fdo_; }
    // Runs the driver's StartDevice routine, as a start request from PnP does. A restart first
    // drops the subdevices of the previous start, as the stop before it does.
    NTSTATUS start_device();
    // Removes the device (subdevices released, device deleted).
    void remove_device();

    // Jack- and format-change events generated through the ports' event lists, by subdevice,
    // event id and pin.
    int generated_events(const std::u16string& subdevice, ULONG event_id, ULONG pin) const;
    // Called after each generated event, on the thread that generated it (inside the driver:
    // the listener must only take note).
    void set_event_listener(std::function<void()> listener);
    std::vector<std::u16string> subdevice_names() const;
    PUNKNOWN power_management() const { return power_management_; }
    // The pin object of a pin handle's file object.
    static SimPin* pin_of(PFILE_OBJECT file_object);

    // ---- used by the Pc* functions ----
    NTSTATUS initialize(PDRIVER_OBJECT driver, PDRIVER_ADD_DEVICE routine);
    NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE start);
    NTSTATUS register_subdevice(PCWSTR name, PUNKNOWN port);
    void note_event(SimPort* port, ULONG event_id, ULONG pin);
    void set_power_management(PUNKNOWN unknown) { power_management_ = unknown; }
    NTSTATUS dispatch(PIRP irp);
    void unload();
    PDRIVER_ADD_DEVICE add_device_routine() const { return add_device_; }

private:
    struct Subdevice {
        std::u16string name;
        SimPort* port;
    };

    NTSTATUS create(PIRP irp);
    NTSTATUS close(PIRP irp);
    NTSTATUS property(PIRP irp);
    void release_subdevices();
    std::u16string name_of(const SimPort* port) const;

    mutable std::mutex mutex_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDRIVER_ADD_DEVICE add_device_ = nullptr;
    PCPFNSTARTDEVICE start_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PUNKNOWN power_management_ = nullptr;
    std::vector<Subdevice> subdevices_;
    std::map<std::tuple<std::u16string, ULONG, ULONG>, int> events_;
    std::mutex listener_mutex_;
    std::function<void()> listener_;
};

}  // namespace lumaduct::sim
