/*
 * Simulates the port class library a WaveRT audio driver links against, so that the driver's own
 * start routine and miniports run unchanged on top of it. The Pc functions at the end forward to
 * one SimPortClass, which keeps the device, the registered subdevices and the event counts under
 * its mutex. Starting the device makes the driver create ports, initialise them with miniports and
 * register them. Requests then enter through PcDispatchIrp: a create attaches a filter or pin
 * context to the file object, a property request finds its port through that context, and a close
 * undoes the create. References hold it together, because an open handle keeps its port alive
 * after the subdevice and its miniport have gone.
 */
#include "sim/sim_portcls.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/ks_types.h"
#include "driver/kplat.h"
#include "sim/sim_irp.h"
#include "sim/sim_kernel.h"

namespace lumaduct::sim {

namespace {

using core::KSPROPERTY_PIN_DATAINTERSECTION;
// KSNAME_Pin: the name a pin create carries after the filter handle.
constexpr char16_t kPinCreateName[] = u"{146F1A80-4791-11D0-A5D6-28DB04C10000}";

// A refcounted COM object of the simulation (not pool memory: the port class library's own).
class SimPortWaveRTStream final : public IPortWaveRTStream {
public:
    // Hands out the object itself for both interfaces it knows, with a reference the caller must
    // release. An unknown interface sets the result to null and fails.
    NTSTATUS QueryInterface(const GUID& iid, PVOID* object) override {
        if (iid == IID_IUnknown || iid == IID_IPortWaveRTStream) {
            AddRef();
            *object = this;
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references_; }
    // Works on the value the decrement returned, since another thread may drop the last reference
    // right after this one and the object must not be read again.
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    // Private, so the object can only live on the heap and end through Release.
    ~SimPortWaveRTStream() = default;
    // Starts at one for whoever creates it: create() passes that reference to the pin context, or
    // releases it when NewStream fails.
    std::atomic<ULONG> references_{1};
};

}  // namespace

// One class serves as both kinds of port, chosen at construction, and also as the event sink. It
// stands outside the unnamed namespace because SimPortClass names it in its own signatures.
// PcNewPort's caller owns the first reference; registration and each open filter or pin handle add
// one.
class SimPort final : public IPortWaveRT, public IPortTopology, public IPortEvents {
public:
    explicit SimPort(bool wave_rt) : wave_rt_(wave_rt) {}

