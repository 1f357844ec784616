// The kernel, kernel-streaming and port class declarations the driver uses, written for the Linux
// build from the public documentation. The Windows build takes the same names from the mingw-w64
// DDK headers instead (driver/ktypes.h chooses). Structures that cross to user mode or to the
// system's audio engine keep the x64 sizes and offsets of the real ones.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- basic types ---------------------------------------------------------------------------

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONGLONG = std::uint64_t;
using LONGLONG = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using BOOLEAN = std::uint8_t;
using BOOL = int;
using PVOID = void*;
using HANDLE = void*;
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using NTSTATUS = LONG;
using KIRQL = UCHAR;
using KPROCESSOR_MODE = char;
using ACCESS_MASK = ULONG;
using PULONG = ULONG*;

constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;
// The levels are ordered, so code can compare them: pageable memory may be touched at APC_LEVEL
// and below, and a blocking wait must not happen at DISPATCH_LEVEL.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Tests the sign bit, so informational codes pass and warnings do not: STATUS_PENDING (0x00000103)
// is positive and counts as success, while STATUS_BUFFER_OVERFLOW (0x80000005) is negative and
// counts as failure. The cast matters for an unsigned argument, which would otherwise always be >=
// 0.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using REFGUID = const GUID&;
using REFIID = const GUID&;
using REFCLSID = const GUID&;

// Compares field by field and returns at the first difference, so it asks for no alignment beyond
// that of GUID itself.
inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return IsEqualGUIDAligned(a, b);
}

struct UNICODE_STRING {
    USHORT Length;  // bytes, without a terminator
    // MaximumLength is also in bytes. Text of three characters has a Length of 6, so the character
    // count is Length / sizeof(WCHAR), and Buffer need not end in a zero.
    USHORT MaximumLength;
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

// ---- I/O objects -----------------------------------------------------------------------------

constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
// The highest valid code, not a count: the dispatch table needs one more entry, 0x1B + 1 = 28.
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr int IO_NO_INCREMENT = 0;
constexpr int IO_SOUND_INCREMENT = 8;

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;
struct FILE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT, PIRP);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT, PDEVICE_OBJECT);

struct DRIVER_OBJECT {
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PVOID DriverExtension;  // the port class library's state in the simulation
};

struct DEVICE_OBJECT {
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;
};

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    FILE_OBJECT* RelatedFileObject;
    UNICODE_STRING FileName;
    PVOID FsContext;  // owned by the port class library
    PVOID FsContext2;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            // For IOCTL_KS_PROPERTY this is the caller's raw input pointer. The low two bits of
            // 0x2F0003 are 3, METHOD_NEITHER, so the I/O manager neither copies nor checks the
            // input or IRP::UserBuffer, and the receiver has to do so before it reads.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PVOID UserBuffer;
    IO_STACK_LOCATION* CurrentStackLocation;  // reached through kplat::current_stack
};

// ---- kernel-streaming ------------------------------------------------------------------------

constexpr ULONG IOCTL_KS_PROPERTY = 0x2F0003;

// These are bits in KSIDENTIFIER::Flags of a property request, so test them with & instead of ==.
// With KSPROPERTY_TYPE_TOPOLOGY added, the request addresses a node and the node number follows
// the identifier.
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
constexpr ULONG KSEVENT_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSEVENT_TYPE_QUERYBUFFER = 0x00000400;

// Header of property and event requests. The set, id and flags take 16 + 4 + 4 = 24 bytes, and the
// LONGLONG in the union adds no size but raises the alignment to 8 on x64. __extension__ lets GCC
// and clang accept the unnamed struct without a pedantic warning.
struct KSIDENTIFIER {
    union {
        __extension__ struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        LONGLONG Alignment;
    };
};
using KSPROPERTY = KSIDENTIFIER;
using KSEVENT = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;

struct KSP_PIN {
    KSPROPERTY Property;
    ULONG PinId;
    union {
        ULONG Reserved;
        ULONG Flags;
    };
};

