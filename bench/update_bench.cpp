// Update packages: verifying a 200 MiB package in both signature forms, and what a 200 MiB
// download holds in memory (the package once: one buffer, sized from the announced length, moved
// on to verification).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "../tests/update/minisign_signer.h"
#include "update/checker.h"
#include "update/signature.h"

namespace {

using namespace ostrelle;

// The package is 209715200 bytes, exactly 3200 chunks of 65536. MemoryServer sends whole chunks
// only, so the package size must stay a multiple of the chunk size for the body to match the
// announced length.
constexpr std::size_t kPackageBytes = 200u << 20;
constexpr std::size_t kChunkBytes = 64u << 10;

// Fills the package from a linear congruential generator with a fixed seed, so every run verifies
// the same bytes. The top byte is used because the low bits of such a generator repeat after short
// periods. The unsigned overflow wraps by definition.
std::vector<std::uint8_t> make_package() {
    std::vector<std::uint8_t> bytes(kPackageBytes);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// An argument of 1 selects the prehashed form and 0 the legacy one. Building and signing the
// package happen before the loop and are not timed.
void BM_VerifyPackage(benchmark::State& state) {
    const bool prehashed = state.range(0) != 0;
    const auto package = make_package();
    const update::testing::MinisignSigner signer;
    const std::string signature = signer.sign(package, prehashed);
    const std::string key = signer.public_key();
    for (auto _ : state) {
        auto verified = update::verify_minisign(package, signature, key);
        if (!verified) state.SkipWithError(verified.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
    state.SetLabel(prehashed ? "ED (BLAKE2b-512 of the package)" : "Ed (legacy, the package itself)");
}
// The iteration count is fixed at two, so the library does not repeat a pass over 200 MiB until
// its usual minimum time is reached.
BENCHMARK(BM_VerifyPackage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// Serves a body of kPackageBytes with its length, in chunks, from one reused buffer.
class MemoryServer final : public platform::HttpClient {
public:
    // Calls on_head first, with the full length, so the receiver can size its buffer before any
    // data arrives, then on_chunk until the body is sent. If either handler returns false, the
    // transfer ends as Cancelled.
    tl::expected<platform::HttpHead, platform::HttpError> get(std::string_view, const std::vector<platform::HttpHeader>&,
                                                              const platform::HttpHeadHandler& on_head,
                                                              const platform::HttpChunkHandler& on_chunk) override {
        platform::HttpHead head{200, "OK", kPackageBytes};
        if (!on_head(head)) return tl::unexpected(platform::HttpError{platform::HttpFailure::Cancelled, "stopped"});
        std::vector<std::uint8_t> chunk(kChunkBytes, 0x5a);
        for (std::size_t sent = 0; sent < kPackageBytes; sent += kChunkBytes) {
            if (!on_chunk(chunk)) return tl::unexpected(platform::HttpError{platform::HttpFailure::Cancelled, "stopped"});
        }
        return head;
    }
};

// Refuses every launch with access_denied, so the benchmark cannot start an installer.
class NoInstaller final : public platform::InstallerLauncher {
public:
    platform::SystemResult<std::filesystem::path> launch(std::span<const std::uint8_t>, std::string_view) override {
        return platform::system_failure(platform::win_error::access_denied);
    }
};

class NoHost final : public update::UpdateHost {
public:
    void emit_to_all(std::string_view, const base::Json&) override {}
    void restart() override {}
    void exit(int) override {}
    std::filesystem::path app_data_dir() const override { return {}; }
};

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
double status_kib(const std::string& field) {
    // Reads the first word of each line and compares it with the field name plus a colon. On a
    // match the number that follows is returned and the unit is left unread; otherwise the rest of
    // the line is skipped. A missing field gives 0.
    std::ifstream in("/proc/self/status");
    std::string name;
    double value = 0;
    while (in >> name) {
        if (name == field + ":") {
            in >> value;
            return value;
        }
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

// Downloads through the real updater plugin from MemoryServer, then verifies the result. The peak
// resident size, the buffer's capacity and the buffer's address together show whether a second
// copy of the package was made.
void BM_DownloadHoldsThePackageOnce(benchmark::State& state) {
    MemoryServer server;
    NoInstaller installer;
    NoHost host;
    const update::testing::MinisignSigner signer;
    update::UpdaterConfig config = update::default_updater_config();
    config.endpoints = {"https://updates.test/manifest"};
    config.public_key = signer.public_key();
    update::HttpUpdaterPlugin plugin(config, server, installer, host);
    auto updater = plugin.build();
    // The signature covers the same 0x5a bytes that MemoryServer sends, and its trusted comment
    // carries the same version as the release. The vector signed here is a temporary, gone before
    // the loop starts, so it is not held during the download.
    const update::Release release{"3.4.0", std::nullopt, std::nullopt, "https://updates.test/p.exe",
                                  signer.sign(std::vector<std::uint8_t>(kPackageBytes, 0x5a), true,
                                              update::release_trusted_comment("3.4.0", update::platform_key(config)))};
    for (auto _ : state) {
        // Resets the peak so that it shows this download alone.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // The baseline is read right before the download, so peak_growth_MiB leaves out what the
        // process already held.
        const double rss_before = status_kib("VmRSS");
        auto package = (*updater)->download(release, [](std::uint64_t, std::optional<std::uint64_t>) {});
        // Read before verify runs, so the peak belongs to the download alone.
        const double peak = status_kib("VmHWM");
        state.counters["package_MiB"] = static_cast<double>(package->bytes.size()) / (1 << 20);
        // A buffer sized once from the announced length has a capacity close to the package size;
        // one grown by repeated reallocation could show clearly more.
        state.counters["buffer_MiB"] = static_cast<double>(package->bytes.capacity()) / (1 << 20);
        state.counters["peak_growth_MiB"] = (peak - rss_before) / 1024;
        // The address is kept before the package is moved away. It is only compared later, never
        // read through.
        const std::uint8_t* data = package->bytes.data();
        auto verified = (*updater)->verify(std::move(*package), release);
        if (!verified) state.SkipWithError(verified.error().message.c_str());
        // 1 when the verified package is the downloaded buffer itself, not a copy.
        state.counters["verified_in_place"] = verified && verified->bytes().data() == data ? 1 : 0;
    }
    // Each iteration counts one package, but the timed loop holds both the download and the
    // verification, so the rate is for the two together.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}
BENCHMARK(BM_DownloadHoldsThePackageOnce)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
