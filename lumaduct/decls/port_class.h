// The port class library's interfaces, structures and functions as the driver uses them, shared by
// both builds: the mingw-w64 portcls.h does not compile as C++ and lacks the WaveRT stream and
// packet interfaces. Written from the public documentation: interfaces are COM interfaces, so
// each declares its methods in the documented slot order and has no virtual destructor.
//
// Included by nt/ddk_types.h and sim/ddk_decls.h after decls/ks.h and the kernel types each build
// provides (device and driver objects, IRPs, MDLs, kernel events, power and DMA descriptions).
#pragma once

#include "decls/ks.h"

// COM interfaces are released through Release, never deleted through a base pointer: each has a
// protected destructor and no virtual one, which would add a slot the port class library lacks.
struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

struct IResourceList : IUnknown {
protected:
    ~IResourceList() = default;
};
using PRESOURCELIST = IResourceList*;

struct PCPROPERTY_REQUEST;
struct PCEVENT_REQUEST;
using PPCPROPERTY_REQUEST = PCPROPERTY_REQUEST*;
using PPCEVENT_REQUEST = PCEVENT_REQUEST*;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST);

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
};
using PPCPROPERTY_ITEM = PCPROPERTY_ITEM*;

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};
using PPCEVENT_ITEM = PCEVENT_ITEM*;

constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = KSEVENT_TYPE_ONESHOT;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;
constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;
constexpr ULONG PCFILTER_NODE = KSFILTER_NODE;

struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

struct PCAUTOMATION_TABLE {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const void* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
using PPCAUTOMATION_TABLE = PCAUTOMATION_TABLE*;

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
    KSPIN_DESCRIPTOR KsPinDescriptor;
};

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};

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
    const GUID* Categories;
};
using PPCFILTER_DESCRIPTOR = PCFILTER_DESCRIPTOR*;

struct IPort : IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                          PRESOURCELIST resources) = 0;
    // GetDeviceProperty and NewRegistryKey follow; the driver does not call them.
protected:
    ~IPort() = default;
};
using PPORT = IPort*;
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

struct IPortEvents : IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY entry) = 0;
    virtual void GenerateEventList(GUID* set, ULONG event_id, BOOL pin_event, ULONG pin_id, BOOL node_event,
                                   ULONG node_id) = 0;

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
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG pin_id, PKSDATARANGE data_range, PKSDATARANGE matching_range,
                                           ULONG output_buffer_length, PVOID resultant_format,
                                           PULONG resultant_format_length) = 0;

protected:
    ~IMiniport() = default;
};
struct IMiniportTopology : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) = 0;

protected:
    ~IMiniportTopology() = default;
};

struct IMiniportWaveRTStream : IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT data_format) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS GetPosition(KSAUDIO_POSITION* position) = 0;
    virtual NTSTATUS AllocateAudioBuffer(ULONG requested_size, PMDL* audio_buffer_mdl, ULONG* actual_size,
                                         ULONG* offset_from_first_page, MEMORY_CACHING_TYPE* cache_type) = 0;
    virtual void FreeAudioBuffer(PMDL audio_buffer_mdl) = 0;
    virtual void GetHWLatency(KSRTAUDIO_HWLATENCY* latency) = 0;
    virtual NTSTATUS GetPositionRegister(KSRTAUDIO_HWREGISTER* register_) = 0;
    virtual NTSTATUS GetClockRegister(KSRTAUDIO_HWREGISTER* register_) = 0;

protected:
    ~IMiniportWaveRTStream() = default;
};
using PMINIPORTWAVERTSTREAM = IMiniportWaveRTStream*;

struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
    virtual NTSTATUS AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                                    PMDL* audio_buffer_mdl, ULONG* actual_size,
                                                    ULONG* offset_from_first_page, MEMORY_CACHING_TYPE* cache_type) = 0;
    virtual void FreeBufferWithNotification(PMDL audio_buffer_mdl) = 0;
    virtual NTSTATUS RegisterNotificationEvent(PKEVENT event) = 0;
    virtual NTSTATUS UnregisterNotificationEvent(PKEVENT event) = 0;

protected:
    ~IMiniportWaveRTStreamNotification() = default;
};

struct IMiniportWaveRTInputStream : IUnknown {
    virtual NTSTATUS GetReadPacket(ULONG* packet_number, ULONG* flags, ULONGLONG* performance_counter,
                                   BOOL* more_data) = 0;

protected:
    ~IMiniportWaveRTInputStream() = default;
};

struct IMiniportWaveRTOutputStream : IUnknown {
    virtual NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) = 0;
    virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
    virtual NTSTATUS GetPacketCount(ULONG* packet_count) = 0;

protected:
    ~IMiniportWaveRTOutputStream() = default;
};

struct IMiniportWaveRT : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM port_stream, ULONG pin, BOOLEAN capture,
                               PKSDATAFORMAT data_format) = 0;
    virtual NTSTATUS GetDeviceDescription(PDEVICE_DESCRIPTION description) = 0;

protected:
    ~IMiniportWaveRT() = default;
};

struct IPowerNotify : IUnknown {
    virtual void PowerChangeNotify(POWER_STATE state) = 0;

protected:
    ~IPowerNotify() = default;
};

struct IAdapterPowerManagement : IUnknown {
    virtual void PowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE state) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) = 0;

protected:
    ~IAdapterPowerManagement() = default;
};
struct IAdapterPowerManagement2 : IAdapterPowerManagement {
    virtual void PowerChangeState2(DEVICE_POWER_STATE device_state, SYSTEM_POWER_STATE system_state) = 0;

protected:
    ~IAdapterPowerManagement2() = default;
};

using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT, PIRP, PRESOURCELIST);

// Exported by portcls.sys (nt/portcls.def lists them for the import library); implemented on
// Linux by the simulated port class library (sim/sim_portcls.cpp).
extern "C" {
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PDRIVER_ADD_DEVICE add_device);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCPFNSTARTDEVICE start_device,
                            ULONG max_objects, ULONG device_extension_size);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from_unknown, ULONG from_pin, PUNKNOWN to_unknown,
                                      ULONG to_pin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device);
}
