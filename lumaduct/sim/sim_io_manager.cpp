/*
 * Turns opens, pin creates, control requests and closes into requests on the driver's dispatch
 * table and checks how they come back. A method fills in the stack location, call() completes the
 * set-up and dispatches, and the request is then overwritten. A File ties the file object the
 * driver sees to a counted kernel object that handles refer to. No open succeeds until set_device
 * has supplied a device.
 */
#include "sim/sim_io_manager.h"

#include <cstring>

#include "sim/sim_irp.h"

namespace lumaduct::sim {

// Two counts rule its life. handle_count covers the handles in all processes, while the inherited
// reference count also covers kernel-mode holders and files opened relative to this one, so a file
// can be past its cleanup and still wait for its close.
struct SimIoManager::File : KernelObject {
    File(SimIoManager& owner, std::u16string file_name)
        : KernelObject(Type::File), io(owner), name(std::move(file_name)) {
        file.FileName.Buffer = this->name.data();
        // Lengths are in bytes without a terminator: \wave_c has 7 characters, so Length is 14.
        // Buffer points into this object's own name, which must not change while the driver can
        // see the file.
        file.FileName.Length = static_cast<USHORT>(this->name.size() * sizeof(WCHAR));
        file.FileName.MaximumLength = file.FileName.Length;
        file.FsContext2 = this;  // the I/O manager's own back link in the simulation
    }
    ~File() override {
        // The close goes out before the related file is released, so the close of a pin reaches
        // the driver ahead of the close of its filter.
        io.send_close(*this);
        if (related != nullptr) {
            related->dereference();
        }
    }
    static File& of(PFILE_OBJECT file) { return *static_cast<File*>(file->FsContext2); }

