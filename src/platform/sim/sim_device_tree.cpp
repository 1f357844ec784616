/*
 * Finds nodes, services and stored INFs by a linear search that ignores ASCII case, and gives a
 * new tree its two volumes. The first match wins and null means none. The returned pointers lead
 * into the vectors, so they hold only until entries are added or removed, and belong inside the
 * lock taken by with().
 */
#include "platform/sim/sim_device_tree.h"

namespace ostrelle::platform::sim {

namespace {

// Folds only A to Z: "OEM3.INF" equals "oem3.inf", but accented letters must match exactly.
bool same_ignoring_case(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

SimDeviceTree::SimDeviceTree() {
    data_.volumes = {
        {u"\\\\?\\Volume{5c0e5a6a-0000-0000-0000-100000000000}\\", 3, true, 0},
        {u"\\\\?\\Volume{5c0e5a6a-0000-0000-0000-500000000000}\\", 5, true, 0},
    };
}

SimDeviceTree::Node* SimDeviceTree::Data::node(std::u16string_view instance_id) {
    for (Node& n : nodes) {
        if (same_ignoring_case(n.instance_id, instance_id)) return &n;
    }
    return nullptr;
}

SimDeviceTree::Service* SimDeviceTree::Data::service(std::u16string_view name) {
    for (Service& s : services) {
        if (same_ignoring_case(s.name, name)) return &s;
    }
    return nullptr;
}

SimDeviceTree::StoredInf* SimDeviceTree::Data::stored(std::u16string_view published_name) {
    for (StoredInf& s : store) {
        if (same_ignoring_case(s.published_name, published_name)) return &s;
    }
    return nullptr;
}

}  // namespace ostrelle::platform::sim
