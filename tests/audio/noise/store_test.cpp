/*
 * Follows a model from its manifest to a session: the JSON is parsed, an entry is selected, its
 * contract is checked, the sealed file is opened and the plain bytes go to the engine. The
 * manifest tests stop before the store, while the load tests run the whole path through
 * StoreFixture, with files sealed by the test and a fake engine whose sessions are queued in
 * advance. WipeCheckingAllocator takes over the process-wide allocator to see that plain model
 * bytes are zeroed before they are returned. It has to be created before a load and outlive each
 * buffer handed out.
 */
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/fake_session.h"
#include "audio/noise/store/load_model.h"
#include "audio/noise/store/manifest.h"
#include "audio/noise/store/protected_store.h"

namespace ostrelle::audio::noise {
namespace {

// --- manifest --------------------------------------------------------------------------------

const char* kContract =
    R"("contract": {"version": 2, "fft_size": 960, "num_erb_bins": 32, "num_df_bins": 96, "conv_lookahead": 4,
        "df_lookahead": 4, "df_order": 7, "df_pathway_history_frames": 5, "recurrent_state_shape": [3, 8, 64]})";

// `extra` lands in the middle of the object, so it must end with a comma, as in `"description":
// "b", `. The contract comes last and must not.
std::string entry(const std::string& name, const std::string& extra = "", const std::string& contract = kContract) {
    return R"({"name": ")" + name + R"(", "path": "v3.onnx", "sample_rate": 48000, "frame_size": 480, )" + extra +
           contract + "}";
}

