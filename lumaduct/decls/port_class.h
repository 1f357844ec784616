// The port class library's interfaces, structures and functions as the driver uses them, shared by
// both builds: the mingw-w64 portcls.h does not compile as C++ and lacks the WaveRT stream and
// packet interfaces. Written from the public documentation: interfaces are COM interfaces, so
// each declares its methods in the documented slot order and has no virtual destructor.
//
// Identifiers are the core's GUID type (core/bytes.h), so that one set of them serves both
// builds; the kernel's own GUID appears only where the kernel layer calls the kernel.
//
// Included by nt/ddk_types.h and decls/ddk_linux.h after decls/ks.h and the kernel types each
// build provides (device and driver objects, IRPs, MDLs, kernel events, power and DMA
// descriptions).
#pragma once

#include "core/support.h"
#include "decls/calling_convention.h"
#include "decls/ks.h"

// COM interfaces are released through Release, never deleted through a base pointer: each has a
// protected destructor and no virtual one, which would add a slot the port class library lacks.
struct IUnknown {
    // These three methods take slots 0 to 2 of each table derived from here, so the first method
    // of a direct child is slot 3. Reordering or adding a method here shifts the slots of every
    // interface below and breaks calls across the library boundary.
    virtual NTSTATUS LUMADUCT_STDCALL QueryInterface(const lumaduct::core::Guid& iid, PVOID* object) = 0;
    virtual ULONG LUMADUCT_STDCALL AddRef() = 0;
    virtual ULONG LUMADUCT_STDCALL Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

// Declares no methods of its own, so the driver can only hold a resource list, count references to
// it and pass it on.
struct IResourceList : IUnknown {
protected:
    ~IResourceList() = default;
};
using PRESOURCELIST = IResourceList*;

// Declared ahead because the cycle needs it: table items hold handler pointers that take a
// request, and each request points back to the item it was matched with.
struct PCPROPERTY_REQUEST;
struct PCEVENT_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS(LUMADUCT_STDCALL*)(PPCPROPERTY_REQUEST);
using PCPFNEVENT_HANDLER = NTSTATUS(LUMADUCT_STDCALL*)(PPCEVENT_REQUEST);

// One row of a property table. Set is a pointer, so the identifier it names must live as long as
// the table does.
struct PCPROPERTY_ITEM {
    const lumaduct::core::Guid* Set;
    ULONG Id;
    // The PCPROPERTY_ITEM_FLAG bits combined, stating which verbs the handler accepts.
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = PCPROPERTY_ITEM*;

struct PCEVENT_ITEM {
    const lumaduct::core::Guid* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};
using PPCEVENT_ITEM = PCEVENT_ITEM*;

// The item flags reuse the kernel streaming type bits, so a handler can test a request's Verb with
// the same constants that the table was built from.
constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = KSEVENT_TYPE_ONESHOT;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;
// Event verbs are a numbering of their own, unlike the item flags above: an event handler compares
// Verb with these values, not with the KSEVENT_TYPE bits.
constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;
// Stands for the filter itself where a node number is expected. In a connection it makes the pin
// number next to it a filter pin, and in a request it says that no node was addressed.
constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;

// What a property handler receives. MajorTarget is the miniport and MinorTarget the stream, which
// is null when the request was sent to a filter handle, so a handler shared by both must test it.
struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // Works in both directions: it holds the size of Value on entry, and the handler leaves the
    // number of bytes written or needed. A size of zero is a question about the length, so Value
    // must not be written then.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    // For PCEVENT_VERB_ADD the handler passes this entry to IPortEvents::AddEventToEventList;
    // without that step, later GenerateEventList calls cannot find it.
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// The library steps through each array by the item size given beside it, so that size must be the
// sizeof of the row type. For example, PCPROPERTY_ITEM takes 8 + 4 + 4 + 8 = 24 bytes with 64-bit
// pointers and 16 with 32-bit ones.
struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    // Untyped because no method row type is declared here; a table without methods has a count of
    // zero.
    const void* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;

// One directed link in the filter's graph. For example, {PCFILTER_NODE, 0, 2, 1} leads from filter
// pin 0 to pin 1 of node 2.
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Embedded by value, unlike the automation table, so its layout contributes to the PinSize
    // stride of the filter descriptor.
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

// A node has no number field: its index in the Nodes array is the number that connections and
// requests use, so reordering the array means renumbering both.
struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const lumaduct::core::Guid* Type;
    const lumaduct::core::Guid* Name;
};

// The root of the static description: pins, nodes, connections and categories all hang from it by
// pointer. The port keeps using these tables after GetDescription returns, so the whole tree must
// outlive the miniport's use by the port.
struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const lumaduct::core::Guid* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

struct IPort : IUnknown {
    // Binds a new port to its miniport and calls back into the miniport's own Init, so it has to
    // succeed before the port is registered as a subdevice.
    virtual NTSTATUS LUMADUCT_STDCALL Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                                           PRESOURCELIST resources) = 0;
    // GetDeviceProperty and NewRegistryKey follow; the driver does not call them.
protected:
    ~IPort() = default;
};
using PPORT = IPort*;
// Adds no slots, here or in IPortWaveRT. A method declared in either would land in slot 4, which
// the library uses for an IPort method left undeclared above, so those must be declared first.
struct IPortTopology : IPort {
protected:
    ~IPortTopology() = default;
};
struct IPortWaveRT : IPort {
protected:
    ~IPortWaveRT() = default;
};
using PPORTTOPOLOGY = IPortTopology*;
using PPORTWAVERT = IPortWaveRT*;