    NTSTATUS QueryInterface(const GUID& iid, PVOID* object) override {
        // The wave and topology interfaces exclude each other: a port answers for the kind it was
        // built as and refuses the other, although the class inherits both.
        if (iid == IID_IUnknown || iid == IID_IPort || (wave_rt_ && iid == IID_IPortWaveRT) ||
            (!wave_rt_ && iid == IID_IPortTopology)) {
            // IPort is reached through two bases here, so the cast has to name which one. The
            // result is an untyped pointer, so it must be exactly the base subobject the caller
            // will treat it as.
            AddRef();
            *object = wave_rt_ ? static_cast<IPort*>(static_cast<IPortWaveRT*>(this))
                               : static_cast<IPort*>(static_cast<IPortTopology*>(this));
            return STATUS_SUCCESS;
        }
        if (iid == IID_IPortEvents) {
            AddRef();
            *object = static_cast<IPortEvents*>(this);
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // Asks the miniport for the interface matching this port's kind, keeps the reference that
    // query returned, and initialises the miniport with this port. Only then is the filter
    // description fetched, which the create and property paths later read for pins, nodes and
    // automation tables.
    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN miniport, PUNKNOWN adapter, PRESOURCELIST resources) override {
        void* typed = nullptr;
        NTSTATUS status = miniport->QueryInterface(wave_rt_ ? IID_IMiniportWaveRT : IID_IMiniportTopology, &typed);
        if (!NT_SUCCESS(status)) {
            // Nothing has been stored yet, so a miniport of the wrong kind leaves the port as it
            // was, with no reference to give back.
            return status;
        }
        if (wave_rt_) {
            wave_miniport_ = static_cast<IMiniportWaveRT*>(typed);
            status = wave_miniport_->Init(adapter, resources, this);
            miniport_ = wave_miniport_;
        } else {
            topology_miniport_ = static_cast<IMiniportTopology*>(typed);
            status = topology_miniport_->Init(adapter, resources, this);
            miniport_ = topology_miniport_;
        }
        // The query's reference is dropped and the pointers are cleared together, so create and
        // property see a null miniport and answer that the device is not ready.
        if (!NT_SUCCESS(status)) {
            miniport_->Release();
            miniport_ = nullptr;
            wave_miniport_ = nullptr;
            topology_miniport_ = nullptr;
            return status;
        }
        PPCFILTER_DESCRIPTOR description = nullptr;
        status = miniport_->GetDescription(&description);
        descriptor_ = description;
        return status;
    }

    void AddEventToEventList(PKSEVENT_ENTRY) override {}
    void GenerateEventList(GUID* set, ULONG event_id, BOOL pin_event, ULONG pin_id, BOOL, ULONG) override {
        // Only pin capability changes are counted; other event sets are ignored. An event not tied
        // to a pin is recorded under 0xFFFFFFFF, so a lookup in generated_events must pass that
        // value as the pin.
        if (set != nullptr && *set == core::KSEVENTSETID_PinCapsChange) {
            SimPortClass::instance().note_event(this, event_id, pin_event ? pin_id : 0xFFFFFFFFu);
        }
    }

    // Drops the miniport (its Init reference) when the subdevice goes.
    void shut_down() {
        // The null check lets this run twice, first from release_subdevices and again from the
        // destructor. It cannot be left to the destructor alone: a miniport holding a reference on
        // its port would keep the port alive, and the port would keep the miniport.
        if (miniport_ != nullptr) {
            miniport_->Release();
            miniport_ = nullptr;
            wave_miniport_ = nullptr;
            topology_miniport_ = nullptr;
        }
    }

    bool wave_rt() const { return wave_rt_; }
    IMiniport* miniport() const { return miniport_; }
    IMiniportWaveRT* wave_miniport() const { return wave_miniport_; }
    // Stays set after shut_down although the miniport that supplied it is gone, so callers check
    // the miniport for null before reading it.
    const PCFILTER_DESCRIPTOR* descriptor() const { return descriptor_; }
    std::atomic<int> open_pins{0};

private:
    ~SimPort() { shut_down(); }

    bool wave_rt_;
    std::atomic<ULONG> references_{1};
    IMiniport* miniport_ = nullptr;
    IMiniportWaveRT* wave_miniport_ = nullptr;
    IMiniportTopology* topology_miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
};

namespace {

struct FilterContext {
    SimPort* port;
};

enum class ContextKind : std::uint8_t { Filter, Pin };
// What a file object's FsContext points to, from create until close. The kind decides which of the
// two members is meaningful; the other is left empty.
struct Context {
    ContextKind kind;
    FilterContext filter;
    SimPin pin;
};

// Returns the status it completed with, so a handler can end with a single return. The request
// belongs to its issuer again after this and must not be touched.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    kplat::complete_request(irp, status, information, IO_NO_INCREMENT);
    return status;
}

// Linear search in which the first match wins. A null table is allowed and simply has no items, so
// callers can pass the table of a pin or node without one.
const PCPROPERTY_ITEM* find_item(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == nullptr) {
        return nullptr;
    }
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table->Properties[i];
        if (*item.Set == set && item.Id == id) {
            return &item;
        }
    }
    return nullptr;
}

// Rounds up to the next multiple of 8, the alignment of items in kernel streaming lists: 82
// becomes 88, and 88 stays 88.
ULONG align8(ULONG n) {
    return (n + 7) & ~7u;
}

// What kernel streaming checks of a pin create before the miniport sees it: the data format and,
// when it has one, its attribute list lie within the bytes the request carries.
bool format_fits_request(const std::vector<unsigned char>& format) {
    if (format.size() < sizeof(KSDATAFORMAT)) {
        return false;
    }
    KSDATAFORMAT header;
    // Copied out rather than cast, because the bytes come from a plain byte buffer with no promise
    // of alignment for the structure.
    std::memcpy(&header, format.data(), sizeof header);
    if (header.format_size < sizeof(KSDATAFORMAT) || header.format_size > format.size()) {
        return false;
    }
    if ((header.flags & core::KSDATAFORMAT_ATTRIBUTES) == 0) {
        return true;
    }
    // The attribute list starts at the first 8-byte boundary after the format. With a format of 82
    // bytes it starts at 88, so the 8-byte list header needs at least 96 bytes in all.
    const std::size_t at = align8(header.format_size);
    if (at + sizeof(KSMULTIPLE_ITEM) > format.size()) {
        return false;
    }
    KSMULTIPLE_ITEM list;
    std::memcpy(&list, format.data() + at, sizeof list);
    // The subtraction cannot wrap, since the check above put the list header inside the buffer.
    // With 104 bytes and a list at 88, the list may claim from 8 to 16 bytes.
    return list.size >= sizeof(KSMULTIPLE_ITEM) && list.size <= format.size() - at;
}

}  // namespace