TEST(Manifest, TheEmbeddedOneSelectsV3AndMeetsTheContract) {
    auto manifest = parse_manifest(embedded_manifest());
    ASSERT_TRUE(manifest) << manifest.error().chain();
    auto chosen = select_model(*manifest, std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ((*chosen)->name, "v3");
    EXPECT_EQ((*chosen)->path, "v3.onnx");
    // The voice model is named in the same entry, which is how the loader learns that a second
    // file belongs to this model.
    EXPECT_EQ((*chosen)->vad_path, std::optional<std::string>("vad_v3.onnx"));
    EXPECT_TRUE(check_contract(**chosen));
}

TEST(Manifest, ParseErrorsNameTheirReason) {
    struct Case {
        std::string text;
        std::string reason;  // part of the cause's text
    };
    // The number cases sit on the edges of the type: −1, then 4294967296, one more than 32
    // unsigned bits hold, then 48000.0, refused for its form although its value is whole.
    // Repeating a key is an error too, at the top level and inside an entry, where `extra`
    // supplies a second frame_size.
    const std::vector<Case> cases = {
        {"{", "parse"},
        {R"({"models": []} x)", ""},
        {R"({"models": [], "models": []})", "models"},
        {R"({"default_model": "v3"})", "`models`: missing"},
        {R"({"models": [)" + entry("v3", R"("frame_size": 480, )") + "]}", "frame_size"},
        {R"({"models": [{"name": "v3", "path": "p", "sample_rate": -1, "frame_size": 480, )" + std::string(kContract) + "}]}",
         "`sample_rate`: expected a non-negative integer"},
        {R"({"models": [{"name": "v3", "path": "p", "sample_rate": 4294967296, "frame_size": 480, )" + std::string(kContract) + "}]}",
         "`sample_rate`: number out of range"},
        {R"({"models": [{"name": "v3", "path": "p", "sample_rate": 48000.0, "frame_size": 480, )" + std::string(kContract) + "}]}",
         "`sample_rate`: expected a non-negative integer"},
        {R"({"models": [{"name": 3, "path": "p", "sample_rate": 48000, "frame_size": 480, )" + std::string(kContract) + "}]}",
         "`name`: expected a string"},
        {R"({"models": [)" + entry("v3", "", R"("contract": {"version": 2})") + "]}", "`fft_size`: missing"},
        {R"({"models": [)" + entry("v3", "", std::string(kContract).replace(std::string(kContract).find("[3, 8, 64]"), 10, "[3, 8]")) + "]}",
         "recurrent_state_shape"},
    };
    for (const Case& c : cases) {
        auto m = parse_manifest(c.text);
        ASSERT_FALSE(m) << c.text;
        // The outer message is the same for each case, so the reason has to be looked for in the
        // cause, whose presence is checked before it is read.
        EXPECT_EQ(m.error().message(), "Failed to parse embedded model manifest JSON") << c.text;
        ASSERT_NE(m.error().cause(), nullptr);
        EXPECT_NE(m.error().cause()->chain().find(c.reason), std::string::npos) << c.text << " → " << m.error().chain();
    }
}

TEST(Manifest, SelectionByNameDefaultOrFirst) {
    struct Case {
        std::string models;
        std::string default_model;  // JSON value or empty for none
        std::optional<std::string> requested;
        std::string chosen_description;  // or the error
    };
    const std::string a = entry("a", R"("description": "first a", )");
    const std::string a2 = entry("a", R"("description": "second a", )");
    const std::string b = entry("b", R"("description": "b", )");
    // A requested name beats the default, even a default that does not exist: with default "c" and
    // request "a", "a" is chosen. A default of null counts as none, and then the first entry wins.
    // A name that is asked for and missing is an error, with no fallback. Of two entries with one
    // name, the earlier is taken.
    const std::vector<Case> cases = {
        {a + "," + a2, "", std::nullopt, "first a"},
        {b + "," + a, "", std::nullopt, "b"},
        {b + "," + a + "," + a2, R"("a")", std::nullopt, "first a"},
        {b + "," + a, "null", std::nullopt, "b"},
        {b + "," + a, R"("c")", std::nullopt, "Default model 'c' not found in manifest"},
        {b + "," + a, R"("c")", std::string("a"), "first a"},
        {b, "", std::string("z"), "Model 'z' not found in manifest"},
        {"", "", std::nullopt, "No models found in manifest"},
    };
    for (const Case& c : cases) {
        std::string text = R"({"models": [)" + c.models + "]";
        if (!c.default_model.empty()) text += R"(, "default_model": )" + c.default_model;
        // Added to each case, so every parse here also shows that an unknown key is skipped.
        text += R"(, "unknown_key": {"ignored": true}})";
        auto m = parse_manifest(text);
        ASSERT_TRUE(m) << text << ": " << m.error().chain();
        auto chosen = select_model(*m, c.requested);
        // The description is compared, not the name, since two of the entries are both called "a".
        EXPECT_EQ(chosen ? *(*chosen)->description : chosen.error().message(), c.chosen_description) << text;
    }
}

TEST(Manifest, ContractChecksInOrder) {
    struct Case {
        std::string extra;
        std::string contract;
        std::string error;  // empty: passes
    };
    // Replaces the ten characters of the state shape, so the JSON stays valid and only the last
    // dimension is wrong.
    std::string small_state = kContract;
    small_state.replace(small_state.find("[3, 8, 64]"), 10, "[3, 8, 32]");
    // callback_hops may be left out or be 2. A mismatch in the contract itself reports all its
    // values at once, not just the one that differs.
    const std::vector<Case> cases = {
        {"", kContract, ""},
        {R"("callback_hops": 2, )", kContract, ""},
        {R"("callback_hops": 3, )", kContract, "model callback_hops=3 is unsupported; expected 2"},
        {"", small_state,
         "unsupported model contract: version=2, fft_size=960, erb_bins=32, df_bins=96, conv_lookahead=4, df_lookahead=4, "
         "df_order=7, df_pathway_history=5, recurrent_state=[3, 8, 32]"},
    };
    for (const Case& c : cases) {
        auto m = parse_manifest(R"({"models": [)" + entry("v3", c.extra, c.contract) + "]}");
        ASSERT_TRUE(m) << m.error().chain();
        auto status = check_contract(m->models.front());
        EXPECT_EQ(status ? std::string() : status.error().message(), c.error);
    }
    NoiseModelEntry e = parse_manifest(R"({"models": [)" + entry("v3") + "]}")->models.front();
    // Both fields are wrong at first, and only the sample rate is reported. Once it is put right,
    // the frame size error behind it appears, which fixes the order of the checks.
    e.sample_rate = 44100;
    e.frame_size = 441;
    EXPECT_EQ(check_contract(e).error().message(), "model sample_rate=44100 is unsupported; expected 48000");
    e.sample_rate = 48000;
    EXPECT_EQ(check_contract(e).error().message(), "model frame_size=441 is unsupported; expected 480");
}

// --- protected store -------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kOtherKey = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                                    16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Sealing draws on no randomness: the same key, name and content give the same bytes, longer than
// the plain ones by a fixed overhead.
TEST(Seal, IsReproducibleAndBoundToKeyNameAndContent) {
    const std::vector<std::uint8_t> plain{10, 20, 30, 40};
    const auto a = seal::seal(kKey, "v3.onnx", plain);
    EXPECT_EQ(a, seal::seal(kKey, "v3.onnx", plain));
    EXPECT_EQ(a.size(), plain.size() + seal::kOverhead);
    const std::vector<std::uint8_t> other{10, 20, 30, 41};
    const auto b = seal::seal(kKey, "v3.onnx", other);
    // The first 24 bytes are the nonce. One changed content byte, 40 to 41, must change it,
    // because a nonce must not serve two different contents under one key.
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 24, b.begin())) << "other content, other nonce";
    auto opened = open_store_entry({"v3.onnx", a}, kKey);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->data()));
}