// Reached by asking the port for IID_IPortEvents, since no port interface here derives from it.
struct IPortEvents : IUnknown {
    virtual void LUMADUCT_STDCALL AddEventToEventList(PKSEVENT_ENTRY entry) = 0;
    // Signals the listed entries that match all the given criteria. A null set matches any set,
    // and pin_id or node_id counts only when its BOOL is true.
    virtual void LUMADUCT_STDCALL GenerateEventList(lumaduct::core::Guid* set, ULONG event_id, BOOL pin_event,
                                                    ULONG pin_id, BOOL node_event, ULONG node_id) = 0;

protected:
    ~IPortEvents() = default;
};
using PPORTEVENTS = IPortEvents*;

// Its methods (NewPagedMdl, MapAllocatedPages, ...) are not called by this driver.
struct IPortWaveRTStream : IUnknown {
protected:
    ~IPortWaveRTStream() = default;
};
using PPORTWAVERTSTREAM = IPortWaveRTStream*;

struct IMiniport : IUnknown {
    // Hands out a pointer to the miniport's own descriptor; the caller does not free it.
    virtual NTSTATUS LUMADUCT_STDCALL GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    // An output_buffer_length of zero asks only for the size needed, returned through
    // resultant_format_length. STATUS_NOT_IMPLEMENTED leaves the intersection to the port's
    // default handling.
    virtual NTSTATUS LUMADUCT_STDCALL DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range,
                                                            PKSDATARANGE matching_range, ULONG output_buffer_length,
                                                            PVOID resultant_format, PULONG resultant_format_length) = 0;

protected:
    ~IMiniport() = default;
};
struct IMiniportTopology : IMiniport {
    // Slot 5, after three methods from IUnknown and two from IMiniport. IMiniportWaveRT has its
    // Init in the same slot, but with another port type, so it cannot move up into IMiniport.
    virtual NTSTATUS LUMADUCT_STDCALL Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) = 0;

protected:
    ~IMiniportTopology() = default;
};

struct IMiniportWaveRTStream : IUnknown {
    virtual NTSTATUS LUMADUCT_STDCALL SetFormat(PKSDATAFORMAT data_format) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL SetState(KSSTATE state) = 0;
    // Positions here are byte offsets, not frames.
    virtual NTSTATUS LUMADUCT_STDCALL GetPosition(KSAUDIO_POSITION* position) = 0;
    // The size granted may differ from the one requested, and the audio may begin part-way into
    // the first page, so callers must use both returned values. FreeAudioBuffer takes the same MDL
    // back.
    virtual NTSTATUS LUMADUCT_STDCALL AllocateAudioBuffer(ULONG requested_size, PMDL* audio_buffer_mdl,
                                                          ULONG* actual_size, ULONG* offset_from_first_page,
                                                          MEMORY_CACHING_TYPE* cache_type) = 0;
    virtual void LUMADUCT_STDCALL FreeAudioBuffer(PMDL audio_buffer_mdl) = 0;
    virtual void LUMADUCT_STDCALL GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
    // A failure status here or from GetClockRegister says that the stream has no such register to
    // map; it is not an error of the stream.
    virtual NTSTATUS LUMADUCT_STDCALL GetPositionRegister(KSRTAUDIO_HWREGISTER* register_) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL GetClockRegister(KSRTAUDIO_HWREGISTER* register_) = 0;

protected:
    ~IMiniportWaveRTStream() = default;
};
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;

