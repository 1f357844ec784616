// Saves two different settings records into the folder given, one after the other, until killed.
#include <string>

#include "config/store.h"
#include "platform/sim/sim_files.h"
#include "save_loop_records.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path dir = argv[1];
    const auto records = ostrelle::config::testing::save_loop_records();
    ostrelle::platform::sim::SimFiles files;
    const ostrelle::config::ConfigStore store(files);
    for (unsigned long i = 0;; ++i) {
        if (!store.save(records[i % 2], dir)) return 1;
    }
}