// Records every buffer the store hands out and checks each is all zeros when it comes back.
class WipeCheckingAllocator final : public ModelBytesAllocator {
public:
    // Takes the place of the current allocator and puts it back on destruction. The tests declare
    // it before the fixture, so it is destroyed last and still receives whatever is released
    // before that.
    WipeCheckingAllocator() { previous_ = set_model_bytes_allocator(this); }
    ~WipeCheckingAllocator() override { set_model_bytes_allocator(previous_); }

    void* allocate(std::size_t size) override {
        void* p = ::operator new(size);
        // The size is kept so that release() can tell whether the caller gives back the same
        // length; a shorter one would mean that part of the buffer went unchecked.
        live_[p] = size;
        ++allocations;
        return p;
    }
    void release(void* data, std::size_t size) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The count is tested first, because live_[data] would insert an entry for an unknown
        // address.
        if (live_.count(data) == 0 || live_[data] != size) ++mismatched;
        // Has to read the buffer before it is freed below. Failures are counted and not asserted,
        // so the test can report them once the load is over.
        if (!std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; })) ++unwiped;
        // The address may be handed out again later, so its old size must not stay behind.
        live_.erase(data);
        ::operator delete(data);
    }

    std::size_t live() const { return live_.size(); }

    int allocations = 0;
    int unwiped = 0;
    int mismatched = 0;

private:
    std::map<void*, std::size_t> live_;
    ModelBytesAllocator* previous_ = nullptr;
};

std::vector<std::uint8_t> model_bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // Steps by 7 and wraps at 256: seed 3 gives 4, 11, 18 and so on. Nearly all bytes are
    // non-zero, so a buffer that was not wiped cannot pass for one that was, and the two seeds
    // keep the files apart.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
    return v;
}

// A catalog over the embedded manifest and a store sealed by the test.
struct StoreFixture {
    std::vector<std::uint8_t> noise_plain = model_bytes(300, 3);
    std::vector<std::uint8_t> vad_plain = model_bytes(100, 9);
    // Members are initialised in the order they are declared, so the plain bytes must stay above
    // the sealed ones made from them.
    std::vector<std::uint8_t> noise_sealed = seal::seal(kKey, "v3.onnx", noise_plain);
    std::vector<std::uint8_t> vad_sealed = seal::seal(kKey, "vad_v3.onnx", vad_plain);
    // A copy used only for opening. A test can change it after the files were sealed with kKey,
    // which gives the wrong key case.
    std::array<std::uint8_t, 32> key = kKey;
    std::string manifest = std::string(embedded_manifest());
    testing::FakeEngine engine;

    ModelCatalog catalog() {
        // Reads the sealed bytes and the key when it is called, not when the catalog is made, so
        // changes made to the fixture before load() take effect. It holds `this`, so the fixture
        // must outlive the catalog.
        return ModelCatalog{manifest, [this](std::string_view name) -> base::Result<ModelBytes> {
                                if (name == "v3.onnx") return open_store_entry({"v3.onnx", noise_sealed}, key);
                                if (name == "vad_v3.onnx") return open_store_entry({"vad_v3.onnx", vad_sealed}, key);
                                return base::fail("Embedded model not found: " + std::string(name));
                            }};
    }
    void script_sessions() {
        // The engine is asked for the noise model first and the voice model second, so the
        // sessions must be queued in that order.
        engine.sessions.emplace_back(testing::make_noise_session(std::make_shared<testing::NoiseScript>(), true));
        engine.sessions.emplace_back(testing::make_vad_session(std::make_shared<testing::VadScript>()));
    }
    base::Result<std::unique_ptr<NoiseModelRuntime>> load() {
        auto c = catalog();
        return load_noise_model(std::nullopt, c, engine);
    }
};

TEST(LoadModel, HandsThePlainBytesToTheEngineAndWipesThem) {
    // Comes before the fixture so that it is in place when the first plain buffer is handed out.
    WipeCheckingAllocator allocator;
    StoreFixture f;
    f.script_sessions();
    auto runtime = f.load();
    ASSERT_TRUE(runtime) << runtime.error().chain();
    EXPECT_TRUE((*runtime)->has_sidecar());
    // The engine must see exactly the bytes from before sealing, noise model first.
    EXPECT_EQ(f.engine.seen_bytes, (std::vector<std::vector<std::uint8_t>>{f.noise_plain, f.vad_plain}));
    // One buffer for each file. The runtime is still alive at this point, so a count of zero live
    // buffers shows that it holds none of the plain bytes.
    EXPECT_EQ(allocator.allocations, 2);
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(allocator.unwiped, 0);
    EXPECT_EQ(allocator.mismatched, 0);
}

