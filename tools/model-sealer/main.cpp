// ostrelle-model-sealer: enciphers model files for the program's protected store and writes them
// as a C++ source file.
//
//   ostrelle-model-sealer --key HEX64 --out store.cpp --entry NAME FILE [--entry NAME FILE ...]
//
// The output is the same for the same key and files (the nonce is derived, not drawn).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio/noise/store/seal.h"

namespace {

using ostrelle::audio::noise::seal::kKeySize;

// One --entry pair. The name is handed to seal() with the content and written into the generated
// table; the file is just the path read here.
struct Entry {
    std::string name;
    std::string file;
};

// Every failure in main() leaves through here, so an unreadable input or a failed write also exits
// with 2 and prints the usage line.
int usage(const char* why) {
    std::fprintf(stderr, "ostrelle-model-sealer: %s\nusage: ostrelle-model-sealer --key HEX64 --out FILE.cpp --entry NAME FILE...\n", why);
    return 2;
}

bool parse_key(const std::string& hex, std::vector<std::uint8_t>& key) {
    // The length is checked first so that each offset 2 * i below stays inside the string.
    if (hex.size() != 2 * kKeySize) return false;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        unsigned value = 0;
        // Reads at most two characters, so byte i comes from offset 2 * i: "1f" gives 31.
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &value) != 1) return false;
        key.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

// A name is written into a string literal: only plain file-name characters are accepted.
bool plain_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string key_hex, out;
    std::vector<Entry> entries;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // A flag needs its values to be present: one for --key and --out, two for --entry. When
        // they are missing, the flag falls through to the last branch and is reported as
        // unexpected.
        if (arg == "--key" && i + 1 < argc) {
            key_hex = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (arg == "--entry" && i + 2 < argc) {
            entries.push_back({argv[i + 1], argv[i + 2]});
            i += 2;
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    std::vector<std::uint8_t> key;
    if (!parse_key(key_hex, key)) return usage("the key must be 64 hex digits");
    if (out.empty() || entries.empty()) return usage("an output file and at least one entry are needed");
    // Must succeed before the first seal() call in the loop below.
    if (!ostrelle::audio::noise::seal::ready()) return usage("libsodium could not start");

    // The whole source is built in memory and the output opened after the last entry is sealed, so
    // a bad name or missing file leaves an earlier output untouched.
    std::ostringstream text;
    text << "// Generated at build time by ostrelle-model-sealer: the enciphered model store.\n"
            "#include \"audio/noise/store/protected_store.h\"\n\n"
            "namespace ostrelle::audio::noise {\n\nnamespace {\n\n";
    for (std::size_t n = 0; n < entries.size(); ++n) {
        if (!plain_name(entries[n].name)) return usage(("bad entry name " + entries[n].name).c_str());
        std::ifstream in(entries[n].file, std::ios::binary);
        if (!in) return usage(("cannot read " + entries[n].file).c_str());
        const std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto sealed = ostrelle::audio::noise::seal::seal(
            ostrelle::audio::noise::seal::Key(key.data(), kKeySize), entries[n].name, plain);
        // The array is named by the entry's index. The table loop below rebuilds the same name
        // from the same index, so both loops must walk entries in the same order.
        text << "alignas(16) const std::uint8_t kSealed" << n << "[] = {";
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            // The cast makes the stream print a number instead of a character. Byte 24 starts the
            // second line.
            text << (i % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>(sealed[i]) << ",";
        }
        text << "\n};\n\n";
    }
    text << "const SealedEntry kEntries[] = {\n";
    for (std::size_t n = 0; n < entries.size(); ++n) {
        text << "    {\"" << entries[n].name << "\", kSealed" << n << "},\n";
    }
    text << "};\n\n}  // namespace\n\nstd::span<const SealedEntry> embedded_store() { return kEntries; }\n\n"
            "}  // namespace ostrelle::audio::noise\n";

    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << text.str();
    // Flushing here brings out a failed open or a full disk while it can still change the exit
    // code.
    if (!file.flush()) return usage(("cannot write " + out).c_str());
    return 0;
}