// Size counts this 8-byte header as well as the items behind it. Three KSJACK_DESCRIPTION items of
// 28 bytes give Size = 8 + 3 * 28 = 92 and Count = 3.
struct KSMULTIPLE_ITEM {
    ULONG Size;
    ULONG Count;
};

struct KSPROPERTY_DESCRIPTION {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
};

// Common 64-byte head of formats and ranges: four ULONGs and three GUIDs, 16 + 48. Specifier says
// which structure follows it, and FormatSize is the length of head and tail together, so check it
// before reading past the head.
union KSDATAFORMAT {
    __extension__ struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    LONGLONG Alignment;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;

// DataRange comes first, so a pointer to it can stand in for a pointer to the whole in a list of
// ranges. The fields add up to 64 + 20 = 84 bytes, but the 8-byte alignment on x64 makes sizeof
// 88.
struct KSDATARANGE_AUDIO {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
};

enum KSSTATE : int { KSSTATE_STOP, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN };

// Direction is seen from the filter: a render stream flows IN to its pin, and a capture stream
// flows OUT.
enum KSPIN_DATAFLOW : int { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : int {
    KSPIN_COMMUNICATION_NONE = 0,
    KSPIN_COMMUNICATION_SINK = 1,
    KSPIN_COMMUNICATION_SOURCE = 2,
    KSPIN_COMMUNICATION_BOTH = 3,
    KSPIN_COMMUNICATION_BRIDGE = 4
};

struct KSJACK_DESCRIPTION {
    ULONG ChannelMapping;
    ULONG Color;
    int ConnectionType;
    int GeoLocation;
    int GenLocation;
    int PortConnection;
    BOOL IsConnected;
};

struct KSEVENT_ENTRY;
using PKSEVENT_ENTRY = KSEVENT_ENTRY*;

#pragma pack(push, 1)
// Packing to one byte keeps this at 18 bytes; natural alignment would pad it to 20 and shift what
// follows it in WAVEFORMATEXTENSIBLE.
struct WAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    // For PCM, nBlockAlign is channels times container bytes and nAvgBytesPerSec is that times the
    // rate: stereo 16-bit at 48000 Hz gives 4 and 192000.
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    // Number of extra bytes after this structure. WAVEFORMATEXTENSIBLE has 40 bytes, so its cbSize
    // is at least 40 - 18 = 22.
    USHORT cbSize;
};
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        USHORT wValidBitsPerSample;
        USHORT wSamplesPerBlock;
        USHORT wReserved;
    } Samples;
    ULONG dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)

// The wave format starts at offset 64. Its fields end at 82, yet sizeof is 88 on x64 because of
// the alignment of KSDATAFORMAT, so a length check against sizeof asks for 6 bytes more than the
// fields occupy.
struct KSDATAFORMAT_WAVEFORMATEX {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
};

// ---- kernel objects the port class library hands over ------------------------------------------

namespace lumaduct::kplat {
struct Event;
struct Pages;
}  // namespace lumaduct::kplat
// In the simulation a kernel event and an MDL are the layer's own objects.
using KEVENT = lumaduct::kplat::Event;
using PKEVENT = KEVENT*;
using MDL = lumaduct::kplat::Pages;
using PMDL = MDL*;

enum MEMORY_CACHING_TYPE : int { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

struct KSAUDIO_POSITION {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
};
struct KSRTAUDIO_HWLATENCY {
    // FifoSize is in bytes, while the two delays are in units of 100 nanoseconds.
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
};
struct KSRTAUDIO_HWREGISTER {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
};
struct KSAUDIO_PRESENTATION_POSITION {
    // Counts frames, in contrast to the byte offsets of KSAUDIO_POSITION.
    ULONGLONG u64PositionInBlocks;
    ULONGLONG u64QPCPosition;
};

// ---- port class library ----------------------------------------------------------------------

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

struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST;
struct PCEVENT_ITEM;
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

struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
};