// Extends the stream table in place: the base fills slots 3 to 10, so these methods are slots 11
// to 14 and a pointer to this type also serves as a plain stream pointer.
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
    // notification_count is the number of signals in one pass through the buffer. With 2, for
    // instance, the events are set at the middle and at the end.
    virtual NTSTATUS LUMADUCT_STDCALL AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                                                     PMDL* audio_buffer_mdl, ULONG* actual_size,
                                                                     ULONG* offset_from_first_page,
                                                                     MEMORY_CACHING_TYPE* cache_type) = 0;
    virtual void LUMADUCT_STDCALL FreeBufferWithNotification(PMDL audio_buffer_mdl) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL RegisterNotificationEvent(PKEVENT event) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL UnregisterNotificationEvent(PKEVENT event) = 0;

protected:
    ~IMiniportWaveRTStreamNotification() = default;
};

// Derives from IUnknown and not from the stream interface, so a stream implementing it carries a
// second table and the port finds it through QueryInterface. Casts to IUnknown in such a class
// must name the path they take. The same holds for IMiniportWaveRTOutputStream.
struct IMiniportWaveRTInputStream : IUnknown {
    virtual NTSTATUS LUMADUCT_STDCALL GetReadPacket(ULONG* packet_number, ULONG* flags, ULONGLONG* performance_counter,
                                                    BOOL* more_data) = 0;

protected:
    ~IMiniportWaveRTInputStream() = default;
};

struct IMiniportWaveRTOutputStream : IUnknown {
    // eos_packet_length has meaning only when flags marks the packet as the last of the stream.
    virtual NTSTATUS LUMADUCT_STDCALL SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL GetPacketCount(ULONG* packet_count) = 0;

protected:
    ~IMiniportWaveRTOutputStream() = default;
};

struct IMiniportWaveRT : IMiniport {
    virtual NTSTATUS LUMADUCT_STDCALL Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) = 0;
    // The stream is returned with a reference that belongs to the caller. The port_stream argument
    // gives the new stream its access to the port's services.
    virtual NTSTATUS LUMADUCT_STDCALL NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM port_stream, ULONG pin,
                                                BOOLEAN capture, PKSDATAFORMAT data_format) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL GetDeviceDescription(PDEVICE_DESCRIPTION description) = 0;

protected:
    ~IMiniportWaveRT() = default;
};

struct IPowerNotify : IUnknown {
    virtual void LUMADUCT_STDCALL PowerChangeNotify(POWER_STATE state) = 0;

protected:
    ~IPowerNotify() = default;
};

struct IAdapterPowerManagement : IUnknown {
    virtual void LUMADUCT_STDCALL PowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL QueryPowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS LUMADUCT_STDCALL QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) = 0;

protected:
    ~IAdapterPowerManagement() = default;
};
// Appends slot 6 to the three methods in slots 3 to 5, so one object can answer for both versions
// with the same table.
struct IAdapterPowerManagement2 : IAdapterPowerManagement {
    virtual void LUMADUCT_STDCALL PowerChangeState2(DEVICE_POWER_STATE device_state,
                                                    SYSTEM_POWER_STATE system_state) = 0;

protected:
    ~IAdapterPowerManagement2() = default;
};

using PCPFNSTARTDEVICE = NTSTATUS(LUMADUCT_STDCALL*)(PDEVICE_OBJECT, PIRP, PRESOURCELIST);

