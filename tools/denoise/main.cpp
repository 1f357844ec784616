/*
 * Passes the arguments, without the program name, and a model loader to the denoise tool, prints
 * any error to stderr and returns the exit code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "audio/noise/store/load_model.h"
#include "denoise.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::string error;
    const int code = ostrelle::tools::run_denoise(
        arguments, [](const std::optional<std::string>& name) { return ostrelle::audio::noise::load_noise_model(name); }, error);
    if (code != 0) std::fprintf(stderr, "ostrelle-denoise: %s\n", error.c_str());
    return code;
}