constexpr ULONG PCPROPERTY_ITEM_FLAG_GET = KSPROPERTY_TYPE_GET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_SET = KSPROPERTY_TYPE_SET;
constexpr ULONG PCPROPERTY_ITEM_FLAG_BASICSUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG PCEVENT_ITEM_FLAG_ENABLE = KSEVENT_TYPE_ENABLE;
// Written as a number because this header has no KSEVENT_TYPE_ONESHOT constant to take it from.
constexpr ULONG PCEVENT_ITEM_FLAG_ONESHOT = 0x00000002;
constexpr ULONG PCEVENT_ITEM_FLAG_BASICSUPPORT = KSEVENT_TYPE_BASICSUPPORT;

constexpr ULONG PCEVENT_VERB_NONE = 0;
constexpr ULONG PCEVENT_VERB_ADD = 1;
constexpr ULONG PCEVENT_VERB_REMOVE = 2;
// SUPPORT is 4 where the matching item flag is 0x200, and REMOVE shares the value 2 with
// PCEVENT_ITEM_FLAG_ONESHOT without sharing its meaning, so a verb must not be tested against item
// flags.
constexpr ULONG PCEVENT_VERB_SUPPORT = 4;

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

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const void* Interfaces;
    ULONG MediumsCount;
    const void* Mediums;
    ULONG DataRangesCount;
    // An array of pointers rather than of ranges, because entries can differ in length: on x64 a
    // plain KSDATARANGE is 64 bytes and a KSDATARANGE_AUDIO 88. DataRangesCount gives the number
    // of pointers.
    const KSDATARANGE* const* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    ULONG ConstrainedDataRangesCount;
    const void* ConstrainedDataRanges;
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

struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// No real node has this number. In a PCCONNECTION_DESCRIPTOR it stands for the filter itself, so a
// straight path from filter pin 0 to filter pin 1 reads { PCFILTER_NODE, 0, PCFILTER_NODE, 1 }.
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    // Distance in bytes between entries of Pins, so it must be sizeof(PCPIN_DESCRIPTOR); a wrong
    // value misplaces every pin after the first. Connections and Categories have no such field and
    // rely on their exact types.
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

struct PCPROPERTY_REQUEST {
    // MajorTarget is the miniport. MinorTarget is the stream when the request went to a pin and
    // null when it went to the filter, so a handler that serves both must check it.
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    // Instance data are what follows the property identifier in the input, without the identifier
    // itself. For a KSP_PIN request, Instance points at PinId and InstanceSize is 32 - 24 = 8.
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

// The numbers are one above the D state, as 0 means unspecified: D0 is 1 and D3 is 4. A larger
// value is a deeper sleep.
enum DEVICE_POWER_STATE : int { PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3 };
enum SYSTEM_POWER_STATE : int { PowerSystemUnspecified, PowerSystemWorking };
// Both members share storage and nothing records which was written. The value 1 reads as
// PowerSystemWorking or as PowerDeviceD0, so the call that passes the union determines the member
// to read.
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
struct DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
};
using PDEVICE_CAPABILITIES = DEVICE_CAPABILITIES*;

struct DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    int InterfaceType;
    int DmaWidth;
    int DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
};
using PDEVICE_DESCRIPTION = DEVICE_DESCRIPTION*;

struct IPort : IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport, PUNKNOWN adapter,
                          PRESOURCELIST resources) = 0;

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
    // The two BOOLs say whether pin_id and node_id narrow the search; an ID whose flag is false is
    // ignored.
    virtual void GenerateEventList(GUID* set, ULONG event_id, BOOL pin_event, ULONG pin_id, BOOL node_event,
                                   ULONG node_id) = 0;

protected:
    ~IPortEvents() = default;
};
using PPORTEVENTS = IPortEvents*;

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
    // actual_size may differ from requested_size, for example after rounding to whole frames, and
    // the caller must go by it. The audio starts offset_from_first_page bytes into the first page
    // of the MDL.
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
    // eos_packet_length has meaning only when flags marks the end of the stream.
    virtual NTSTATUS SetWritePacket(ULONG packet_number, ULONG flags, ULONG eos_packet_length) = 0;
    virtual NTSTATUS GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) = 0;
    virtual NTSTATUS GetPacketCount(ULONG* packet_count) = 0;

