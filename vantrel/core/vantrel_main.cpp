/*
 * Reads the command line, installs or removes one device and turns the outcome into the process
 * exit code. The line holds the options, then the device id, then the INF path, and run() takes
 * them in that order with next_token. Nothing on the machine is changed until the whole line has
 * been accepted. From then on the -e switch counts for error and warning boxes.
 */
#include "vantrel/core/vantrel_main.h"

#include "vantrel/core/token.h"

namespace ostrelle::vantrel {

// The switches and the instance path live in this one object, so each call starts with a clean
// set.
int vantrel_main(VantrelSystem& system) {
    Vantrel vantrel(system);
    return vantrel.run();
}

// Exit codes: 0 done, 1 usage shown, 2 bad command line, 3 no full INF path, 4 install or removal
// failed, 5 done but a reboot is needed, 6 device already installed, 7 Windows too old.
int Vantrel::run() {
    const setup::OsVersion version = system_.boxes.os_version();
    // Platform id 2 is the Windows NT family.
    if (version.platform_id != 2 || version.major < 5) {
        messages_.error_box(u"OS versions before 5.0 (Windows 2000) are not supported", {});
        return 7;
    }

    const std::u16string line = system_.boxes.command_line();
    // A view into `line`, which must live as long as the parsing does.
    const std::u16string_view text = line;
    // No readable program name leaves no argument text: the usage box, as for an empty one.
    std::size_t at = next_token(text, 0).value_or(text.size());
    while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
    if (at >= text.size()) {
        system_.boxes.message_box(kUsageText, u"Information", setup::kMbOk | setup::kMbIconInformation);
        return 1;
    }

    instance_path.clear();
    // One flag per letter, indexed from 'a', so 'r' uses entry 17.
    bool seen[26] = {};
    bool install = false;
    bool remove = false;
    // Options come first: the first word without a dash ends them. Each needs its own dash, so in
    // "-ir" the r would be read as the start of the device id.
    while (at < text.size() && text[at] == u'-') {
        if (at + 1 >= text.size()) {
            messages_.error_box(u"Missing option letter after the dash", {});
            return 2;
        }
        const char16_t letter = text[at + 1];
        at += 2;
        // Also keeps the index into `seen` between 0 and 25.
        if (letter < u'a' || letter > u'z') {
            messages_.error_box(u"\"-%c\" must be a letter", {letter});
            return 2;
        }
        if (seen[letter - u'a']) {
            messages_.error_box(u"Option \"-%c\" specified multiple times", {letter});
            return 2;
        }
        switch (letter) {
            case u'e':
                // Has no effect yet: mistakes further along the line are still shown.
                messages_.no_error_boxes = true;
                break;
            case u'q':
                messages_.no_info_boxes = true;
                break;
            case u'i':
                install = true;
                break;
            case u'r':
                remove = true;
                break;
            case u'h': {
                std::u16string path;
                // The path is a token of its own, quoted if it holds spaces; an empty pair of
                // quotes is refused.
                const auto after = next_token(text, at, &path);
                if (!after || path.empty()) {
                    messages_.error_box(u"No instance path", {});
                    return 2;
                }
                if (path.size() >= kInstancePathBuffer) {
                    messages_.error_box(u"Instance path is too long", {});
                    return 2;
                }
                instance_path = std::move(path);
                at = *after;
                break;
            }
            default:
                messages_.error_box(u"Invalid option \"-%c\"", {letter});
                return 2;
        }
        seen[letter - u'a'] = true;
        while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
    }
    // Equal means both or neither were given; exactly one is required.
    if (install == remove) {
        messages_.error_box(u"Invalid -i/-r option combination", {});
        return 2;
    }
    std::u16string device_id;
    const auto after_id = next_token(text, at, &device_id);
    if (!after_id) {
        messages_.error_box(u"Device id not specified", {});
        return 2;
    }
    if (device_id.size() >= kDeviceIdBuffer) {
        messages_.error_box(u"Device id is too long", {});
        return 2;
    }
    std::u16string inf_path;
    const auto after_inf = next_token(text, *after_id, &inf_path);
    if (!after_inf) {
        // The INF path is needed only to install. A removal goes on without it, and if one is
        // given only its length is checked.
        if (install) {
            messages_.error_box(u"INF file not specified", {});
            return 2;
        }
        inf_path.clear();
    } else if (inf_path.size() >= kInfPathBuffer) {
        messages_.error_box(u"INF file path is too long", {});
        return 2;
    }
    messages_.command_line_parsed = true;

    std::u16string full_inf_path;
    if (install) {
        auto full = system_.files.full_path(inf_path);
        // A full path that does not fit its buffer is refused like a failed lookup.
        const std::uint32_t error = !full ? full.error() : full->size() >= kFullInfPathBuffer ? setup::win::kFilenameTooLong : 0;
        if (error != 0) {
            messages_.error_box(u"Cannot get full path for %s (%s)",
                                {std::u16string_view(inf_path), messages_.error_text(error)});
            return 3;
        }
        full_inf_path = std::move(*full);
        // If the list can't be opened, a box says so and the installation goes on without this
        // check.
        if (auto devices = devices_.open_present_devices()) {
            const bool found = devices_.find_device(*devices, device_id).has_value();
            // The list is released before the box waits for the user or the installation starts.
            devices.reset();
            if (found) {
                messages_.error_box(u"Device for %s already installed", {std::u16string_view(device_id)});
                return 6;
            }
        }
    }

    bool reboot_needed = false;
    const bool done = install ? install_device(device_id, full_inf_path, reboot_needed)
                              : remove_device(device_id, reboot_needed);
    // No box is raised here; remove_device, for one, reports its own failures.
    if (!done) return 4;
    std::u16string success = install ? u"Device installed successfully" : u"Device uninstalled successfully";
    std::uint32_t style = setup::kMbOk | setup::kMbIconInformation;
    int code = 0;
    if (reboot_needed) {
        success += u" but reboot is required";
        style = setup::kMbOk | setup::kMbIconWarning;
        code = 5;
    }
    // Plain success is hidden by -q alone. The reboot notice matters more, so it takes both -q and
    // -e to hide it; exit code 5 reports it in any case.
    const bool show = reboot_needed ? !(messages_.no_info_boxes && messages_.no_error_boxes) : !messages_.no_info_boxes;
    if (show) messages_.result_box(style, u"%s", {std::u16string_view(success)});
    return code;
}

}  // namespace ostrelle::vantrel
