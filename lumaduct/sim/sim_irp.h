// A request as the simulated I/O manager builds it: the IRP, its one stack location, and what
// the kernel knows about the requester.
#pragma once

#include <vector>

#include "driver/ktypes.h"

namespace lumaduct::sim {

class SimProcess;

struct SimIrp {
    IRP irp{};  // first, so an IRP pointer is the request's pointer
    IO_STACK_LOCATION stack{};
    SimProcess* requester = nullptr;
    bool from_32bit = false;
    int completions = 0;
    int boost = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // Extra parameters of a pin create (the connect request and its data format).
    std::vector<unsigned char> create_parameters;

    static SimIrp& of(PIRP irp) { return *reinterpret_cast<SimIrp*>(irp); }
};

}  // namespace lumaduct::sim
