// The noise processor once its stream runs, as the real-time DSP thread calls it.
#include <cmath>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/fake_session.h"
#include "audio/noise/processor/noise_cancellation.h"
#include "support/alloc_counter.h"
#include "support/lock_counter.h"

namespace ostrelle::audio::noise {
namespace {

// Outside the test, so that the compiler cannot leave the allocation out.
std::unique_ptr<int> kept;

// The DSP worker's call, and the guide's, once the stream runs: the processor, the model step, the
// sidecar, the gate and the meters' offer allocate nothing and take no lock (the model's own run
// is a session that does neither).
TEST(NoiseCancellation, AStreamInStepAllocatesNothingAndTakesNoLock) {
    {
        ostrelle::testing::AllocationCount sees_allocations;
        ostrelle::testing::LockCount sees_locks;
        std::mutex m;
        m.lock();
        m.unlock();
        kept = std::make_unique<int>(1);
        EXPECT_EQ(sees_allocations.allocations(), 1u);
        EXPECT_EQ(sees_locks.locks(), 1u);
    }
    NoiseCancellation processor{kEmbeddedModelSource, [](const std::optional<std::string>&)
                                    -> base::Result<std::unique_ptr<NoiseModelRuntime>> {
                                        auto sidecar = std::make_unique<VadSidecar>();
                                        sidecar->session = testing::make_quiet_vad_session(2.0f);
                                        return std::make_unique<NoiseModelRuntime>(testing::make_quiet_noise_session(),
                                                                                   std::move(sidecar));
                                    }};
    processor.set_enabled(true);
    processor.set_vad_gate(VadGateSettings{true, 0.5f, 300});
    processor.load_model();
    ASSERT_TRUE(processor.is_active());
    auto [sender, receiver] = visualization::make_visualization_slot();
    const std::vector<std::int16_t> in = [] {
        std::vector<std::int16_t> v(kHop);
        for (std::size_t n = 0; n < kHop; ++n) v[n] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * n));
        return v;
    }();
    std::vector<float> out(kHop);
    for (const bool guide : {false, true}) {
        SCOPED_TRACE(guide ? "with metrics" : "as the DSP worker calls it");
        for (int i = 0; i < 12; ++i) processor.process_frame(in, out, guide, guide, guide ? nullptr : &sender);
        (void)receiver.try_recv();
        std::size_t offered = 0;
        ostrelle::testing::AllocationCount allocations;
        ostrelle::testing::LockCount locks;
        for (int i = 0; i < 40; ++i) {
            processor.process_frame(in, out, guide, guide, guide ? nullptr : &sender);
            if (receiver.try_recv()) ++offered;
        }
        EXPECT_EQ(allocations.allocations(), 0u);
        EXPECT_EQ(allocations.frees(), 0u);
        EXPECT_EQ(locks.locks(), 0u);
        EXPECT_EQ(processor.failure_count(), 0u);
        EXPECT_EQ(offered, guide ? 0u : 20u) << "one model frame a pair";
    }
}

}  // namespace
}  // namespace ostrelle::audio::noise
