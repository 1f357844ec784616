// Every slot of the runtime's API table that the program reads, called on the real library of this
// build: a wrong slot number would call the wrong function and fail here. Runs in a process of its
// own because it makes and releases its own environment.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/noise/runtime/ort_api.h"
#include "platform/native_platform.h"

namespace ostrelle::audio::noise {
namespace {

using namespace ort;

// The build may name the library outright; otherwise it is expected beside the test program.
std::filesystem::path library_path(platform::Platform& p) {
#ifdef OSTRELLE_TEST_ORT_LIBRARY
    (void)p;
    return OSTRELLE_TEST_ORT_LIBRARY;
#else
    return p.paths.executable_path()->parent_path() / "onnxruntime.dll";
#endif
}

int fatal_messages = 0;
// The runtime hands back the pointer given at environment creation, here the address of
// fatal_messages. The calling convention must match the one the runtime uses for its logger.
void OSTRELLE_ORT_CALL count_fatal(void* param, int severity, const char*, const char*, const char*, const char*) {
    if (severity == kFatal) ++*static_cast<int*>(param);
}

TEST(OrtApiSlots, EverySlotReadCallsTheFunctionItNames) {
    platform::Platform& p = ostrelle::testing::native_platform();
#ifdef _WIN32
    auto dxcore = p.libraries.open("dxcore.dll");  // the test's stub, beside the program
    ASSERT_TRUE(dxcore) << dxcore.error().text();
#endif
    auto library = p.libraries.open(library_path(p));
    ASSERT_TRUE(library) << library.error().text();
    void* symbol = (*library)->symbol(kGetApiBaseSymbol);
    ASSERT_NE(symbol, nullptr);
    GetApiBaseFn get_base;
    // The bytes are copied because a cast from an object pointer to a function pointer is only
    // conditionally supported in C++.
    std::memcpy(&get_base, &symbol, sizeof(get_base));
    const OrtApiBase* base = get_base();
    // A match of rfind at position 0 means "starts with", so any 1.22 patch release is accepted.
    EXPECT_EQ(std::string(base->GetVersionString()).rfind("1.22.", 0), 0u);
    const OrtApiTable api(base->GetApi(kApiVersion));
    ASSERT_TRUE(api);
    // A null status means success. Any other status belongs to the caller, and its text must be
    // read before the release frees it.
    auto ok = [&](OrtStatus* st) {
        if (st == nullptr) return true;
        ADD_FAILURE() << api.get<slot::GetErrorMessage>()(st);
        api.get<slot::ReleaseStatus>()(st);
        return false;
    };

    OrtEnv* env = nullptr;
    ASSERT_TRUE(ok(api.get<slot::CreateEnvWithCustomLogger>()(count_fatal, &fatal_messages, kWarning, "slots", &env)));
    EXPECT_TRUE(ok(api.get<slot::EnableTelemetryEvents>()(env)));
    EXPECT_TRUE(ok(api.get<slot::UpdateEnvWithCustomLogLevel>()(env, kFatal)));

    OrtSessionOptions* options = nullptr;
    ASSERT_TRUE(ok(api.get<slot::CreateSessionOptions>()(&options)));
    EXPECT_TRUE(ok(api.get<slot::SetSessionGraphOptimizationLevel>()(options, kEnableAll)));
    EXPECT_TRUE(ok(api.get<slot::SetIntraOpNumThreads>()(options, 1)));
    EXPECT_TRUE(ok(api.get<slot::SetInterOpNumThreads>()(options, 1)));
    EXPECT_TRUE(ok(api.get<slot::DisableCpuMemArena>()(options)));
    EXPECT_TRUE(ok(api.get<slot::SetSessionLogSeverityLevel>()(options, kFatal)));
    EXPECT_TRUE(ok(api.get<slot::SetSessionLogVerbosityLevel>()(options, 0)));

    // Bytes that are no model: an error with a code and a text.
    const std::string garbage = "not a model";
    OrtSession* session = nullptr;
    // Failure is the expected result, so this bypasses the ok helper, which would report it, and
    // releases the status by hand. The options and the environment are used again for the real
    // model below.
    OrtStatus* refused = api.get<slot::CreateSessionFromArray>()(env, garbage.data(), garbage.size(), options, &session);
    ASSERT_NE(refused, nullptr);
    EXPECT_GT(api.get<slot::GetErrorCode>()(refused), 0);
    EXPECT_FALSE(std::string(api.get<slot::GetErrorMessage>()(refused)).empty());
    api.get<slot::ReleaseStatus>()(refused);

    // The probe model: y = 2x + 1 over [2, 3].
    std::ifstream file(OSTRELLE_TEST_PROBE_MODEL, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty vector, which the next line catches.
    const std::vector<char> probe((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(probe.empty());
    ASSERT_TRUE(ok(api.get<slot::CreateSessionFromArray>()(env, probe.data(), probe.size(), options, &session)));
    std::size_t inputs = 0, outputs = 0;
    EXPECT_TRUE(ok(api.get<slot::SessionGetInputCount>()(session, &inputs)));
    EXPECT_TRUE(ok(api.get<slot::SessionGetOutputCount>()(session, &outputs)));
    EXPECT_EQ(inputs, 1u);
    EXPECT_EQ(outputs, 1u);
    OrtAllocator* allocator = nullptr;
    ASSERT_TRUE(ok(api.get<slot::GetAllocatorWithDefaultOptions>()(&allocator)));
    char* name = nullptr;
    ASSERT_TRUE(ok(api.get<slot::SessionGetInputName>()(session, 0, allocator, &name)));
    EXPECT_STREQ(name, "x");
    // The name was allocated by this allocator and must go back to it before the pointer is reused
    // for the output name.
    EXPECT_TRUE(ok(api.get<slot::AllocatorFree>()(allocator, name)));
    ASSERT_TRUE(ok(api.get<slot::SessionGetOutputName>()(session, 0, allocator, &name)));
    EXPECT_STREQ(name, "y");
    EXPECT_TRUE(ok(api.get<slot::AllocatorFree>()(allocator, name)));

    OrtMemoryInfo* memory = nullptr;
    ASSERT_TRUE(ok(api.get<slot::CreateCpuMemoryInfo>()(kDeviceAllocator, kMemTypeDefault, &memory)));
    float x[6] = {0.0f, 1.0f, 2.0f, -1.0f, 0.5f, 10.0f};
    const std::int64_t shape[] = {2, 3};
    OrtValue* input = nullptr;
    // The tensor wraps x without copying, so the array must outlive it. The length is in bytes, 24
    // for six floats, while the 2 after the shape is its number of dimensions.
    ASSERT_TRUE(ok(api.get<slot::CreateTensorWithDataAsOrtValue>()(memory, x, sizeof(x), shape, 2, kFloat, &input)));
    const char* input_names[] = {"x"};
    const char* output_names[] = {"y"};
    const OrtValue* values[] = {input};
    OrtValue* result = nullptr;
    // Null run options select the defaults, and a null result asks the runtime to allocate the
    // output, which the test must then release.
    ASSERT_TRUE(ok(api.get<slot::Run>()(session, nullptr, input_names, values, 1, output_names, 1, &result)));
    OrtTensorTypeAndShapeInfo* info = nullptr;
    ASSERT_TRUE(ok(api.get<slot::GetTensorTypeAndShape>()(result, &info)));
    int type = 0;
    std::size_t count = 0, rank = 0;
    std::int64_t dims[2] = {0, 0};
    EXPECT_TRUE(ok(api.get<slot::GetTensorElementType>()(info, &type)));
    EXPECT_TRUE(ok(api.get<slot::GetTensorShapeElementCount>()(info, &count)));
    EXPECT_TRUE(ok(api.get<slot::GetDimensionsCount>()(info, &rank)));
    EXPECT_TRUE(ok(api.get<slot::GetDimensions>()(info, dims, 2)));
    EXPECT_EQ(type, kFloat);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(rank, 2u);
    EXPECT_EQ(dims[0], 2);
    EXPECT_EQ(dims[1], 3);
    // The type and shape description is a separate object from the tensor, so result remains
    // usable after this.
    api.get<slot::ReleaseTensorTypeAndShapeInfo>()(info);
    void* data = nullptr;
    ASSERT_TRUE(ok(api.get<slot::GetTensorMutableData>()(result, &data)));
    // For example, -1 gives -1 and 10 gives 21. The data belongs to result and must be read before
    // that value is released.
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(static_cast<float*>(data)[i], 2.0f * x[i] + 1.0f);

    // Released from the dependent objects down to the environment, which has to outlive the
    // session created in it.
    api.get<slot::ReleaseValue>()(result);
    api.get<slot::ReleaseValue>()(input);
    api.get<slot::ReleaseMemoryInfo>()(memory);
    api.get<slot::ReleaseSession>()(session);
    api.get<slot::ReleaseSessionOptions>()(options);
    api.get<slot::ReleaseEnv>()(env);
    // Checked after the environment is gone, so fatal messages logged during teardown count as
    // well.
    EXPECT_EQ(fatal_messages, 0);
}

}  // namespace
}  // namespace ostrelle::audio::noise
