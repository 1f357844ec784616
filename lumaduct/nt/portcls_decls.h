// The port class library's interfaces, structures and functions as the driver uses them, declared
// for C++ kernel code (the mingw-w64 portcls.h does not compile as C++ and lacks the WaveRT stream
// and packet interfaces). Written from the public documentation: interfaces are COM interfaces,
// so each declares its methods in the documented slot order and has no virtual destructor.
#pragma once

// COM interfaces are released through Release, never deleted through a base pointer: each has a
// protected destructor and no virtual one, which would add a slot the port class library lacks.
struct IUnknown {
    // These three take the first slots of every interface below, so a derived interface's own
    // methods start at slot 3, counting from 0. A successful QueryInterface returns a pointer with
    // a reference that the caller must give back through Release.
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
typedef IUnknown* PUNKNOWN;

struct IResourceList : IUnknown {
protected:
    ~IResourceList() = default;
};
typedef IResourceList* PRESOURCELIST;

// An item holds a handler, a handler takes a request and a request points back to its item, so the
// request types are declared before their contents.
struct _PCPROPERTY_REQUEST;
struct _PCEVENT_REQUEST;
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST);

// One row of a property table. The request passed to Handler points back to this row through
// PropertyItem, so one handler can serve several rows and tell them apart by Set and Id.
typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT
// Event verbs are numbered separately from the item flags above: a support query arrives as verb
// 4, while the flag that declares support is KSEVENT_TYPE_BASICSUPPORT, so the two must not be
// compared with each other.
#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4
#define PCFILTER_NODE KSFILTER_NODE

struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // ValueSize goes both ways: it arrives as the size of the Value buffer, and a get handler
    // leaves the number of bytes it produced. A size of zero asks only for the length, answered
    // with STATUS_BUFFER_OVERFLOW and the required size here.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PKSEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

// Each item size is the stride with which the table is walked, so it has to be the sizeof of the
// item type. On x64 a PCPROPERTY_ITEM is 8 + 4 + 4 + 8 = 24 bytes.
typedef struct {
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
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// FromNode or ToNode set to PCFILTER_NODE means the filter itself, and the pin number beside it is
// then one of the filter's own pins instead of a node's.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR;

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR;

typedef struct {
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
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

struct IPort : IUnknown {
    // Init binds the port to its miniport, which gets its own Init call from inside this one, and
    // has to succeed before the port is given to PcRegisterSubdevice.
    virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                          PRESOURCELIST resources) = 0;
    // GetDeviceProperty and NewRegistryKey follow; the driver does not call them.
protected:
    ~IPort() = default;
};
typedef IPort* PPORT;
struct IPortTopology : IPort {
protected:
    ~IPortTopology() = default;
};
struct IPortWaveRT : IPort {
protected:
    ~IPortWaveRT() = default;
};
typedef IPortTopology* PPORTTOPOLOGY;
typedef IPortWaveRT* PPORTWAVERT;

struct IPortEvents : IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY entry) = 0;
    virtual void GenerateEventList(GUID* set, ULONG event_id, BOOL pin_event, ULONG pin_id, BOOL node_event,
                                   ULONG node_id) = 0;

protected:
    ~IPortEvents() = default;
};
typedef IPortEvents* PPORTEVENTS;

// Its methods (NewPagedMdl, MapAllocatedPages, ...) are not called by this driver.
struct IPortWaveRTStream : IUnknown {
protected:
    ~IPortWaveRTStream() = default;
};
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;

struct IMiniport : IUnknown {
    // The miniport hands out the address of a descriptor rather than filling a caller's buffer, so
    // the descriptor and the tables it points to must outlive the call.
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
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;

// Derivation keeps the eight stream methods in slots 3 to 10 and puts the notification methods in
// slots 11 to 14, so a pointer to this interface also works as a plain stream pointer.
struct IMiniportWaveRTStreamNotification : IMiniportWaveRTStream {
    // notification_count is the number of event signals per pass through the buffer: with 2 and a
    // buffer of 3840 bytes, one comes every 1920 bytes.
    virtual NTSTATUS AllocateBufferWithNotification(ULONG notification_count, ULONG requested_size,
                                                    PMDL* audio_buffer_mdl, ULONG* actual_size,
                                                    ULONG* offset_from_first_page, MEMORY_CACHING_TYPE* cache_type) = 0;
    virtual void FreeBufferWithNotification(PMDL audio_buffer_mdl) = 0;
    virtual NTSTATUS RegisterNotificationEvent(PKEVENT event) = 0;
    virtual NTSTATUS UnregisterNotificationEvent(PKEVENT event) = 0;

protected:
    ~IMiniportWaveRTStreamNotification() = default;
};

// This derives directly from IUnknown, not from the stream interface. A class that implements both
// has a separate vtable for each, so its QueryInterface must cast to this base before it returns
// the pointer.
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
// The added method takes slot 6, after the three inherited ones, so code that knows only
// IAdapterPowerManagement can still use the object.
struct IAdapterPowerManagement2 : IAdapterPowerManagement {
    virtual void PowerChangeState2(DEVICE_POWER_STATE device_state, SYSTEM_POWER_STATE system_state) = 0;

protected:
    ~IAdapterPowerManagement2() = default;
};

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT, PIRP, PRESOURCELIST);

// Exported by portcls.sys; lumaduct/nt/portcls.def lists them for the import library.
extern "C" {
// Calls come in this order: PcInitializeAdapterDriver from the driver's entry point,
// PcAddAdapterDevice from add_device, then, once start_device runs, PcNewPort, the port's Init and
// PcRegisterSubdevice for each subdevice.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PDRIVER_ADD_DEVICE add_device);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCPFNSTARTDEVICE start_device,
                            ULONG max_objects, ULONG device_extension_size);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown);
// Both subdevices must already be registered, since the connection is recorded between them.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from_unknown, ULONG from_pin, PUNKNOWN to_unknown,
                                      ULONG to_pin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device);
}
