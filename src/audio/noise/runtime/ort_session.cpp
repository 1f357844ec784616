/*
 * Runs a model through ONNX Runtime while reusing tensors from one run to the next. create sets
 * the options, loads the model and reads its tensor names. run wraps the caller's input buffers in
 * tensors kept in cached_; the first run with a set of outputs lets the runtime allocate them,
 * then bind_outputs makes buffers of the same shapes in bound_ for later runs to write into.
 * results_ can hold both kinds of tensor, so ownership is decided by comparing it with bound_.
 */
#include "audio/noise/runtime/ort_session.h"

#include <algorithm>

namespace ostrelle::audio::noise {

namespace {

using namespace ort;

// Releases the options on every path out of session creation.
struct OptionsGuard {
    const OrtApiTable& api;
    OrtSessionOptions* options = nullptr;
    ~OptionsGuard() {
        if (options != nullptr) api.get<slot::ReleaseSessionOptions>()(options);
    }
};

// Each name comes from the runtime's allocator: it is copied into the list and then given back. A
// failure to free it is dropped, since the name has already been read.
base::Result<std::vector<std::string>> names(const OrtApiTable& api, OrtSession* session, bool outputs) {
    std::size_t count = 0;
    OrtStatus* st = outputs ? api.get<slot::SessionGetOutputCount>()(session, &count)
                            : api.get<slot::SessionGetInputCount>()(session, &count);
    if (st != nullptr) return base::fail(ort_status_error(api, st));
    OrtAllocator* allocator = nullptr;
    if (OrtStatus* a = api.get<slot::GetAllocatorWithDefaultOptions>()(&allocator)) return base::fail(ort_status_error(api, a));
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) {
        char* name = nullptr;
        st = outputs ? api.get<slot::SessionGetOutputName>()(session, i, allocator, &name)
                     : api.get<slot::SessionGetInputName>()(session, i, allocator, &name);
        if (st != nullptr) return base::fail(ort_status_error(api, st));
        list.emplace_back(name);
        if (OrtStatus* f = api.get<slot::AllocatorFree>()(allocator, name)) api.get<slot::ReleaseStatus>()(f);
    }
    return list;
}

}  // namespace

// The flag in SessionFailure is true for errors while the options are set and false from loading
// the model onwards.
tl::expected<std::unique_ptr<OrtInferenceSession>, SessionFailure> OrtInferenceSession::create(
    const OrtRuntime& runtime, std::span<const std::uint8_t> bytes) {
    const OrtApiTable& api = runtime.api;
    auto option_failure = [&](OrtStatus* st) { return tl::unexpected(SessionFailure{true, ort_status_error(api, st)}); };
    OptionsGuard guard{api};
    if (OrtStatus* st = api.get<slot::CreateSessionOptions>()(&guard.options)) return option_failure(st);
    if (OrtStatus* st = api.get<slot::SetSessionGraphOptimizationLevel>()(guard.options, kEnableAll)) return option_failure(st);
    // One thread each for work inside an operator and between operators keeps a run on the calling
    // thread.
    if (OrtStatus* st = api.get<slot::SetIntraOpNumThreads>()(guard.options, 1)) return option_failure(st);
    if (OrtStatus* st = api.get<slot::SetInterOpNumThreads>()(guard.options, 1)) return option_failure(st);
    if (OrtStatus* st = api.get<slot::DisableCpuMemArena>()(guard.options)) return option_failure(st);
    if (OrtStatus* st = api.get<slot::SetSessionLogSeverityLevel>()(guard.options, kFatal)) return option_failure(st);
    if (OrtStatus* st = api.get<slot::SetSessionLogVerbosityLevel>()(guard.options, 0)) return option_failure(st);

    OrtSession* session = nullptr;
    if (OrtStatus* st = api.get<slot::CreateSessionFromArray>()(runtime.env, bytes.data(), bytes.size(), guard.options,
                                                                &session)) {
        return tl::unexpected(SessionFailure{false, ort_status_error(api, st)});
    }
    // The session gets its owner at once, so the error returns below release it through the
    // destructor.
    std::unique_ptr<OrtInferenceSession> made(new OrtInferenceSession(runtime, session));
    auto in = names(api, session, false);
    auto out = in ? names(api, session, true) : in;
    if (!in || !out) return tl::unexpected(SessionFailure{false, in ? out.error() : in.error()});
    made->inputs_ = std::move(*in);
    made->outputs_ = std::move(*out);
    if (OrtStatus* st = api.get<slot::CreateCpuMemoryInfo>()(kDeviceAllocator, kMemTypeDefault, &made->memory_)) {
        return tl::unexpected(SessionFailure{false, ort_status_error(api, st)});
    }
    return made;
}

