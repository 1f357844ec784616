// Any bytes through the settings reader; whatever it accepts must write and read back unchanged.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf.h"
#include "config/app_config_toml.h"
#include "config/toml_writer.h"

namespace {

// NaN never equals itself, so two NaNs count as the same whatever their payload. Other values are
// compared by bits, which tells 0.0 from -0.0 where == would not.
bool same_float(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrelle::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!ostrelle::base::validate_utf8(text).has_value()) return 0;  // the store refuses such files before reading them
    const auto config = read_app_config(text);
    if (!config) return 0;
    const auto written = write_app_config(*config);
    // Rejected input is a normal result, but a record the reader has accepted must be writable.
    // The abort is what the fuzzer sees as a finding.
    if (!written) std::abort();
    auto again = read_app_config(std::string_view(*written));
    if (!again) std::abort();
    if (!same_float(again->vad_gate_threshold, config->vad_gate_threshold) ||
        !same_float(again->software_output_level_percent, config->software_output_level_percent)) {
        std::abort();
    }
    again->vad_gate_threshold = config->vad_gate_threshold;
    again->software_output_level_percent = config->software_output_level_percent;
    AppConfig expected = *config;
    // Both floats have been compared above. They are set to 0 on both sides because a NaN left in
    // would make equal records compare unequal.
    expected.vad_gate_threshold = again->vad_gate_threshold = 0;
    expected.software_output_level_percent = again->software_output_level_percent = 0;
    if (!(*again == expected)) std::abort();
    return 0;
}
