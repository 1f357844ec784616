// Saves two different settings records into the folder given, one after the other, until killed.
#include <string>

#include "config/store.h"
#include "save_loop_records.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path dir = argv[1];
    const auto records = ostrelle::config::testing::save_loop_records();
    for (unsigned long i = 0;; ++i) {
        if (!ostrelle::config::save_config(records[i % 2], dir)) return 1;
    }
}