SimPortClass& SimPortClass::instance() {
    static SimPortClass portcls;
    return portcls;
}

// Points every major function at PcDispatchIrp, so the driver can replace single entries after
// this returns and forward what it doesn't handle. The unload routine is a lambda without captures
// because the driver object holds a plain function pointer, hence the detour through instance().
NTSTATUS SimPortClass::initialize(PDRIVER_OBJECT driver, PDRIVER_ADD_DEVICE routine) {
    std::lock_guard lock(mutex_);
    driver_ = driver;
    add_device_ = routine;
    for (auto& function : driver->MajorFunction) {
        function = PcDispatchIrp;
    }
    driver->DriverUnload = [](PDRIVER_OBJECT) { SimPortClass::instance().unload(); };
    return STATUS_SUCCESS;
}

// Creates the functional device object, which this class owns until remove_device deletes it, and
// remembers the start routine without running it. start_device does that later.
NTSTATUS SimPortClass::add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT, PCPFNSTARTDEVICE start) {
    std::lock_guard lock(mutex_);
    fdo_ = new DEVICE_OBJECT{driver, nullptr};
    start_ = start;
    return STATUS_SUCCESS;
}

NTSTATUS SimPortClass::start_device() {
    PCPFNSTARTDEVICE start = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    {
        // The lock covers only the copying of the two pointers. The driver's start routine
        // registers subdevices, and register_subdevice takes the same mutex.
        std::lock_guard lock(mutex_);
        start = start_;
        fdo = fdo_;
    }
    if (start == nullptr || fdo == nullptr) {
        return STATUS_DEVICE_NOT_READY;
    }
    // A repeated start begins with an empty list. Otherwise the subdevices of the previous start
    // would remain, and create, which opens the first match by name, would find the old port.
    release_subdevices();
    SimIrp request;
    request.irp.CurrentStackLocation = &request.stack;
    return start(fdo, &request.irp, nullptr);
}

// Takes the list and the power management object out under the lock and releases them after it.
// Releasing can run miniport code, and an event raised from there enters note_event, which locks
// the same mutex.
void SimPortClass::release_subdevices() {
    std::vector<Subdevice> subdevices;
    PUNKNOWN power = nullptr;
    {
        std::lock_guard lock(mutex_);
        subdevices.swap(subdevices_);
        power = power_management_;
        power_management_ = nullptr;
    }
    for (Subdevice& s : subdevices) {
        // The miniport goes now even if handles are still open; the port itself lasts until the
        // last handle's reference is released. Requests on such a handle then fail with
        // STATUS_DEVICE_NOT_READY.
        s.port->shut_down();
        s.port->Release();
    }
    if (power != nullptr) {
        power->Release();
    }
}

void SimPortClass::remove_device() {
    // Must come before the lock is taken, since it locks the mutex itself. It also lets the
    // miniports go while the device object still exists.
    release_subdevices();
    std::lock_guard lock(mutex_);
    delete fdo_;
    fdo_ = nullptr;
    start_ = nullptr;
}

void SimPortClass::unload() {
    remove_device();
    std::lock_guard lock(mutex_);
    driver_ = nullptr;
    add_device_ = nullptr;
    // Event counts are dropped only here, so they survive a stop, a restart or a removal of the
    // device.
    events_.clear();
}

