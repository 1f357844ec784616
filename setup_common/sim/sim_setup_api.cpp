// SetupAPI and newdev on the simulated machine: device lists over the device tree, the class
// installer (register, enable, disable, remove), driver keys, INF classes, the driver's interface
// as the machine's device I/O finds it, the driver installation from an INF and OEM INF removal.
#include <fmt/format.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/sim/win_errors.h"
#include "setup_common/identity.h"
#include "setup_common/inf.h"
#include "setup_common/sim/sim_seams.h"
#include "setup_common/text16.h"

namespace ostrelle::setup::sim {

using F = SimSetupFaults;
using Node = platform::sim::SimDeviceTree::Node;
using TreeData = platform::sim::SimDeviceTree::Data;

namespace {

constexpr WinError kKeyDoesNotExist = 0xE0000204;
// Covers more than a parse failure: inf_class also returns it for a missing or malformed class
// name or GUID, and install_package for a copy list it cannot place.
constexpr WinError kGeneralSyntax = 0xE0000003;

// Each string becomes UTF-16 units, low byte first, closed by a zero unit; one more zero unit
// closes the list. {"A", "BC"} gives 41 00 00 00 42 00 43 00 00 00 00 00, 12 bytes, and an empty
// list gives two zero bytes. An empty string in the middle would read as the end of the list,
// which is how set_hardware_ids decodes it.
std::vector<std::uint8_t> multi_sz(const std::vector<std::u16string>& strings) {
    std::vector<std::uint8_t> bytes;
    for (const auto& s : strings) {
        for (char16_t c : s) {
            bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        bytes.push_back(0);
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Same byte order as multi_sz but a single terminator, so n units take 2n + 2 bytes.
std::vector<std::uint8_t> sz(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Serves callers that ask for the size first and the value second: the full size comes back in
// both outcomes, and nothing is written when the buffer is short. A 12-byte value and an 8-byte
// buffer give {too_small, 12, type}. The caller passes the code because driver keys answer
// kMoreData where device properties answer kInsufficientBuffer.
BufferQuery copy_out(const std::vector<std::uint8_t>& value, std::uint32_t type, std::span<std::uint8_t> buffer,
                     WinError too_small) {
    const auto size = static_cast<std::uint32_t>(value.size());
    if (buffer.size() < value.size()) return {too_small, size, type};
    std::copy(value.begin(), value.end(), buffer.begin());
    return {0, size, type};
}

class SimDriverKey final : public DriverKey {
public:
    // The key owns a copy of the values as they were when it was opened, so later changes to the
    // node do not show in it.
    explicit SimDriverKey(std::map<std::u16string, platform::RegistryValue> values) : values_(std::move(values)) {}
    BufferQuery query(std::u16string_view name, std::span<std::uint8_t> buffer) override {
        // The map is ordered by exact spelling while names match in any case, so a find() would
        // miss; the scan returns the first match in map order.
        for (const auto& [key, value] : values_) {
            if (equal_ignoring_case(key, name)) {
                return copy_out(value.data, static_cast<std::uint32_t>(value.type), buffer, win::kMoreData);
            }
        }
        return {win::kFileNotFound, 0, 0};
    }

private:
    std::map<std::u16string, platform::RegistryValue> values_;
};

// A member of a device list: a node of the tree, or an element created in the list and not yet
// registered.
struct Member {
    // Links the member to its node in the tree. A pending element already has its number, so the
    // link holds unchanged once the node is registered.
    std::uint32_t devinst = 0;
    // Set from create_device_info until the element is registered or removed. While it is set,
    // reads and hardware id changes go to this node and not to the tree.
    std::optional<Node> pending;
    std::optional<std::uint32_t> state_change;  // property-change parameters set
    bool remove_params = false;
    // Kept in the list and not in the tree, so it can still be read after the node itself is gone.
    std::uint32_t install_flags = 0;
};

// The list fixes which devices it holds when it is made and grows only through create_device_info,
// but it reads a registered node's contents from the tree on each call. Members are not erased,
// even when their device is removed, so the slot in a DeviceElement stays valid for the life of
// the list.
class SimDeviceList final : public DeviceList {
public:
    SimDeviceList(SimSetup& setup, std::vector<Member> members) : setup_(setup), members_(std::move(members)) {}

    WinResult<DeviceElement> enum_device(std::uint32_t index) override {
        // The fault is taken before the range check, so it can also replace the kNoMoreItems that
        // ends an enumeration.
        if (auto code = faults().take(F::kEnumDevice, std::to_string(index))) return win_failure(*code);
        if (index >= members_.size()) return win_failure(win::kNoMoreItems);
        return DeviceElement{members_[index].devinst, index};
    }

    BufferQuery instance_id(const DeviceElement& device, std::span<char16_t> buffer) override {
        auto node = node_of(device);
        // The node comes first because its id is the fault's subject; an element without a node
        // fails here and leaves the fault untaken.
        if (!node) return {win::kNoSuchDevinst, 0, 0};
        if (auto code = faults().take(F::kInstanceId, narrow(node->instance_id))) return {*code, 0, 0};
        // Counted in characters with the terminator, unlike registry_property, which counts bytes:
        // "ROOT\X\0000" has 11 characters and needs 12.
        const auto size = static_cast<std::uint32_t>(node->instance_id.size() + 1);
        if (buffer.size() < size) return {win::kInsufficientBuffer, size, 0};
        std::copy(node->instance_id.begin(), node->instance_id.end(), buffer.begin());
        buffer[size - 1] = u'\0';
        return {0, size, 0};
    }

    BufferQuery registry_property(const DeviceElement& device, DeviceProperty property,
                                  std::span<std::uint8_t> buffer) override {
        auto node = node_of(device);
        if (!node) return {win::kNoSuchDevinst, 0, 0};
        const char* subject = property == DeviceProperty::HardwareIds     ? "hardware"
                              : property == DeviceProperty::CompatibleIds ? "compatible"
                                                                          : "service";
        if (auto code = faults().take(F::kProperty, subject)) return {*code, 0, 0};
        if (property == DeviceProperty::Service) {
            // A property the node lacks is an error of its own, not an empty value; the id lists
            // below follow the same rule.
            if (node->service.empty()) return {win::kInvalidData, 0, 0};
            return copy_out(sz(node->service), 1, buffer, win::kInsufficientBuffer);
        }
        const auto& ids = property == DeviceProperty::HardwareIds ? node->hardware_ids : node->compatible_ids;
        if (ids.empty()) return {win::kInvalidData, 0, 0};
        return copy_out(multi_sz(ids), 7, buffer, win::kInsufficientBuffer);
    }

    WinResult<DeviceElement> create_device_info(std::u16string_view name, const Guid& class_guid,
                                                std::uint32_t flags) override {
        if (auto code = faults().take(F::kCreateDeviceInfo, narrow(name))) return win_failure(*code);
        // With the flag, `name` is a bare device name and the full id is built here. Without it,
        // `name` must already be a full id of three parts, hence exactly two backslashes.
        const bool generate = (flags & kDicdGenerateId) != 0;
        if (!generate && std::count(name.begin(), name.end(), u'\\') != 2) return win_failure(0xE0000205);  // invalid id
        std::u16string instance;
        Node node;
        const bool made = setup_.machine().device_tree().with([&](TreeData& data) {
            if (generate) {
                // Only ASCII letters are raised; other characters stay as given.
                std::u16string upper(name);
                for (auto& c : upper) {
                    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
                }
                // Takes the lowest free number: with ROOT\OSC\0000 and ROOT\OSC\0001 in the tree,
                // "osc" becomes ROOT\OSC\0002. Only registered nodes are searched, so an element
                // still pending does not reserve its id.
                for (int n = 0;; ++n) {
                    instance = u"ROOT\\" + upper + u"\\" + widen(fmt::format("{:04}", n));
                    if (data.node(instance) == nullptr) break;
                }
            } else {
                instance = std::u16string(name);
                if (data.node(instance) != nullptr) return false;
            }
            // A number is drawn only once the id is known to be free, and the counter just goes
            // up, so a removed device's number does not come back for a new one.
            node.devinst = data.next_devinst++;
            return true;
        });
        if (!made) return win_failure(win::kDevinstAlreadyExists);
        node.instance_id = instance;
        node.class_guid = guid_text(class_guid, true, false);
        node.present = true;
        // The slot is the size before the append, which is the index the new member gets.
        const auto slot = static_cast<std::uint32_t>(members_.size());
        members_.push_back(Member{node.devinst, node, std::nullopt, false, 0});
        return DeviceElement{node.devinst, slot};
    }

    WinStatus set_hardware_ids(const DeviceElement& device, std::span<const std::uint8_t> bytes) override {
        if (auto code = faults().take(F::kSetHardwareIds)) return win_failure(*code);
        std::vector<std::u16string> ids;
        std::u16string current;
        // Reverses multi_sz: 41 00 00 00 00 00 gives {"A"}. The bound leaves out an odd last byte,
        // and characters with no terminator after them are not added.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (c == u'\0') {
                if (current.empty()) break;
                ids.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        Member* member = member_of(device);
        if (member == nullptr) return win_failure(win::kInvalidParameter);
        // Either way the whole id list is replaced, not extended. An element not yet registered
        // has no node in the tree, so its own copy takes the ids and carries them in at
        // registration.
        if (member->pending) {
            member->pending->hardware_ids = ids;
            return {};
        }
        return setup_.machine().device_tree().with([&](TreeData& data) -> WinStatus {
            Node* node = node_by_devinst(data, device.devinst);
            if (node == nullptr) return win_failure(win::kNoSuchDevinst);
            node->hardware_ids = ids;
            return {};
        });
    }

    WinStatus set_property_change_params(const DeviceElement& device, std::uint32_t state_change, std::uint32_t,
                                         std::uint32_t) override {
        if (auto code = faults().take(F::kSetClassInstallParams, "propertychange")) return win_failure(*code);
        Member* member = member_of(device);
        if (member == nullptr) return win_failure(win::kInvalidParameter);
        // Only recorded here; the device changes when call_class_installer runs kPropertyChange.
        // The value stays set afterwards, so a second such call without new parameters repeats the
        // same change.
        member->state_change = state_change;
        return {};
    }

    WinStatus set_remove_params(const DeviceElement& device, std::uint32_t, std::uint32_t) override {
        if (auto code = faults().take(F::kSetClassInstallParams, "remove")) return win_failure(*code);
        Member* member = member_of(device);
        if (member == nullptr) return win_failure(win::kInvalidParameter);
        member->remove_params = true;
        return {};
    }

    // Carries out what the other methods prepared. Registration needs an element from
    // create_device_info, and a property change needs set_property_change_params first. The
    // element is checked before any fault is taken, so a call with an unknown element does not use
    // one up.
    WinStatus call_class_installer(std::uint32_t function, const DeviceElement& device) override {
        Member* member = member_of(device);
        if (member == nullptr) return win_failure(win::kInvalidParameter);
        if (function == dif::kRegisterDevice) {
            if (auto code = faults().take(F::kClassInstaller, "register")) return win_failure(*code);
            if (!member->pending) return win_failure(win::kInvalidParameter);
            // Once the pending node is moved out and cleared, node_of looks this member up in the
            // tree by its devinst, so the same DeviceElement keeps working after registration.
            Node node = std::move(*member->pending);
            member->pending.reset();
            return setup_.machine().device_tree().with([&](TreeData& data) -> WinStatus {
                // The id was free when the element was created, but another element may have been
                // registered under it since.
                if (data.node(node.instance_id) != nullptr) return win_failure(win::kDevinstAlreadyExists);
                data.nodes.push_back(std::move(node));
                return {};
            });
        }
        if (function == dif::kPropertyChange) {
            if (!member->state_change) return win_failure(0xE0000214);  // no class install params
            // Any state other than kDicsEnable is treated as a disable.
            const bool enable = *member->state_change == kDicsEnable;
            if (auto code = faults().take(F::kClassInstaller, enable ? "enable" : "disable")) return win_failure(*code);
            const auto instance = instance_of(device);
            if (!instance) return win_failure(win::kNoSuchDevinst);
            // The flag must change before the start, because start_node_driver does nothing for a
            // disabled node. If the start then fails, the node stays enabled but not started.
            setup_.machine().device_tree().with([&](TreeData& data) { data.node(*instance)->disabled = !enable; });
            if (enable) return start_node_driver(setup_, *instance);
            stop_node_driver(setup_, *instance);
            return {};
        }
        if (function == dif::kRemove) {
            if (auto code = faults().take(F::kClassInstaller, "remove")) return win_failure(*code);
            // An element that was not registered has no driver and no node in the tree, so
            // dropping the pending copy is the whole removal. Later lookups of it find no node.
            if (member->pending) {
                member->pending.reset();
                return {};
            }
            const auto instance = instance_of(device);
            if (!instance) return win_failure(win::kNoSuchDevinst);
            // The stop has to come before the erase: stop_node_driver finds the node by its id and
            // would do nothing once it is gone, leaving the driver installed.
            stop_node_driver(setup_, *instance);
            const bool reboot = setup_.machine().device_tree().with([&](TreeData& data) {
                std::erase_if(data.nodes, [&](const Node& n) { return n.devinst == device.devinst; });
                return data.removal_needs_reboot;
            });
            // The need for a restart is left on the member, where the caller reads it through
            // install_flags after the removal.
            if (reboot) member->install_flags |= kDiNeedReboot;
            return {};
        }
        return win_failure(0xE000020E);  // DI_DO_DEFAULT: nothing to do
    }

    // Asks only for the member, not the node, so it still answers for a device that has just been
    // removed.
    WinResult<std::uint32_t> install_flags(const DeviceElement& device) override {
        if (auto code = faults().take(F::kInstallParams)) return win_failure(*code);
        Member* member = member_of(device);
        if (member == nullptr) return win_failure(win::kInvalidParameter);
        return member->install_flags;
    }

    WinResult<std::unique_ptr<DriverKey>> open_driver_key(const DeviceElement& device) override {
        if (auto code = faults().take(F::kOpenDriverKey)) return win_failure(*code);
        auto node = node_of(device);
        if (!node) return win_failure(win::kNoSuchDevinst);
        // A flag of its own tells a device without a driver key from one whose key is empty; the
        // latter opens and finds no values.
        if (!node->has_driver_key) return win_failure(kKeyDoesNotExist);
        return std::make_unique<SimDriverKey>(node->driver_key);
    }

private:
    platform::sim::Faults& faults() { return setup_.machine().faults(); }

    // Slot and devinst must both agree, which turns away an element from another list unless both
    // happen to match. The pointer goes into members_, so it must not be held across
    // create_device_info, which may move the vector's storage.
    Member* member_of(const DeviceElement& device) {
        if (device.slot >= members_.size() || members_[device.slot].devinst != device.devinst) return nullptr;
        return &members_[device.slot];
    }

    static Node* node_by_devinst(TreeData& data, std::uint32_t devinst) {
        for (Node& n : data.nodes) {
            if (n.devinst == devinst) return &n;
        }
        return nullptr;
    }

    // Returns a copy, so callers can use it outside the tree's with() call; a change to the copy
    // does not reach the tree. Empty when the element is unknown or its node has been removed.
    std::optional<Node> node_of(const DeviceElement& device) {
        Member* member = member_of(device);
        if (member == nullptr) return std::nullopt;
        if (member->pending) return member->pending;
        return setup_.machine().device_tree().with([&](TreeData& data) -> std::optional<Node> {
            if (Node* n = node_by_devinst(data, device.devinst)) return *n;
            return std::nullopt;
        });
    }

    std::optional<std::u16string> instance_of(const DeviceElement& device) {
        auto node = node_of(device);
        if (!node) return std::nullopt;
        return node->instance_id;
    }

    SimSetup& setup_;
    std::vector<Member> members_;
};

// Carries only a count, which present_interfaces sets to 0 or 1. With 1, index 0 succeeds and
// index 1 ends the enumeration with kNoMoreItems.
class SimInterfaceList final : public InterfaceList {
public:
    SimInterfaceList(SimSetup& setup, std::uint32_t count) : setup_(setup), count_(count) {}
    WinStatus enum_interface(std::uint32_t index) override {
        if (auto code = setup_.machine().faults().take(F::kEnumInterfaces)) return win_failure(*code);
        if (index >= count_) return win_failure(win::kNoMoreItems);
        return {};
    }

private:
    SimSetup& setup_;
    std::uint32_t count_;
};

// Empty only when the file cannot be opened; an empty file gives an empty string. Binary mode
// keeps line ends as stored, which matters because install_package compares whole INF texts.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SimSetupApi final : public SetupApi {
public:
    explicit SimSetupApi(SimSetup& setup) : setup_(setup) {}

    WinResult<std::unique_ptr<DeviceList>> present_devices() override {
        if (auto code = faults().take(F::kGetClassDevs, "all")) return win_failure(*code);
        // The members are picked at this moment: a node added to the tree later does not appear in
        // this list, and one removed later is still enumerated but has no node behind it.
        std::vector<Member> members;
        setup_.machine().device_tree().with([&](TreeData& data) {
            for (const Node& n : data.nodes) {
                if (n.present) members.push_back(Member{n.devinst, std::nullopt, std::nullopt, false, 0});
            }
        });
        return std::make_unique<SimDeviceList>(setup_, std::move(members));
    }

    WinResult<std::unique_ptr<DeviceList>> create_device_list(const Guid&) override {
        if (auto code = faults().take(F::kCreateDeviceList)) return win_failure(*code);
        return std::make_unique<SimDeviceList>(setup_, std::vector<Member>{});
    }

    WinResult<InfClass> inf_class(std::u16string_view inf_path) override {
        if (auto code = faults().take(F::kInfClass)) return win_failure(*code);
        auto text = read_file(setup_.host_path(inf_path));
        if (!text) return win_failure(win::kFileNotFound);
        auto inf = Inf::parse(*text);
        if (!inf) return win_failure(kGeneralSyntax);
        const auto name = inf->value("Version", "Class");
        const auto guid = inf->value("Version", "ClassGUID");
        // The name must be present and the GUID both present and readable; the second parse_guid
        // below relies on this check.
        if (!name || !guid || !parse_guid(*guid)) return win_failure(kGeneralSyntax);
        // A class name of 31 characters passes and one of 32 fails.
        if (name->size() > 31) return win_failure(win::kInsufficientBuffer);
        return InfClass{*parse_guid(*guid), widen(*name)};
    }

    WinResult<std::unique_ptr<InterfaceList>> present_interfaces(const Guid& interface_class) override {
        if (auto code = faults().take(F::kGetClassDevs, "interfaces")) return win_failure(*code);
        if (interface_class != kInterfaceClass) return std::make_unique<SimInterfaceList>(setup_, 0);
        // The interface as the program's own device I/O sees it.
        const platform::InterfaceClass device_class{interface_class.data1, interface_class.data2,
                                                    interface_class.data3, interface_class.data4};
        // Asks the driver's device I/O and not the device tree, so the answer follows what the
        // running driver really offers, even for a device the tree does not know.
        auto found = setup_.machine().driver().device_io().find_interface(device_class);
        if (!found) {
            using Step = platform::InterfaceLookupError::Step;
            // Only a failure to get the device set fails the call. A missing interface is a normal
            // answer, an empty list, and an error at any other step still counts as one interface.
            if (found.error().step == Step::DeviceSet) return win_failure(found.error().error.code);
            if (found.error().step == Step::NoInterface) return std::make_unique<SimInterfaceList>(setup_, 0);
        }
        return std::make_unique<SimInterfaceList>(setup_, 1);
    }

    WinResult<bool> update_driver(std::u16string_view hardware_id, std::u16string_view inf_path) override {
        if (auto code = faults().take(F::kUpdateDriver)) return win_failure(*code);
        return install_package(setup_, hardware_id, inf_path);
    }

    WinStatus uninstall_oem_inf(std::u16string_view inf_name) override {
        if (auto code = faults().take(F::kUninstallOemInf, narrow(inf_name))) return win_failure(*code);
        return setup_.machine().device_tree().with([&](TreeData& data) -> WinStatus {
            if (data.stored(inf_name) == nullptr) return win_failure(win::kFileNotFound);
            // An INF stays while a node's driver key names it. InfPath is what install_package
            // wrote there, the published name, and nodes that are not present count too.
            for (const Node& n : data.nodes) {
                auto it = n.driver_key.find(u"InfPath");
                if (it == n.driver_key.end()) continue;
                const auto value = platform::registry_text(it->second);
                if (value && equal_ignoring_case(widen(*value), inf_name)) return win_failure(win::kInfInUseByDevices);
            }
            // Only the store entry goes; the service and the copied driver file stay as they are.
            std::erase_if(data.store, [&](const auto& s) { return equal_ignoring_case(s.published_name, inf_name); });
            return {};
        });
    }

    std::unique_ptr<std::uint8_t[]> allocate(std::size_t bytes) override {
        // Any fault code has the same effect, a null result; the code itself is not passed on.
        if (faults().take(F::kAllocate, std::to_string(bytes))) return nullptr;
        // The trailing parentheses zero the buffer.
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]());
    }

private:
    platform::sim::Faults& faults() { return setup_.machine().faults(); }
    SimSetup& setup_;
};

}  // namespace

// The returned object and the device lists made from it keep a reference to `setup`, which must
// outlive them.
std::unique_ptr<SetupApi> make_setup_api(SimSetup& setup) {
    return std::make_unique<SimSetupApi>(setup);
}

// Starts the machine's driver for a node and then marks node and service as running. A node that
// is missing, disabled, already started or without a service is not an error: the call succeeds
// and changes nothing, so callers need not check first.
WinStatus start_node_driver(SimSetup& setup, std::u16string_view instance_id) {
    std::u16string service;
    const bool ready = setup.machine().device_tree().with([&](TreeData& data) {
        Node* node = data.node(instance_id);
        if (node == nullptr || node->disabled || node->started || node->service.empty()) return false;
        service = node->service;
        return true;
    });
    if (!ready) return {};
    // The install runs between the two tree accesses, and the node is marked only after it
    // succeeds, so a failure leaves the node not started.
    if (auto installed = setup.machine().driver().install(); !installed) return win_failure(31);
    const auto now = setup.machine().clock().now();
    (void)now;
    setup.machine().device_tree().with([&](TreeData& data) {
        data.node(instance_id)->started = true;
        if (auto* s = data.service(service)) {
            s->running = true;
            // Clears a stop time that an earlier stop_node_driver may have set, which would
            // otherwise still apply to the restarted service.
            s->stops_at = base::TimePoint::max();
        }
    });
    return {};
}

// The counterpart of start_node_driver; it does nothing for a node that is missing or not started,
// so the driver is not uninstalled a second time.
void stop_node_driver(SimSetup& setup, std::u16string_view instance_id) {
    std::u16string service;
    const bool started = setup.machine().device_tree().with([&](TreeData& data) {
        Node* node = data.node(instance_id);
        if (node == nullptr || !node->started) return false;
        service = node->service;
        node->started = false;
        return true;
    });
    if (!started) return;
    setup.machine().driver().uninstall();
    const auto now = setup.machine().clock().now();
    setup.machine().device_tree().with([&](TreeData& data) {
        if (auto* s = data.service(service)) {
            // The service's `running` mark is not touched here; its end is given as a time. With a
            // delay of 2 s set and the clock at 10 s it is 12 s; with no delay set it is the
            // largest time point, so no stop time is reached.
            s->stops_at = data.service_stop_delay ? now + *data.service_stop_delay : base::TimePoint::max();
        }
    });
}

namespace {

struct PackageFiles {
    std::vector<std::string> files;
    std::string target_directory;
};

// Goes from [Manufacturer] to the models section and there to the line that lists the hardware id.
// Returns that section's name and writes its install section to `install_section`; when nothing
// matches, the result is empty and `install_section` is left alone.
std::string models_section(const Inf& inf, std::string_view hardware_id, std::string* install_section) {
    const InfSection* manufacturer = inf.section("Manufacturer");
    if (manufacturer == nullptr) return {};
    for (const InfEntry& entry : manufacturer->entries) {
        if (entry.fields.empty()) continue;
        std::string section = entry.fields[0];
        for (std::size_t i = 1; i < entry.fields.size(); ++i) {
            // A line with fields "Models" and "NTamd64" leads to section "Models.NTamd64". The
            // plain "Models" is then not tried.
            if (equal_ascii_ignoring_case(entry.fields[i], "NTamd64")) section = entry.fields[0] + ".NTamd64";
        }
        const InfSection* models = inf.section(section);
        if (models == nullptr) continue;
        for (const InfEntry& model : models->entries) {
            // Field 0 is the install section, so the ids start at field 1.
            for (std::size_t i = 1; i < model.fields.size(); ++i) {
                if (equal_ascii_ignoring_case(model.fields[i], hardware_id)) {
                    *install_section = model.fields[0];
                    return section;
                }
            }
        }
    }
    return {};
}

// Leaves off the separator, which callers add back: "C:\pkg\a.inf" gives "C:\pkg". A bare file
// name gives ".".
std::u16string parent_of(std::u16string_view path) {
    const auto cut = path.find_last_of(u"\\/");
    return cut == std::u16string_view::npos ? std::u16string(u".") : std::u16string(path.substr(0, cut));
}

}  // namespace

// Installs in a fixed order: the INF, its catalogue, the model and the target devices are checked
// before anything on the machine changes; then the driver files are copied, the tree is updated,
// and the devices are started last. The result tells whether a restart is needed.
WinResult<bool> install_package(SimSetup& setup, std::u16string_view hardware_id, std::u16string_view inf_path) {
    const auto inf_host = setup.host_path(inf_path);
    auto text = read_file(inf_host);
    if (!text) return win_failure(win::kFileNotFound);
    auto inf = Inf::parse(*text);
    if (!inf) return win_failure(kGeneralSyntax);
    const std::u16string folder = parent_of(inf_path);
    const auto catalogue = inf->value("Version", "CatalogFile");
    // The catalogue must be named in the INF and exist beside it; its contents are not read.
    if (!catalogue || !std::filesystem::exists(setup.host_path(folder + u"\\" + widen(*catalogue)))) {
        return win_failure(win::kNoCatalogForOemInf);
    }
    std::string install;
    if (models_section(*inf, narrow(hardware_id), &install).empty()) return win_failure(win::kNoDriverSelected);
    // The ".NT" form wins when it exists: "Dev" becomes "Dev.NT", and the services are then looked
    // up in "Dev.NT.Services".
    const std::string section = inf->section(install + ".NT") != nullptr ? install + ".NT" : install;

    // The devices the driver goes on: present nodes that carry the id.
    std::vector<std::u16string> targets;
    // Collects ids and not node pointers, since the tree is left and entered again before they are
    // used. The break keeps a node that lists the id twice from being added twice.
    setup.machine().device_tree().with([&](TreeData& data) {
        for (const Node& n : data.nodes) {
            for (const auto& id : n.hardware_ids) {
                if (n.present && equal_ignoring_case(id, hardware_id)) {
                    targets.push_back(n.instance_id);
                    break;
                }
            }
        }
    });
    if (targets.empty()) return win_failure(win::kNoSuchDevinst);

    // Files: CopyFiles sections to their destination (12: the drivers folder), from the amd64 source.
    std::map<std::u16string, platform::RegistryValue> driver_key;
    for (const InfEntry* copy : inf->entries(section, "CopyFiles")) {
        for (const std::string& list : copy->fields) {
            const InfSection* files = inf->section(list);
            const auto destination = inf->fields("DestinationDirs", list);
            // A copy list needs its section and a destination of 12; otherwise the installation
            // fails. An AddReg list without a section is just skipped further down.
            if (files == nullptr || !destination || destination->empty() || destination->front() != "12") {
                return win_failure(kGeneralSyntax);
            }
            for (const InfEntry& file : files->entries) {
                const std::string name = file.fields.empty() ? file.key : file.fields.front();
                const auto source = inf->fields("SourceDisksFiles.amd64", name);
                // The second field is the folder under the INF's own: "a.sys = 1,amd64" is read
                // from amd64\a.sys. Without it the file is taken from beside the INF.
                std::string subdirectory = source && source->size() > 1 ? (*source)[1] : std::string();
                const auto from = setup.host_path(folder + u"\\" + widen(subdirectory) + u"\\" + widen(name));
                const auto to = setup.host_path(u"C:\\Windows\\System32\\drivers\\" + widen(name));
                std::error_code ec;
                // The error is not looked at here, because a folder that could not be made also
                // makes the copy below fail.
                std::filesystem::create_directories(to.parent_path(), ec);
                if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec)) {
                    return win_failure(ec ? win::kFileNotFound : win::kAccessDenied);
                }
            }
        }
    }
    // The driver key: the AddReg lines on HKR.
    for (const InfEntry* add : inf->entries(section, "AddReg")) {
        for (const std::string& list : add->fields) {
            const InfSection* lines = inf->section(list);
            if (lines == nullptr) continue;
            for (const InfEntry& line : lines->entries) {
                // The fields are root, subkey, name, flags and value; shorter lines and other
                // roots are passed over.
                if (line.fields.size() < 5 || !equal_ascii_ignoring_case(line.fields[0], "HKR")) continue;
                // The subkey is folded into the value's name: "Sub" and "Level" give "Sub\Level".
                // A later line with the same name replaces the earlier value.
                const std::string name = line.fields[1].empty() ? line.fields[2] : line.fields[1] + "\\" + line.fields[2];
                // Compared as text, so only this exact spelling makes a number; all other flags
                // give a string.
                const bool dword = line.fields[3] == "0x00010001";
                // Base 0 takes both notations: "0x10" and "16" are the same value.
                driver_key[widen(name)] = dword ? platform::RegistryValue::dword(static_cast<std::uint32_t>(std::stoul(line.fields[4], nullptr, 0)))
                                                : platform::RegistryValue::string(line.fields[4]);
            }
        }
    }
    // The service that becomes the function driver.
    std::u16string service_name;
    platform::sim::SimDeviceTree::Service service;
    for (const InfEntry* add : inf->entries(section + ".Services", "AddService")) {
        if (add->fields.size() < 3) continue;
        const InfSection* settings = inf->section(add->fields[2]);
        service.name = widen(add->fields[0]);
        if (settings != nullptr) {
            service.display_name = widen(inf->value(add->fields[2], "DisplayName").value_or(""));
            service.type = static_cast<std::uint32_t>(std::stoul(inf->value(add->fields[2], "ServiceType").value_or("1")));
            service.start_type = static_cast<std::uint32_t>(std::stoul(inf->value(add->fields[2], "StartType").value_or("3")));
            service.error_control =
                static_cast<std::uint32_t>(std::stoul(inf->value(add->fields[2], "ErrorControl").value_or("1")));
            service.binary = widen(inf->value(add->fields[2], "ServiceBinary").value_or(""));
        }
        // Only a line with this bit names the devices' service. Without one, service_name stays
        // empty and start_node_driver leaves the devices unstarted.
        if ((std::stoul(add->fields[1], nullptr, 0) & 0x2) != 0) service_name = service.name;
    }

