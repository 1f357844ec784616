// COM, the default endpoints and the audio policy client on the simulated machine: the defaults are
// the machine's audio endpoints' (SimAudio); the session says which policy interfaces the system
// offers and whether Windows keeps what is set; apartments are counted per thread, so that a test
// sees whether every successful CoInitializeEx was balanced.
#include <thread>

#include "platform/sim/sim_audio.h"
#include "setup_common/sim/sim_seams.h"
#include "setup_common/text16.h"

namespace ostrelle::setup::sim {

using F = SimSetupFaults;
using platform::AudioFlow;
using platform::AudioRole;

namespace {

// Builds the name by which faults are aimed at one row, such as "render/console". Looking up a
// default, reading its id and setting a default all use this spelling. A role that is neither
// console nor multimedia is labelled communications.
std::string row_label(AudioFlow flow, AudioRole role) {
    std::string label = flow == AudioFlow::Render ? "render/" : "capture/";
    label += role == AudioRole::Console ? "console" : role == AudioRole::Multimedia ? "multimedia" : "communications";
    return label;
}

// Keeps the label of the row it was requested for, because one endpoint may be the default of
// several roles and a fault on reading the id can still be aimed at just one of them.
class SimEndpoint final : public AudioEndpoint {
public:
    SimEndpoint(SimSetup& setup, platform::AudioEndpointRef endpoint, std::string label)
        : setup_(setup), endpoint_(std::move(endpoint)), label_(std::move(label)) {}
    HrResult<std::u16string> id() override {
        if (auto code = setup_.machine().faults().take(F::kEndpointId, label_)) return hr_failure(SimSetup::hr_error(*code));
        auto id = endpoint_->id();
        if (!id) return hr_failure(HrError{id.error().code, id.error().message});
        return *id;
    }

private:
    SimSetup& setup_;
    platform::AudioEndpointRef endpoint_;
    std::string label_;
};

class SimEnumerator final : public DeviceEnumerator {
public:
    explicit SimEnumerator(SimSetup& setup) : setup_(setup) {}
    HrResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow, Role role) override {
        const auto audio_flow = flow == DataFlow::Render ? AudioFlow::Render : AudioFlow::Capture;
        // The role is carried over by its number, so Role and AudioRole must keep the same
        // numbering. A change in one alone would silently pick another row.
        const auto audio_role = static_cast<AudioRole>(static_cast<std::uint8_t>(role));
        const std::string label = row_label(audio_flow, audio_role);
        if (auto code = setup_.machine().faults().take(F::kDefaultEndpoint, label)) {
            return hr_failure(SimSetup::hr_error(*code));
        }
        auto endpoint = setup_.machine().audio().default_endpoint(audio_flow, audio_role);
        if (!endpoint) return hr_failure(HrError{endpoint.error().code, endpoint.error().message});
        // The machine can succeed with a null endpoint when there is no default; callers get
        // kNotFound for that, so a successful result here holds an endpoint.
        if (!*endpoint) return hr_failure(SimSetup::hr_error(hr::kNotFound));
        return std::make_unique<SimEndpoint>(setup_, std::move(*endpoint), label);
    }

private:
    SimSetup& setup_;
};

class SimPolicyConfig final : public PolicyConfig {
public:
    explicit SimPolicyConfig(SimSetup& setup) : setup_(setup) {}
    HrStatus set_default_endpoint(std::u16string_view id, Role role) override {
        const std::string text = narrow(up_to_nul(id));
        auto& audio = setup_.machine().audio();
        // The endpoint's flow, as the policy client finds it from the id.
        std::optional<AudioFlow> flow;
        if (auto list = audio.endpoints(AudioFlow::All, platform::endpoint_state::all)) {
            for (std::uint32_t i = 0; i < (*list)->count(); ++i) {
                auto endpoint = (*list)->item(i);
                if (!endpoint) continue;
                auto endpoint_id = (*endpoint)->id();
                if (endpoint_id && narrow(*endpoint_id) == text) flow = (*endpoint)->flow();
            }
        }
        const auto audio_role = static_cast<AudioRole>(static_cast<std::uint8_t>(role));
        const std::string label = flow ? row_label(*flow, audio_role) : std::string("unknown");
        // The fault is asked for before the missing flow is reported, so a test can also choose
        // the error for an id that matches nothing, under the label "unknown".
        if (auto code = setup_.machine().faults().take(F::kSetDefault, label)) return hr_failure(SimSetup::hr_error(*code));
        if (!flow) return hr_failure(SimSetup::hr_error(hr::kNotFound));
        // The request is recorded even when the session says to ignore it, and the caller gets
        // success both ways. Only reading the default again shows whether the change took effect.
        const bool ignored = setup_.machine().session().with([&](auto& data) {
            data.policy_sets.emplace_back(text, static_cast<std::uint32_t>(role));
            return data.policy_ignores_sets;
        });
        if (!ignored) audio.set_default(*flow, audio_role, text);
        return {};
    }

private:
    SimSetup& setup_;
};

class SimPolicyClient final : public PolicyClient {
public:
    explicit SimPolicyClient(SimSetup& setup) : setup_(setup) {}
    HrResult<std::unique_ptr<PolicyConfig>> query(PolicyInterface which) override {
        // Anything other than First is treated as the second interface. The two are offered
        // independently, so a caller can be refused one with kNoInterface and still get the other.
        const bool first = which == PolicyInterface::First;
        if (auto code = setup_.machine().faults().take(F::kQueryPolicy, first ? "first" : "second")) {
            return hr_failure(SimSetup::hr_error(*code));
        }
        const bool offered = setup_.machine().session().with(
            [&](auto& data) { return first ? data.policy_first_interface : data.policy_second_interface; });
        if (!offered) return hr_failure(SimSetup::hr_error(hr::kNoInterface));
        return std::make_unique<SimPolicyConfig>(setup_);
    }

private:
    SimSetup& setup_;
};

// Holds no state of its own: the apartment counts and the policy switches live in the session, so
// every instance made for the same setup sees the same ones.
class SimAudioSystem final : public AudioSystem {
public:
    explicit SimAudioSystem(SimSetup& setup) : setup_(setup) {}