// The cast is dynamic because the driver may pass any of the port's base interfaces; a foreign
// object yields null and is refused. The list holds its own reference, so the driver may release
// its port after registering. Equal names are not rejected, and create opens the earliest.
NTSTATUS SimPortClass::register_subdevice(PCWSTR name, PUNKNOWN port) {
    auto* sim_port = dynamic_cast<SimPort*>(port);
    if (sim_port == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sim_port->AddRef();
    std::lock_guard lock(mutex_);
    subdevices_.push_back(Subdevice{std::u16string(name), sim_port});
    return STATUS_SUCCESS;
}

// Takes no lock itself, so the caller must hold the mutex. A port that isn't registered, for
// instance one whose subdevice was just released, gives an empty name.
std::u16string SimPortClass::name_of(const SimPort* port) const {
    for (const Subdevice& s : subdevices_) {
        if (s.port == port) {
            return s.name;
        }
    }
    return {};
}

// The count is raised before the listener runs, so a listener that asks for generated_events sees
// the new value. The main mutex is released by then, which is what lets the listener make such
// queries.
void SimPortClass::note_event(SimPort* port, ULONG event_id, ULONG pin) {
    {
        std::lock_guard lock(mutex_);
        ++events_[{name_of(port), event_id, pin}];
    }
    std::lock_guard lock(listener_mutex_);
    if (listener_) {
        listener_();
    }
}

void SimPortClass::set_event_listener(std::function<void()> listener) {
    // Shares its mutex with the call in note_event, so replacing the listener waits for a running
    // call, and the old listener isn't called once this has returned.
    std::lock_guard lock(listener_mutex_);
    listener_ = std::move(listener);
}

// A combination that never occurred reads as zero, and the lookup adds no entry to the map.
int SimPortClass::generated_events(const std::u16string& subdevice, ULONG event_id, ULONG pin) const {
    std::lock_guard lock(mutex_);
    auto it = events_.find({subdevice, event_id, pin});
    return it == events_.end() ? 0 : it->second;
}

std::vector<std::u16string> SimPortClass::subdevice_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> names;
    for (const Subdevice& s : subdevices_) {
        names.push_back(s.name);
    }
    return names;
}

// Null for a filter handle and for a file that is not open. No reference is added, so the pointer
// is good only until the handle is closed.
SimPin* SimPortClass::pin_of(PFILE_OBJECT file_object) {
    auto* context = static_cast<Context*>(file_object->FsContext);
    return context != nullptr && context->kind == ContextKind::Pin ? &context->pin : nullptr;
}