OrtInferenceSession::OrtInferenceSession(const OrtRuntime& runtime, OrtSession* session)
    : api_(runtime.api), session_(session) {}

OrtInferenceSession::~OrtInferenceSession() {
    // Results go first because telling them from bound tensors needs bound_ intact; the session
    // goes last, after the tensors used with it.
    release_outputs();
    release_bindings();
    for (CachedInput& c : cached_) {
        if (c.value != nullptr) api_.get<slot::ReleaseValue>()(c.value);
    }
    if (memory_ != nullptr) api_.get<slot::ReleaseMemoryInfo>()(memory_);
    api_.get<slot::ReleaseSession>()(session_);
}

void OrtInferenceSession::release_outputs() {
    for (std::size_t i = 0; i < result_count_; ++i) {
        // A result equal to the bound tensor in its place belongs to bound_ and is kept for the
        // next run; freeing it here would leave bound_ with a dead pointer. Other results were
        // allocated by the runtime for one run.
        const bool ours = i < bound_.size() && results_[i] == bound_[i].value;
        if (results_[i] != nullptr && !ours) api_.get<slot::ReleaseValue>()(results_[i]);
        results_[i] = nullptr;
    }
    result_count_ = 0;
}

void OrtInferenceSession::release_bindings() {
    for (BoundOutput& b : bound_) {
        if (b.value != nullptr) api_.get<slot::ReleaseValue>()(b.value);
    }
    bound_.clear();
}

bool OrtInferenceSession::bindings_match(std::span<const char* const> outputs) const {
    if (bound_.size() != outputs.size()) return false;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (bound_[i].name != outputs[i]) return false;
    }
    return true;
}

// Needs results_ from a run that just succeeded, as the shapes are read from there. An output that
// cannot be bound keeps a null value, which is no error: the runtime then allocates it in each
// run.
void OrtInferenceSession::bind_outputs(std::span<const char* const> outputs) {
    std::vector<BoundOutput> made(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        made[i].name = outputs[i];
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (OrtStatus* st = api_.get<slot::GetTensorTypeAndShape>()(results_[i], &info)) {
            api_.get<slot::ReleaseStatus>()(st);
            continue;
        }
        int type = 0;
        std::size_t rank = 0, count = 0;
        std::array<std::int64_t, 8> dims{};
        OrtStatus* st = api_.get<slot::GetTensorElementType>()(info, &type);
        if (st == nullptr) st = api_.get<slot::GetDimensionsCount>()(info, &rank);
        // GetDimensions would write rank values, so a rank above 8 is not read into dims and the
        // output is passed over below.
        if (st == nullptr && rank <= dims.size()) st = api_.get<slot::GetDimensions>()(info, dims.data(), rank);
        if (st == nullptr) st = api_.get<slot::GetTensorShapeElementCount>()(info, &count);
        api_.get<slot::ReleaseTensorTypeAndShapeInfo>()(info);
        if (st != nullptr) {
            api_.get<slot::ReleaseStatus>()(st);
            continue;
        }
        if (type != kFloat || rank > dims.size()) continue;  // left to the runtime
        // The tensor wraps this buffer without owning it, so data must not be resized afterwards.
        // A shape of 1 by 480 gives count 480 and 1920 bytes.
        made[i].data.assign(count, 0.0f);
        if (OrtStatus* t = api_.get<slot::CreateTensorWithDataAsOrtValue>()(memory_, made[i].data.data(),
                                                                              count * sizeof(float), dims.data(), rank,
                                                                              kFloat, &made[i].value)) {
            api_.get<slot::ReleaseStatus>()(t);
            made[i].value = nullptr;
        }
    }
    release_bindings();
    // Moving the outer vector leaves the inner buffers where they are, so the tensors still point
    // at valid memory. results_ still holds the runtime's own tensors from this run, which
    // release_outputs frees later.
    bound_ = std::move(made);
}

OrtStatus* OrtInferenceSession::run_once(std::span<const char* const> input_names, std::span<const OrtValue* const> values,
                                         std::span<const char* const> outputs) {
    // A tensor given here is written in place; null asks the runtime to allocate the output.
    for (std::size_t i = 0; i < outputs.size(); ++i) results_[i] = i < bound_.size() ? bound_[i].value : nullptr;
    OrtStatus* st = api_.get<slot::Run>()(session_, nullptr, input_names.data(), values.data(), values.size(),
                                          outputs.data(), outputs.size(), results_.data());
    if (st != nullptr) std::fill(results_.begin(), results_.end(), nullptr);
    return st;
}