protected:
    ~IMiniportWaveRTOutputStream() = default;
};
struct IMiniportWaveRT : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVERT port) = 0;
    // The new stream goes back with a reference that the caller owns and later releases.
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

// Implemented by the simulated port class library (sim/sim_portcls.cpp).
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path, PDRIVER_ADD_DEVICE add_device);
// Called from the add_device routine. It creates the device object for physical_device and takes
// start_device for later, when the device starts; max_objects caps the number of subdevices that
// can then be registered.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCPFNSTARTDEVICE start_device,
                            ULONG max_objects, ULONG device_extension_size);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from_unknown, ULONG from_pin, PUNKNOWN to_unknown,
                                      ULONG to_pin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device);

// ---- status values ---------------------------------------------------------------------------

#define LUMADUCT_STATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value##u)
// The macro adds a u to the value and casts it, because a code such as 0xC0000001 does not fit in
// a positive LONG; it becomes -1073741823, which NT_SUCCESS sees as a failure.
LUMADUCT_STATUS(STATUS_SUCCESS, 0x00000000);
LUMADUCT_STATUS(STATUS_TIMEOUT, 0x00000102);
LUMADUCT_STATUS(STATUS_PENDING, 0x00000103);
LUMADUCT_STATUS(STATUS_MORE_ENTRIES, 0x00000105);
// A warning and not an error: its top bits are 10, against 11 for errors. The I/O manager still
// returns Information and output with it, which is why size queries use it instead of
// STATUS_BUFFER_TOO_SMALL.
LUMADUCT_STATUS(STATUS_BUFFER_OVERFLOW, 0x80000005);
LUMADUCT_STATUS(STATUS_DEVICE_BUSY, 0x80000011);
LUMADUCT_STATUS(STATUS_UNSUCCESSFUL, 0xC0000001);
LUMADUCT_STATUS(STATUS_NOT_IMPLEMENTED, 0xC0000002);
LUMADUCT_STATUS(STATUS_INVALID_HANDLE, 0xC0000008);
LUMADUCT_STATUS(STATUS_INVALID_PARAMETER, 0xC000000D);
LUMADUCT_STATUS(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010);
LUMADUCT_STATUS(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016);
LUMADUCT_STATUS(STATUS_ACCESS_DENIED, 0xC0000022);
LUMADUCT_STATUS(STATUS_BUFFER_TOO_SMALL, 0xC0000023);
LUMADUCT_STATUS(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024);
LUMADUCT_STATUS(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034);
LUMADUCT_STATUS(STATUS_DEVICE_ALREADY_ATTACHED, 0xC0000038);
LUMADUCT_STATUS(STATUS_DATA_OVERRUN, 0xC000003C);
LUMADUCT_STATUS(STATUS_DATA_LATE_ERROR, 0xC000003D);
LUMADUCT_STATUS(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A);
LUMADUCT_STATUS(STATUS_DEVICE_NOT_READY, 0xC00000A3);
LUMADUCT_STATUS(STATUS_NOT_SUPPORTED, 0xC00000BB);
LUMADUCT_STATUS(STATUS_CANCELLED, 0xC0000120);
LUMADUCT_STATUS(STATUS_INVALID_DEVICE_STATE, 0xC0000184);
LUMADUCT_STATUS(STATUS_NOT_FOUND, 0xC0000225);
LUMADUCT_STATUS(STATUS_NO_MATCH, 0xC0000272);
LUMADUCT_STATUS(STATUS_ALREADY_REGISTERED, 0xC0000718);
#undef LUMADUCT_STATUS

// Written out in full since the macro is gone by this line. It is a warning, so NT_SUCCESS is
// false, and an enumeration loop must treat it as the normal end.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_BINARY = 3;
// Contains KEY_ENUMERATE_SUB_KEYS (0x20019 & 0x0008 is nonzero) but not KEY_SET_VALUE (0x20019 &
// 0x0002 is 0), so a handle opened with it alone cannot write values.
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005u);