    std::uint32_t co_initialize() override {
        // An injected failure returns before anything is counted, so the caller must not balance
        // it with co_uninitialize. The same holds for kChangedMode below.
        if (auto code = setup_.machine().faults().take(F::kCoInitialize)) return *code;
        const auto me = std::this_thread::get_id();
        const bool other_apartment = setup_.machine().session().with([&](auto& data) {
            if (data.single_threaded.count(me) != 0) return true;
            // Each success counts, repeated calls on one thread included: two calls bring the
            // count to 2, and two calls of co_uninitialize are needed to remove the entry.
            ++data.com_counts[me];
            return false;
        });
        if (other_apartment) return hr::kChangedMode;
        // The machine's audio endpoints check COM on the calling thread as Windows does.
        (void)setup_.machine().audio().ensure_com_initialized();
        return hr::kOk;
    }

    void co_uninitialize() override {
        const auto me = std::this_thread::get_id();
        setup_.machine().session().with([&](auto& data) {
            // The entry has to go at zero because com_ready tests for its presence, not its value.
            // Call this once per successful co_initialize and on the same thread; without one, an
            // entry with a count other than zero would stay behind.
            if (--data.com_counts[me] == 0) data.com_counts.erase(me);
        });
    }

    HrError error(std::uint32_t hresult) override { return SimSetup::hr_error(hresult); }

    HrResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
        if (auto code = setup_.machine().faults().take(F::kCreateEnumerator)) return hr_failure(SimSetup::hr_error(*code));
        if (!com_ready()) return hr_failure(SimSetup::hr_error(0x800401F0));  // CO_E_NOTINITIALIZED
        return std::make_unique<SimEnumerator>(setup_);
    }

    HrResult<std::unique_ptr<PolicyClient>> create_policy_client() override {
        if (auto code = setup_.machine().faults().take(F::kCreatePolicyClient)) {
            return hr_failure(SimSetup::hr_error(*code));
        }
        if (!com_ready()) return hr_failure(SimSetup::hr_error(0x800401F0));
        // Registration is looked at only once COM is ready on this thread, so a caller that
        // skipped co_initialize gets the COM error even when the class is not registered either.
        const bool registered = setup_.machine().session().with([](auto& data) { return data.policy_client_registered; });
        if (!registered) return hr_failure(SimSetup::hr_error(hr::kClassNotRegistered));
        return std::make_unique<SimPolicyClient>(setup_);
    }

private:
    // A thread is ready through its own counted call or because the session lists it as
    // single-threaded. In the latter case co_initialize fails with kChangedMode, yet objects can
    // still be created.
    bool com_ready() {
        const auto me = std::this_thread::get_id();
        return setup_.machine().session().with(
            [&](auto& data) { return data.com_counts.count(me) != 0 || data.single_threaded.count(me) != 0; });
    }

    SimSetup& setup_;
};

}  // namespace

// The system, and the objects obtained from it, keep a reference to the setup, which must outlive
// them all.
std::unique_ptr<AudioSystem> make_audio_system(SimSetup& setup) {
    return std::make_unique<SimAudioSystem>(setup);
}

}  // namespace ostrelle::setup::sim