base::Status OrtInferenceSession::run(std::span<const TensorInput> inputs, std::span<const char* const> outputs) {
    release_outputs();
    if (inputs.size() > kMaxTensors || outputs.size() > kMaxTensors) return base::fail("too many tensors for one run");
    std::array<const char*, kMaxTensors> input_names{};
    std::array<const OrtValue*, kMaxTensors> values{};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const TensorInput& in = inputs[i];
        CachedInput& c = cached_[i];
        // The tensor reads the caller's memory directly, so new samples in the same buffer need no
        // new tensor; address, size and shape decide. The same 480 floats given as 1 by 480 and
        // then as 480 differ in rank and are wrapped again.
        const bool same = c.value != nullptr && c.data == in.data.data() && c.size == in.data.size() &&
                          c.rank == in.shape.size() && std::equal(in.shape.begin(), in.shape.end(), c.shape.begin());
        if (!same) {
            if (c.value != nullptr) api_.get<slot::ReleaseValue>()(c.value);
            // Emptied before the checks below, so an early return leaves no pointer to the
            // released tensor.
            c = CachedInput{};
            if (in.shape.size() > c.shape.size()) return base::fail("tensor rank too large");
            // The runtime takes the buffer as writable but does not write model inputs.
            if (OrtStatus* st = api_.get<slot::CreateTensorWithDataAsOrtValue>()(
                    memory_, const_cast<float*>(in.data.data()), in.data.size_bytes(), in.shape.data(), in.shape.size(),
                    kFloat, &c.value)) {
                return base::fail(ort_status_error(api_, st));
            }
            c.data = in.data.data();
            c.size = in.data.size();
            c.rank = in.shape.size();
            std::copy(in.shape.begin(), in.shape.end(), c.shape.begin());
        }
        input_names[i] = in.name;
        values[i] = c.value;
    }
    const std::span<const char* const> names(input_names.data(), inputs.size());
    const std::span<const OrtValue* const> given(values.data(), inputs.size());
    const bool bound = bindings_match(outputs);
    // Bindings for other names would be handed over by position and receive the wrong output.
    if (!bound) release_bindings();
    OrtStatus* st = run_once(names, given, outputs);
    // Bound tensors have fixed shapes, so a run that now yields 1 by 240 cannot fill one of 1 by
    // 480. Any failure with bindings is tried once more without them, and if that fails too, the
    // second error is reported.
    if (st != nullptr && bound) {
        // The outputs' shapes changed: let the runtime make them again.
        api_.get<slot::ReleaseStatus>()(st);
        release_bindings();
        st = run_once(names, given, outputs);
    }
    if (st != nullptr) return base::fail(ort_status_error(api_, st));
    // Set after success, so following a failed run float_output refuses each index.
    result_count_ = outputs.size();
    // True after the first run with these outputs and after a successful retry, so new shapes are
    // bound again.
    if (bound_.empty()) bind_outputs(outputs);
    return {};
}

base::Result<std::span<const float>> OrtInferenceSession::float_output(std::size_t index) {
    if (index >= result_count_ || results_[index] == nullptr) return base::fail("no such output");
    // Bound outputs are read without calling the runtime. The run that created the bindings still
    // takes the longer way below, as its results are the runtime's tensors. Either span is a view
    // without a copy and holds until the next run.
    if (index < bound_.size() && results_[index] == bound_[index].value) return std::span<const float>(bound_[index].data);
    OrtValue* value = results_[index];
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (OrtStatus* st = api_.get<slot::GetTensorTypeAndShape>()(value, &info)) return base::fail(ort_status_error(api_, st));
    int type = 0;
    std::size_t count = 0;
    OrtStatus* st = api_.get<slot::GetTensorElementType>()(info, &type);
    if (st == nullptr) st = api_.get<slot::GetTensorShapeElementCount>()(info, &count);
    api_.get<slot::ReleaseTensorTypeAndShapeInfo>()(info);
    if (st != nullptr) return base::fail(ort_status_error(api_, st));
    if (type != kFloat) return base::fail("not a float tensor");
    void* data = nullptr;
    if (OrtStatus* d = api_.get<slot::GetTensorMutableData>()(value, &data)) return base::fail(ort_status_error(api_, d));
    return std::span<const float>(static_cast<const float*>(data), count);
}

}  // namespace ostrelle::audio::noise