// Every way the store or the load can fail: the load fails (the processor then bypasses), and
// every plain buffer handed out has been wiped and returned.
struct FailureCase {
    const char* what;
    // A plain function pointer, so the cases can use only lambdas that capture nothing and change
    // the fixture they are given.
    void (*arrange)(StoreFixture&);
    std::string error;
};

class LoadFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LoadFailures, FailTheLoadAndLeaveNoPlainBytes) {
    WipeCheckingAllocator allocator;
    StoreFixture f;
    f.script_sessions();
    // Must follow script_sessions(): the refused session case replaces the first queued session,
    // which has to exist by then.
    GetParam().arrange(f);
    auto runtime = f.load();
    ASSERT_FALSE(runtime) << GetParam().what;
    // The whole chain is compared, so an added or lost layer of context fails as well as a wrong
    // cause.
    EXPECT_EQ(runtime.error().chain(), GetParam().error) << GetParam().what;
    EXPECT_EQ(allocator.live(), 0u);
    EXPECT_EQ(allocator.unwiped, 0);
    EXPECT_EQ(allocator.mismatched, 0);
}

// The cases stop the load at different points. With swapped entries the first open already fails,
// because each file was sealed under the other's name. The sidecar cases fail after the noise
// model was opened, so a plain buffer is out and must still be wiped; they also show that a bad
// sidecar fails the whole load. Cutting an entry to 10 bytes leaves less than the 24-byte nonce
// and is reported as damaged, not as a failed decipher.
INSTANTIATE_TEST_SUITE_P(
    Store, LoadFailures,
    ::testing::Values(
        FailureCase{"wrong key", [](StoreFixture& f) { f.key = kOtherKey; }, "Failed to decipher embedded model 'v3.onnx'"},
        FailureCase{"altered byte", [](StoreFixture& f) { f.noise_sealed[100] ^= 0x01; },
                    "Failed to decipher embedded model 'v3.onnx'"},
        FailureCase{"altered tag", [](StoreFixture& f) { f.noise_sealed.back() ^= 0x80; },
                    "Failed to decipher embedded model 'v3.onnx'"},
        FailureCase{"entries swapped", [](StoreFixture& f) { std::swap(f.noise_sealed, f.vad_sealed); },
                    "Failed to decipher embedded model 'v3.onnx'"},
        FailureCase{"sidecar sealed under the model's name",
                    [](StoreFixture& f) { f.vad_sealed = seal::seal(kKey, "v3.onnx", f.vad_plain); },
                    "Failed to decipher embedded model 'vad_v3.onnx'"},
        FailureCase{"truncated entry", [](StoreFixture& f) { f.vad_sealed.resize(10); }, "Embedded model 'vad_v3.onnx' is damaged"},
        FailureCase{"unknown sidecar file",
                    [](StoreFixture& f) { f.manifest.replace(f.manifest.find("vad_v3.onnx"), 11, "vad_v4.onnx"); },
                    "Embedded model not found: vad_v4.onnx"},
        FailureCase{"session refused",
                    [](StoreFixture& f) {
                        // Takes the place of the noise session, so the engine refuses after the
                        // bytes were opened. The expected chain names the model, then the file,
                        // then the engine's reason.
                        f.engine.sessions.front() = tl::unexpected(SessionFailure{false, base::Error("bad protobuf")});
                    },
                    "Failed to load model 'v3': Failed to load ONNX model: v3.onnx: bad protobuf"},
        FailureCase{"contract", [](StoreFixture& f) { f.manifest.replace(f.manifest.find("\"df_order\": 7"), 13, "\"df_order\": 5"); },
                    "unsupported model contract: version=2, fft_size=960, erb_bins=32, df_bins=96, conv_lookahead=4, "
                    "df_lookahead=4, df_order=5, df_pathway_history=5, recurrent_state=[3, 8, 64]"}));

TEST(LoadModel, AnEntryWithoutSidecarLoadsTheModelAlone) {
    StoreFixture f;
    const std::string vad_key = R"("vad_path": "vad_v3.onnx",)";
    // Only the value becomes null and the key stays. The text must match the embedded manifest to
    // the character: if it is not found, std::string::replace throws and the test fails.
    f.manifest.replace(f.manifest.find(vad_key), vad_key.size(), R"("vad_path": null,)");
    // Only one session is queued, as no second model should be asked for.
    f.engine.sessions.emplace_back(testing::make_noise_session(std::make_shared<testing::NoiseScript>(), false));
    auto runtime = f.load();
    ASSERT_TRUE(runtime) << runtime.error().chain();
    EXPECT_FALSE((*runtime)->has_sidecar());
    // The sidecar file is still in the store, but with no path in the manifest its bytes must not
    // reach the engine.
    EXPECT_EQ(f.engine.seen_bytes.size(), 1u);
}

}  // namespace
}  // namespace ostrelle::audio::noise
