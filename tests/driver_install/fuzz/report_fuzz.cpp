// Any bytes as the setup tool's standard output: the reader never fails on them, and a report it
// finds is one that its own line reads alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf.h"
#include "driver_install/windows/helper_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelle::driver_install;
    const std::string text = ostrelle::base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto report = find_helper_report(text);
    const auto line = parse_helper_report_line(text);
    // A whole input that is one report line is found as that report.
    if (line && text.find('\n') == std::string::npos) {
        if (!report || !(*report == *line)) std::abort();
    }
    return 0;
}