NTSTATUS SimPortClass::dispatch(PIRP irp) {
    PIO_STACK_LOCATION stack = kplat::current_stack(irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_CREATE:
            return create(irp);
        case IRP_MJ_CLOSE:
            return close(irp);
        case IRP_MJ_CLEANUP:
            // Cleanup leaves the context in place; close is what releases it.
            return complete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_KS_PROPERTY) {
                return property(irp);
            }
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Opens either a pin, when the name begins with the pin create name and is relative to a filter
// handle, or a filter, when the name is that of a registered subdevice. A failed create leaves
// FsContext unset and holds no references.
NTSTATUS SimPortClass::create(PIRP irp) {
    PFILE_OBJECT file = kplat::current_stack(irp)->FileObject;
    std::u16string name(file->FileName.Buffer != nullptr ? file->FileName.Buffer : u"",
                        file->FileName.Length / sizeof(WCHAR));
    if (!name.empty() && name[0] == u'\\') {
        name.erase(0, 1);
    }
    if (file->RelatedFileObject != nullptr && name.rfind(kPinCreateName, 0) == 0) {
        auto* filter = static_cast<Context*>(file->RelatedFileObject->FsContext);
        const std::vector<unsigned char>& parameters = SimIrp::of(irp).create_parameters;
        // The create parameters are a 4-byte pin number followed by the data format, so anything
        // shorter than those two is refused before it is read.
        if (filter == nullptr || filter->kind != ContextKind::Filter || !filter->filter.port->wave_rt() ||
            parameters.size() < 4 + sizeof(KSDATAFORMAT)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        SimPort* port = filter->filter.port;
        if (port->wave_miniport() == nullptr) {
            return complete(irp, STATUS_DEVICE_NOT_READY, 0);  // the subdevice went with a stop
        }
        ULONG pin_id = 0;
        std::memcpy(&pin_id, parameters.data(), 4);
        const PCFILTER_DESCRIPTOR* descriptor = port->descriptor();
        // The range check has to come first, since the number from the request then indexes the
        // pin array. Only sink pins can be opened by a client.
        if (pin_id >= descriptor->PinCount ||
            descriptor->Pins[pin_id].KsPinDescriptor.communication != KSPIN_COMMUNICATION_SINK) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        if (static_cast<ULONG>(port->open_pins.load()) >= descriptor->Pins[pin_id].MaxFilterInstanceCount) {
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        // The miniport gets a pointer into this local copy, so the format is valid only during
        // NewStream and a stream must copy what it wants to keep.
        std::vector<unsigned char> format(parameters.begin() + 4, parameters.end());
        if (!format_fits_request(format)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* port_stream = new SimPortWaveRTStream();
        PMINIPORTWAVERTSTREAM stream = nullptr;
        // Data flow is seen from the filter: data leaving it goes to the client, which makes the
        // stream a capture stream.
        const bool capture = descriptor->Pins[pin_id].KsPinDescriptor.data_flow == KSPIN_DATAFLOW_OUT;
        const NTSTATUS status = port->wave_miniport()->NewStream(&stream, port_stream, pin_id, capture ? TRUE : FALSE,
                                                                 reinterpret_cast<PKSDATAFORMAT>(format.data()));
        if (!NT_SUCCESS(status)) {
            port_stream->Release();
            return complete(irp, status, 0);
        }
        // The open pin keeps the port alive, so close can still lower the pin count after the
        // subdevice has been released.
        port->AddRef();
        ++port->open_pins;
        file->FsContext = new Context{ContextKind::Pin, {}, SimPin{port, pin_id, stream, port_stream}};
        return complete(irp, STATUS_SUCCESS, 0);
    }
    std::lock_guard lock(mutex_);
    for (const Subdevice& s : subdevices_) {
        if (s.name == name) {
            // The reference is taken while the lock is held, so release_subdevices cannot drop the
            // list's reference between finding the port and keeping it.
            s.port->AddRef();
            file->FsContext = new Context{ContextKind::Filter, FilterContext{s.port}, {}};
            return complete(irp, STATUS_SUCCESS, 0);
        }
    }
    return complete(irp, STATUS_OBJECT_NAME_NOT_FOUND, 0);
}

NTSTATUS SimPortClass::close(PIRP irp) {
    PFILE_OBJECT file = kplat::current_stack(irp)->FileObject;
    auto* context = static_cast<Context*>(file->FsContext);
    file->FsContext = nullptr;
    if (context != nullptr) {
        if (context->kind == ContextKind::Pin) {
            // The miniport's stream goes before the port stream it was given at creation. The port
            // goes last, because its pin counter is still needed on the line before.
            context->pin.stream->Release();
            context->pin.port_stream->Release();
            --context->pin.port->open_pins;
            context->pin.port->Release();
        } else {
            context->filter.port->Release();
        }
        delete context;
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

// IOCTL_KS_PROPERTY on a filter handle: the data-range queries the library answers itself, and
// every other property through the miniport's automation tables.
NTSTATUS SimPortClass::property(PIRP irp) {
    PIO_STACK_LOCATION stack = kplat::current_stack(irp);
    auto* context = static_cast<Context*>(stack->FileObject->FsContext);
    if (context == nullptr || context->kind != ContextKind::Filter) {
        return complete(irp, STATUS_NOT_FOUND, 0);
    }
    SimPort* port = context->filter.port;
    if (port->miniport() == nullptr) {
        return complete(irp, STATUS_DEVICE_NOT_READY, 0);  // the subdevice went with a stop
    }
    const ULONG in_bytes = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out_bytes = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (in_bytes < sizeof(KSPROPERTY)) {
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    // Kernel callers pass pointers that are copied directly; for a user-mode request each transfer
    // goes through the checking copy functions and may fail.
    const bool from_user = irp->RequestorMode != KernelMode;
    // The input is read once into kernel memory and then used only from there, so what was
    // validated is what the handlers see even if the caller changes its buffer meanwhile.
    std::vector<unsigned char> input(in_bytes);
    NTSTATUS status =
        from_user
            ? kplat::copy_from_user(input.data(), stack->Parameters.DeviceIoControl.Type3InputBuffer, in_bytes)
            : (std::memcpy(input.data(), stack->Parameters.DeviceIoControl.Type3InputBuffer, in_bytes), STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) {
        return complete(irp, status, 0);
    }
    // Filled with zeros, so bytes a handler counts as output but doesn't write reach the caller as
    // zeros.
    std::vector<unsigned char> output(out_bytes);
    KSPROPERTY property;
    std::memcpy(&property, input.data(), sizeof property);
    const PCFILTER_DESCRIPTOR* descriptor = port->descriptor();
    ULONG information = 0;

    // Reads the pin number that follows the 24-byte property header. It is false both for input
    // too short to hold one and for a pin the filter doesn't have, so a true result can index the
    // pin array.
    auto pin_id_at_24 = [&](ULONG& pin) {
        if (in_bytes < sizeof(KSP_PIN)) {
            return false;
        }
        std::memcpy(&pin, input.data() + 24, 4);
        return pin < descriptor->PinCount;
    };

    if (property.set == core::KSPROPSETID_Pin && property.id == core::KSPROPERTY_PIN_DATARANGES) {
        ULONG pin = 0;
        if (!pin_id_at_24(pin)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        const KSPIN_DESCRIPTOR& ks = descriptor->Pins[pin].KsPinDescriptor;
        ULONG size = sizeof(KSMULTIPLE_ITEM);
        for (ULONG i = 0; i < ks.data_ranges_count; ++i) {
            // Each range starts on an 8-byte boundary, but the end is not padded. Two ranges of 84
            // bytes give 8 + 84 = 92, aligned to 96, and 96 + 84 = 180 in total.
            size = align8(size) + ks.data_ranges[i]->format_size;
        }
        // An empty output buffer is a size query: the needed size travels in the information field
        // and no data is copied.
        if (out_bytes == 0) {
            return complete(irp, STATUS_BUFFER_OVERFLOW, size);
        }
        if (out_bytes < size) {
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        const KSMULTIPLE_ITEM header{size, ks.data_ranges_count};
        std::memcpy(output.data(), &header, sizeof header);
        ULONG at = sizeof header;
        for (ULONG i = 0; i < ks.data_ranges_count; ++i) {
            // Must pad exactly as the size loop did, or the ranges would not fit the size
            // reported.
            at = align8(at);
            std::memcpy(output.data() + at, ks.data_ranges[i], ks.data_ranges[i]->format_size);
            at += ks.data_ranges[i]->format_size;
        }
        information = size;
        status = STATUS_SUCCESS;
    } else if (property.set == core::KSPROPSETID_Pin && property.id == KSPROPERTY_PIN_DATAINTERSECTION) {
        ULONG pin = 0;
        if (!pin_id_at_24(pin) || in_bytes < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        KSMULTIPLE_ITEM ranges;
        std::memcpy(&ranges, input.data() + sizeof(KSP_PIN), sizeof ranges);
        // The caller's ranges begin at byte 40, after the 32-byte pin property and the 8-byte list
        // header. A range of 84 bytes there ends at 124, so the next one starts at 128.
        ULONG at = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM);
        status = STATUS_NO_MATCH;
        const KSPIN_DESCRIPTOR& ks = descriptor->Pins[pin].KsPinDescriptor;
        for (ULONG i = 0; i < ranges.count && at + sizeof(KSDATARANGE) <= in_bytes; ++i) {
            auto* range = reinterpret_cast<KSDATARANGE*>(input.data() + at);
            if (range->format_size < sizeof(KSDATARANGE) || at + range->format_size > in_bytes) {
                break;
            }
            ULONG result = 0;
            status = port->miniport()->DataRangeIntersection(pin, range, const_cast<PKSDATARANGE>(ks.data_ranges[0]),
                                                             out_bytes, output.data(), &result);
            // The caller's list is in order of preference, so the first range that works ends the
            // search. An overflow counts as a match too: it reports the size needed. If none
            // matches, the status of the last attempt is returned, or no match when none was
            // tried.
            if (status == STATUS_SUCCESS || status == STATUS_BUFFER_OVERFLOW) {
                information = result;
                break;
            }
            at = align8(at + range->format_size);
        }
    } else {
        const PCPROPERTY_ITEM* item = nullptr;
        ULONG node = PCFILTER_NODE;
        ULONG instance_offset = sizeof(KSPROPERTY);
        // A node property carries the node number at byte 24 and its instance data from byte 32.
        // Without the flag, instance data starts right after the 24-byte header, so for a pin
        // property it includes the pin number.
        if ((property.flags & KSPROPERTY_TYPE_TOPOLOGY) != 0) {
            if (in_bytes < 32) {
                return complete(irp, STATUS_INVALID_PARAMETER, 0);
            }
            std::memcpy(&node, input.data() + 24, 4);
            if (node >= descriptor->NodeCount) {
                return complete(irp, STATUS_NOT_FOUND, 0);
            }
            item = find_item(descriptor->Nodes[node].AutomationTable, property.set, property.id);
            instance_offset = 32;
        } else {
            item = find_item(descriptor->AutomationTable, property.set, property.id);
            ULONG pin = 0;
            // The filter's own table has precedence. The pin's table is tried only when that fails
            // and the input names an existing pin.
            if (item == nullptr && pin_id_at_24(pin)) {
                item = find_item(descriptor->Pins[pin].AutomationTable, property.set, property.id);
            }
        }
        const ULONG verb = property.flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
        // An item that exists but doesn't support the requested verb is reported like an unknown
        // one; so is a request with none of the three verbs set.
        if (item == nullptr || (item->Flags & verb) == 0) {
            return complete(irp, STATUS_NOT_FOUND, 0);
        }
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = port->miniport();
        request.Node = node;
        request.PropertyItem = item;
        request.Verb = verb;
        // With 32 input bytes a filter or pin property has 8 bytes of instance data, while a node
        // property has none and gets a null instance pointer.
        request.InstanceSize = in_bytes - instance_offset;
        request.Instance = request.InstanceSize != 0 ? input.data() + instance_offset : nullptr;
        request.ValueSize = out_bytes;
        request.Value = out_bytes != 0 ? output.data() : nullptr;
        if ((verb & KSPROPERTY_TYPE_SET) != 0 && out_bytes != 0) {
            // A set carries its value in the output buffer.
            const NTSTATUS copied = from_user
                                        ? kplat::copy_from_user(output.data(), irp->UserBuffer, out_bytes)
                                        : (std::memcpy(output.data(), irp->UserBuffer, out_bytes), STATUS_SUCCESS);
            if (!NT_SUCCESS(copied)) {
                return complete(irp, copied, 0);
            }
        }
        request.Irp = irp;
        status = item->Handler(&request);
        // The handler changes ValueSize to the bytes it wrote, or to the size it needs on an
        // overflow. Other failures report zero.
        information = (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? request.ValueSize : 0;
    }
    // An overflow returns only the size, never data. On success the copy is limited to the
    // caller's buffer, whatever size the handler reported.
    if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && information != 0) {
        const ULONG n = information < out_bytes ? information : out_bytes;
        const NTSTATUS copied = from_user ? kplat::copy_to_user(irp->UserBuffer, output.data(), n)
                                          : (std::memcpy(irp->UserBuffer, output.data(), n), STATUS_SUCCESS);
        if (!NT_SUCCESS(copied)) {
            return complete(irp, copied, 0);
        }
    }
    return complete(irp, status, information);
}

}  // namespace lumaduct::sim

// ---- the port class library's exported functions ------------------------------------------------

using lumaduct::sim::SimPortClass;

// The registry path is not used. Call this first from the driver's entry routine, since it fills
// the whole dispatch table and would overwrite entries set earlier.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING, PDRIVER_ADD_DEVICE add_device) {
    return SimPortClass::instance().initialize(driver, add_device);
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device, PCPFNSTARTDEVICE start_device, ULONG,
                            ULONG) {
    return SimPortClass::instance().add_device(driver, physical_device, start_device);
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT, PIRP irp) {
    return SimPortClass::instance().dispatch(irp);
}

// The new port carries one reference, owned by the caller. The cast picks the interface for the
// port's kind, so the pointer can be used as that kind's port; an unknown class gives null.
NTSTATUS PcNewPort(PPORT* port, const GUID& class_id) {
    if (class_id == CLSID_PortWaveRT) {
        *port = static_cast<IPortWaveRT*>(new lumaduct::sim::SimPort(true));
        return STATUS_SUCCESS;
    }
    if (class_id == CLSID_PortTopology) {
        *port = static_cast<IPortTopology*>(new lumaduct::sim::SimPort(false));
        return STATUS_SUCCESS;
    }
    *port = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT, const char16_t* name, PUNKNOWN unknown) {
    return SimPortClass::instance().register_subdevice(name, unknown);
}

// Accepts any connection and records nothing, so the wiring between the subdevices can't be
// queried from the simulation.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT, PUNKNOWN, ULONG, PUNKNOWN, ULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID) {
    // This reference is the one release_subdevices drops, so the object lives until the next start
    // or the removal of the device.
    unknown->AddRef();
    SimPortClass::instance().set_power_management(unknown);
    return STATUS_SUCCESS;
}