    SimIoManager& io;
    std::u16string name;
    FILE_OBJECT file{};
    std::atomic<int> handle_count{0};
    File* related = nullptr;
    bool opened = false;
};

namespace {

char16_t fold(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
}

bool starts_with_folded(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (fold(text[i]) != fold(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Makes a pointer kept past completion read 0xDD bytes instead of plausible old values. Only irp
// and stack are overwritten; the recorded status and information stay readable.
void poison(SimIrp& request) {
    std::memset(&request.stack, 0xDD, sizeof request.stack);
    std::memset(&request.irp, 0xDD, sizeof request.irp);
}

}  // namespace

SimIoManager::SimIoManager(SimKernel& kernel, PDRIVER_OBJECT driver) : kernel_(kernel), driver_(driver) {}

// Runs one request to its end on the calling thread. There is no pending path: the request must be
// completed exactly once by the time the dispatch routine returns, with the same status the
// routine returns, or the simulation aborts.
NTSTATUS SimIoManager::call(SimProcess& process, SimIrp& request) {
    request.irp.CurrentStackLocation = &request.stack;
    request.irp.RequestorMode = &process == &kernel_.system_process() ? KernelMode : UserMode;
    request.requester = request.irp.RequestorMode == UserMode ? &process : nullptr;
    request.from_32bit = process.is_32bit();
    request.stack.DeviceObject = device_;
    SimKernel::ProcessScope scope(process);
    const PDRIVER_DISPATCH dispatch = driver_->MajorFunction[request.stack.MajorFunction];
    const NTSTATUS returned = dispatch(device_, &request.irp);
    if (request.completions != 1) {
        SimKernel::bug_check("a dispatch routine returned without completing its request");
    }
    if (returned != request.status) {
        SimKernel::bug_check("a dispatch routine returned another status than it completed with");
    }
    return returned;
}

NTSTATUS SimIoManager::open(SimProcess& process, const std::u16string& name, PFILE_OBJECT related,
                            std::vector<unsigned char> parameters, HANDLE* handle) {
    *handle = nullptr;
    if (device_ == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto* file = new File(*this, name);
    file->file.DeviceObject = device_;
    // The new file holds its own reference to the related one, so closing the filter's handle does
    // not end the filter while a pin of it exists.
    if (related != nullptr) {
        file->related = &File::of(related);
        file->related->reference();
        file->file.RelatedFileObject = related;
    }
    SimIrp request;
    request.stack.MajorFunction = IRP_MJ_CREATE;
    request.stack.FileObject = &file->file;
    request.create_parameters = std::move(parameters);
    const NTSTATUS status = call(process, request);
    poison(request);
    if (!NT_SUCCESS(status)) {
        file->dereference();  // never opened: no close goes out
        return status;
    }
    file->opened = true;
    file->handle_count = 1;
    *handle = process.insert_handle(file);
    return status;
}

void SimIoManager::send_close(File& file) {
    if (!file.opened) {
        return;
    }
    SimIrp request;
    request.stack.MajorFunction = IRP_MJ_CLOSE;
    request.stack.FileObject = &file.file;
    // The last reference may go on any thread; the close runs in the system's context.
    call(kernel_.system_process(), request);
    poison(request);
}

NTSTATUS SimIoManager::create_file(SimProcess& process, const std::u16string& path, HANDLE* handle) {
    *handle = nullptr;
    const std::u16string user_prefix = u"\\\\?\\";
    if (!starts_with_folded(path, user_prefix)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::u16string rest = path.substr(user_prefix.size());
    for (const SimKernel::DeviceInterface& i : kernel_.interfaces()) {
        const std::u16string link = i.link.substr(4);  // without "\??\"
        // The link must stop at the end of the path or at a backslash; otherwise a path naming X2
        // would match the link of X and open the wrong interface.
        if (i.enabled && starts_with_folded(rest, link) && (rest.size() == link.size() || rest[link.size()] == u'\\')) {
            return open(process, rest.substr(link.size()), nullptr, {}, handle);
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS SimIoManager::open_device(SimProcess& process, const std::u16string& name, HANDLE* handle) {
    return open(process, name, nullptr, {}, handle);
}

NTSTATUS SimIoManager::create_pin(SimProcess& process, HANDLE filter, ULONG pin, const void* data_format, ULONG bytes,
                                  HANDLE* handle) {
    *handle = nullptr;
    PFILE_OBJECT related = reference_file(process, filter);
    if (related == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The pin number fills the first 4 bytes and the data format follows, so a 104-byte format
    // makes 108 bytes.
    std::vector<unsigned char> parameters(4 + bytes);
    std::memcpy(parameters.data(), &pin, 4);
    std::memcpy(parameters.data() + 4, data_format, bytes);
    const NTSTATUS status =
        open(process, u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}", related, std::move(parameters), handle);
    dereference_file(related);
    return status;
}

NTSTATUS SimIoManager::device_io_control(SimProcess& process, HANDLE handle, ULONG code, const void* input,
                                         ULONG input_bytes, void* output, ULONG output_bytes, ULONG* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    KernelObject* object = process.reference_handle(handle);
    if (object == nullptr || object->type != KernelObject::Type::File) {
        if (object != nullptr) {
            object->dereference();
        }
        return STATUS_INVALID_HANDLE;
    }
    File& file = static_cast<File&>(*object);
    SimIrp request;
    request.stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
    request.stack.FileObject = &file.file;
    request.stack.Parameters.DeviceIoControl.IoControlCode = code;
    request.stack.Parameters.DeviceIoControl.InputBufferLength = input_bytes;
    request.stack.Parameters.DeviceIoControl.OutputBufferLength = output_bytes;
    std::vector<unsigned char> system_buffer;
    const bool buffered = (code & 3) == 0;
    if (buffered) {
        // One buffer serves both directions and so takes the larger size: 24 bytes in and 104 out
        // give 104, with bytes 24 to 103 left at 0xEE. Output that the driver reports but never
        // wrote then shows as 0xEE or leftover input, not as zeros.
        system_buffer.assign(std::max(input_bytes, output_bytes), 0xEE);
        if (input_bytes != 0) {
            std::memcpy(system_buffer.data(), input, input_bytes);
        }
        request.irp.AssociatedIrp.SystemBuffer = system_buffer.empty() ? nullptr : system_buffer.data();
    } else {
        request.stack.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        request.irp.UserBuffer = output;
    }
    const NTSTATUS status = call(process, request);
    const ULONG_PTR information = request.information;
    poison(request);
    // A failed request copies nothing out, though its byte count is still reported below. The
    // minimum keeps a driver that reports more than output_bytes from overrunning the caller's
    // buffer.
    if (buffered && NT_SUCCESS(status) && output != nullptr) {
        std::memcpy(output, system_buffer.data(), std::min<ULONG_PTR>(information, output_bytes));
    }
    if (returned != nullptr) {
        *returned = static_cast<ULONG>(information);
    }
    object->dereference();
    return status;
}

NTSTATUS SimIoManager::close_handle(SimProcess& process, HANDLE handle) {
    // The handle leaves the table first, so a second close of the same value gets
    // STATUS_INVALID_HANDLE and handle_count falls only once for each handle.
    KernelObject* object = process.remove_handle(handle);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->type == KernelObject::Type::File) {
        File& file = static_cast<File&>(*object);
        if (--file.handle_count == 0) {
            SimIrp request;
            request.stack.MajorFunction = IRP_MJ_CLEANUP;
            request.stack.FileObject = &file.file;
            call(process, request);
            poison(request);
        }
    }
    SimKernel::ProcessScope scope(process);
    object->dereference();
    return STATUS_SUCCESS;
}

// The reference taken by the lookup becomes the new handle's own, so success has no dereference.
// The raised handle_count holds cleanup back until the copies are closed as well.
HANDLE SimIoManager::duplicate_handle(SimProcess& from, HANDLE handle, SimProcess& to) {
    KernelObject* object = from.reference_handle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    if (object->type == KernelObject::Type::File) {
        ++static_cast<File&>(*object).handle_count;
    }
    return to.insert_handle(object);
}

HANDLE SimIoManager::create_event(SimProcess& process, bool manual_reset, bool initially_set) {
    kplat::Event* event = kernel_.create_event(
        manual_reset ? kplat::EventKind::Notification : kplat::EventKind::Synchronization, initially_set);
    return process.insert_handle(event);
}

kplat::Event* SimIoManager::event_of(SimProcess& process, HANDLE handle) {
    KernelObject* object = process.reference_handle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    if (object->type != KernelObject::Type::Event) {
        object->dereference();
        return nullptr;
    }
    return static_cast<kplat::Event*>(object);
}

// The lookup's reference passes to the caller, who returns it through dereference_file. Until then
// the file's close cannot go out, even if its cleanup has.
PFILE_OBJECT SimIoManager::reference_file(SimProcess& process, HANDLE handle) {
    KernelObject* object = process.reference_handle(handle);
    if (object == nullptr) {
        return nullptr;
    }
    if (object->type != KernelObject::Type::File) {
        object->dereference();
        return nullptr;
    }
    return &static_cast<File&>(*object).file;
}

void SimIoManager::dereference_file(PFILE_OBJECT file) {
    File::of(file).dereference();
}

std::size_t SimIoManager::terminate_process(SimProcess& process) {
    // The loop runs over a copy of the handle values, because close_handle erases entries from the
    // table. Views are counted after the closes, which may have unmapped some.
    for (HANDLE handle : process.handles()) {
        close_handle(process, handle);
    }
    return process.tear_down_address_space();
}

std::vector<std::u16string> SimIoManager::present_interfaces(const GUID& interface_class) const {
    std::vector<std::u16string> paths;
    for (const SimKernel::DeviceInterface& i : kernel_.interfaces()) {
        if (i.enabled && i.interface_class == interface_class) {
            paths.push_back(u"\\\\?\\" + i.link.substr(4));
        }
    }
    return paths;
}

}  // namespace lumaduct::sim
