// A stand-in for a program that the product runs: it prints what its arguments ask for, in the
// order given, and exits with the code asked for. Built for both machines from this one source.
//
//   --out TEXT        TEXT and a line feed on standard output
//   --err-bytes N     N bytes of filler on standard error, in 64 KiB writes
//   --out-bytes N     N bytes of filler on standard output
//   --echo-args       every argument after this one on its own line, as <argument>
//   --exit N          the exit code (default 0)
//
// Run as a tool is run, with the single argument "install", it plays the file beside itself named
// "<its path>.script" instead: a first line "<exit code> <bytes of filler on standard error>",
// then what it prints on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void filler(std::FILE* stream, long long bytes) {
    static char chunk[65536];
    std::memset(chunk, 'x', sizeof chunk);
    while (bytes > 0) {
        const std::size_t n = bytes < static_cast<long long>(sizeof chunk) ? static_cast<std::size_t>(bytes) : sizeof chunk;
        std::fwrite(chunk, 1, n, stream);
        bytes -= static_cast<long long>(n);
    }
    std::fflush(stream);
}

}  // namespace

int play_script(const char* self) {
    const std::string path = std::string(self) + ".script";
    std::FILE* script = std::fopen(path.c_str(), "rb");
    if (script == nullptr) {
        std::fprintf(stderr, "no script at %s\n", path.c_str());
        return 99;
    }
    int exit_code = 0;
    long long err_bytes = 0;
    if (std::fscanf(script, "%d %lld", &exit_code, &err_bytes) != 2) return 98;
    std::fgetc(script);  // the line feed
    filler(stderr, err_bytes / 2);
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, script)) > 0) std::fwrite(chunk, 1, got, stdout);
    std::fflush(stdout);
    std::fclose(script);
    filler(stderr, err_bytes - err_bytes / 2);
    return exit_code;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "install") return play_script(argv[0]);
    int exit_code = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        if (option == "--out" && has_value) {
            std::fputs(argv[++i], stdout);
            std::fputs("\n", stdout);
            std::fflush(stdout);
        } else if (option == "--err-bytes" && has_value) {
            filler(stderr, std::atoll(argv[++i]));
        } else if (option == "--out-bytes" && has_value) {
            filler(stdout, std::atoll(argv[++i]));
        } else if (option == "--exit" && has_value) {
            exit_code = std::atoi(argv[++i]);
        } else if (option == "--echo-args") {
            for (++i; i < argc; ++i) std::printf("<%s>\n", argv[i]);
            std::fflush(stdout);
        }
    }
    return exit_code;
}
