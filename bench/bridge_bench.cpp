// A command's round trip over the pages' WebSocket: page -> server -> core -> reply -> page, with a
// core that answers at once, so the figure is the bridge's own cost. Prints p50 and p99.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/shell/server/bridge_client.h"
#include "platform/shell/server/loopback_server.h"

namespace {

using namespace ostrelle;

// Answers inside invoke by moving the arguments straight into the reply, so no core work or thread
// change adds to the figure. It sends no events, which leaves the reply as the one message the
// core produces per call.
struct EchoCore final : platform::shell::BridgeCore {
    void invoke(const std::string&, const std::string&, base::Json args, platform::shell::ReplyFn reply) override {
        reply(true, std::move(args));
    }
    void connected(const std::string&, platform::shell::EventSendFn) override {}
    void disconnected(const std::string&) override {}
};

void BM_CommandRoundTrip(benchmark::State& state) {
    // Declared before the server, which holds a pointer to it, so it is destroyed after the
    // server.
    EchoCore core;
    auto server = platform::shell::server::LoopbackServer::start({&app::pages::embedded_pages(), &core, platform::shell::server::kMaxBridgeMessage, {}});
    if (!server) {
        state.SkipWithError(server.error().message().c_str());
        return;
    }
    testing::BridgeClient client;
    const std::string token = (*server)->register_window("main");
    if (!client.open((*server)->port(), "/bridge?ow=" + token, fmt::format("127.0.0.1:{}", (*server)->port()), (*server)->origin())) {
        state.SkipWithError("the bridge refused the connection");
        return;
    }
    // The id can stay 1 because the loop waits for each reply before it sends the next call.
    const std::string call = R"({"id":1,"cmd":"set_muted","args":{"muted":true}})";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        client.send(call);
        auto reply = client.receive();
        benchmark::DoNotOptimize(reply);
        // The elapsed time is computed before push_back runs, so growth of the vector does not
        // enter the sample.
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 1000 samples the sorted indices are 500 and 990; with one sample both are 0. At least
    // one iteration must have run.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    client.close();
}
// Real time is used because much of a round trip is spent waiting for the server's side, which
// this thread's processor time would miss.
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