// The identifiers of the port class library's interfaces and port classes. The two packet
// interfaces are not in the mingw-w64 headers; their values are from the public interface
// documentation.
using lumaduct::core::IID_IUnknown;
// Being inline, each identifier is one object across all sources that include this header, which
// keeps its address the same wherever an interface table takes it.
inline constexpr lumaduct::core::Guid IID_IMiniport = {
    0xB4C90A24, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr lumaduct::core::Guid IID_IPort = {
    0xB4C90A25, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr lumaduct::core::Guid IID_IPortTopology = {
    0xB4C90A30, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr lumaduct::core::Guid IID_IMiniportTopology = {
    0xB4C90A31, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr lumaduct::core::Guid IID_IPortWaveRT = {
    0x339FF909, 0x68A9, 0x4310, {0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD}};
inline constexpr lumaduct::core::Guid IID_IPortWaveRTStream = {
    0x1809CE5A, 0x64BC, 0x4E62, {0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93}};
inline constexpr lumaduct::core::Guid IID_IMiniportWaveRT = {
    0x0F9FC4D6, 0x6061, 0x4F3C, {0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A}};
inline constexpr lumaduct::core::Guid IID_IMiniportWaveRTStream = {
    0x000AC9AB, 0xFAAB, 0x4F3D, {0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0}};
inline constexpr lumaduct::core::Guid IID_IMiniportWaveRTStreamNotification = {
    0x23759128, 0x96F1, 0x423B, {0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF, 0x8C, 0xA1}};
inline constexpr lumaduct::core::Guid IID_IMiniportWaveRTInputStream = {
    0xCD8E756A, 0x5FC7, 0x4624, {0x98, 0x4B, 0x2A, 0xF0, 0x29, 0x25, 0xB9, 0x1F}};
inline constexpr lumaduct::core::Guid IID_IMiniportWaveRTOutputStream = {
    0x831FC7BC, 0x6347, 0x44BC, {0xB4, 0x7B, 0xC0, 0xC6, 0x57, 0xB5, 0xBF, 0x73}};
inline constexpr lumaduct::core::Guid IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};
inline constexpr lumaduct::core::Guid IID_IAdapterPowerManagement2 = {
    0xE0F92E5D, 0x67F5, 0x48EE, {0xB5, 0x7A, 0x7D, 0x1E, 0x90, 0xC5, 0xF4, 0x3D}};
inline constexpr lumaduct::core::Guid IID_IPowerNotify = {
    0x3DD648B8, 0x969F, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
inline constexpr lumaduct::core::Guid IID_IPortEvents = {
    0xA80F29C4, 0x5498, 0x11D2, {0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
// Class identifiers choose what PcNewPort creates; the interface identifiers above are for
// QueryInterface. The two kinds are not interchangeable although they share a type.
inline constexpr lumaduct::core::Guid CLSID_PortTopology = {
    0xB4C90A32, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};
inline constexpr lumaduct::core::Guid CLSID_PortWaveRT = {
    0xCC9BE57A, 0xEB9E, 0x42B4, {0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA}};

// Exported by portcls.sys (nt/portcls.def lists them for the import library); implemented on
// Linux by the simulated port class library (sim/sim_portcls.cpp).
extern "C" {
// Fills in the driver object's dispatch table and unload routine, so a driver that wants its own
// entries must install them after this call.
NTSTATUS LUMADUCT_STDCALL PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                                    PDRIVER_ADD_DEVICE add_device);
NTSTATUS LUMADUCT_STDCALL PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device,
                                             PCPFNSTARTDEVICE start_device, ULONG max_objects,
                                             ULONG device_extension_size);
// Takes over the request, which may be completed and freed before this returns: the caller must
// not touch irp afterwards.
NTSTATUS LUMADUCT_STDCALL PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
// The new port comes back with one reference owned by the caller, and is unusable until its Init
// has run.
NTSTATUS LUMADUCT_STDCALL PcNewPort(PPORT* port, const lumaduct::core::Guid& class_id);
// The name is char16_t because kernel strings have 16-bit units, while wchar_t has 32 bits on
// Linux.
NTSTATUS LUMADUCT_STDCALL PcRegisterSubdevice(PDEVICE_OBJECT device, const char16_t* name, PUNKNOWN unknown);
// Both ends must already be registered as subdevices of this device.
NTSTATUS LUMADUCT_STDCALL PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from_unknown, ULONG from_pin,
                                                       PUNKNOWN to_unknown, ULONG to_pin);
NTSTATUS LUMADUCT_STDCALL PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device);
}
