// NTSTATUS values the driver returns. Kept as plain constants so that portable code, the Linux
// stand-ins and the kernel image share one set. The Windows headers define the same names as
// macros with the same values; where one is already defined, the macro stands in.
#pragma once

#include <cstdint>

namespace lumaduct::core {

using NtStatus = std::int32_t;

// Turns the usual unsigned spelling of a code into the signed type. Codes with the top bit set do
// not fit a positive int32_t, so the cast keeps the bit pattern and the result is negative:
// 0xC0000001 becomes -1073741823.
constexpr NtStatus nt_status(std::uint32_t value) {
    return static_cast<NtStatus>(value);
}
// Tests the sign only. Severity sits in the top two bits, so 0x0... and 0x4... codes pass, while
// warnings (0x8...) and errors (0xC...) both fail. Callers that must tell plain success from
// STATUS_PENDING or STATUS_MORE_ENTRIES have to compare the value itself.
constexpr bool nt_success(NtStatus status) {
    return status >= 0;
}

#ifndef STATUS_SUCCESS
inline constexpr NtStatus STATUS_SUCCESS = 0;
#endif
#ifndef STATUS_MORE_ENTRIES
inline constexpr NtStatus STATUS_MORE_ENTRIES = nt_status(0x00000105u);
#endif
#ifndef STATUS_PENDING
// Positive, so nt_success accepts it although the operation has not finished yet.
inline constexpr NtStatus STATUS_PENDING = nt_status(0x00000103u);
#endif
#ifndef STATUS_BUFFER_OVERFLOW
// A warning code, negative as a signed number: nt_success rejects it even where part of the data
// was delivered.
inline constexpr NtStatus STATUS_BUFFER_OVERFLOW = nt_status(0x80000005u);
#endif
#ifndef STATUS_DEVICE_BUSY
inline constexpr NtStatus STATUS_DEVICE_BUSY = nt_status(0x80000011u);
#endif
#ifndef STATUS_UNSUCCESSFUL
inline constexpr NtStatus STATUS_UNSUCCESSFUL = nt_status(0xC0000001u);
#endif
#ifndef STATUS_NOT_IMPLEMENTED
inline constexpr NtStatus STATUS_NOT_IMPLEMENTED = nt_status(0xC0000002u);
#endif
#ifndef STATUS_ACCESS_VIOLATION
inline constexpr NtStatus STATUS_ACCESS_VIOLATION = nt_status(0xC0000005u);
#endif
#ifndef STATUS_INVALID_PARAMETER
// UnknownBase::non_delegating_query_interface returns this both for a null result pointer and for
// an interface it does not know.
inline constexpr NtStatus STATUS_INVALID_PARAMETER = nt_status(0xC000000Du);
#endif
#ifndef STATUS_INVALID_DEVICE_REQUEST
inline constexpr NtStatus STATUS_INVALID_DEVICE_REQUEST = nt_status(0xC0000010u);
#endif
#ifndef STATUS_MORE_PROCESSING_REQUIRED
// An error by its sign, though kernel completion routines return it to keep hold of a request
// rather than to report a failure.
inline constexpr NtStatus STATUS_MORE_PROCESSING_REQUIRED = nt_status(0xC0000016u);
#endif
#ifndef STATUS_ACCESS_DENIED
inline constexpr NtStatus STATUS_ACCESS_DENIED = nt_status(0xC0000022u);
#endif
#ifndef STATUS_BUFFER_TOO_SMALL
inline constexpr NtStatus STATUS_BUFFER_TOO_SMALL = nt_status(0xC0000023u);
#endif
#ifndef STATUS_DEVICE_ALREADY_ATTACHED
inline constexpr NtStatus STATUS_DEVICE_ALREADY_ATTACHED = nt_status(0xC0000038u);
#endif
#ifndef STATUS_DATA_OVERRUN
inline constexpr NtStatus STATUS_DATA_OVERRUN = nt_status(0xC000003Cu);
#endif
#ifndef STATUS_DATA_LATE_ERROR
inline constexpr NtStatus STATUS_DATA_LATE_ERROR = nt_status(0xC000003Du);
#endif
#ifndef STATUS_INSUFFICIENT_RESOURCES
inline constexpr NtStatus STATUS_INSUFFICIENT_RESOURCES = nt_status(0xC000009Au);
#endif
#ifndef STATUS_DEVICE_NOT_READY
inline constexpr NtStatus STATUS_DEVICE_NOT_READY = nt_status(0xC00000A3u);
#endif
#ifndef STATUS_NOT_SUPPORTED
inline constexpr NtStatus STATUS_NOT_SUPPORTED = nt_status(0xC00000BBu);
#endif
#ifndef STATUS_CANCELLED
inline constexpr NtStatus STATUS_CANCELLED = nt_status(0xC0000120u);
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
inline constexpr NtStatus STATUS_INVALID_DEVICE_STATE = nt_status(0xC0000184u);
#endif
#ifndef STATUS_NOT_FOUND
inline constexpr NtStatus STATUS_NOT_FOUND = nt_status(0xC0000225u);
#endif
#ifndef STATUS_NO_MATCH
inline constexpr NtStatus STATUS_NO_MATCH = nt_status(0xC0000272u);
#endif
#ifndef STATUS_ALREADY_REGISTERED
inline constexpr NtStatus STATUS_ALREADY_REGISTERED = nt_status(0xC0000718u);
#endif
// Returned by the port's event-list helpers when no entry could be added.
#ifndef STATUS_EVENT_NOT_ADDED
inline constexpr NtStatus STATUS_EVENT_NOT_ADDED = nt_status(0xF000FFFFu);
#endif

}  // namespace lumaduct::core
