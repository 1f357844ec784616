// The endpoint's format in the system's audio endpoint store: when the client sets a format, the
// device format of the driver's own entry for the endpoint becomes it, so the system's audio
// engine opens its stream in that format.
#pragma once

#include "driver/endpoint.h"

namespace lumaduct::driver {

class WaveRtMiniport;

// STATUS_SUCCESS when an entry was written, STATUS_NOT_FOUND when the store has none for this
// subdevice of this device, else the failing registry status. Nobody needs the result: the
// format applies whatever it says.
NTSTATUS write_endpoint_device_format(const Endpoint& endpoint, const WaveRtMiniport& miniport);

}  // namespace lumaduct::driver