    bool reboot = false;
    setup.machine().device_tree().with([&](TreeData& data) {
        std::u16string published;
        for (const auto& stored : data.store) {
            // The same INF text keeps its published name, so installing a package again adds no
            // second store entry.
            if (stored.content == *text) published = stored.published_name;
        }
        if (published.empty()) {
            // With next_oem at 3 the name is oem3.inf and the counter moves to 4.
            published = widen(fmt::format("oem{}.inf", data.next_oem++));
            data.store.push_back({published, inf_host.filename().u16string(), *text});
        }
        // A service that already exists under this name keeps its settings.
        if (!service.name.empty() && data.service(service.name) == nullptr) data.services.push_back(service);
        // Must hold the published name, not the original file name: uninstall_oem_inf compares it
        // to decide whether the INF is in use.
        driver_key[u"InfPath"] = platform::RegistryValue::string(narrow(published));
        driver_key[u"InfSection"] = platform::RegistryValue::string(install);
        for (const auto& instance : targets) {
            Node* node = data.node(instance);
            // The old driver key is replaced whole, so values from an earlier package do not
            // survive.
            node->driver_key = driver_key;
            node->has_driver_key = true;
            node->service = service_name;
            node->class_name = widen(inf->value("Version", "Class").value_or(""));
        }
        reboot = data.install_needs_reboot;
    });
    // Comes after the tree update because start_node_driver needs the service name written there.
    // Devices already started are left running, and the first failure ends the loop with the
    // package already recorded.
    for (const auto& instance : targets) {
        if (auto started = start_node_driver(setup, instance); !started) return win_failure(started.error());
    }
    return reboot;
}

}  // namespace ostrelle::setup::sim
