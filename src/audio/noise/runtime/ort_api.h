// The part of ONNX Runtime's C API this program calls, declared from the runtime's public API
// documentation. The API table is an array of function pointers that only ever grows; a function's
// place in it (its slot) is fixed from the version that introduced it. Only the slots below are
// read, through OrtApiTable, which checks nothing about the library: tests call every slot on the
// real libraries of both builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrelle::audio::noise::ort {

// The C API version this program is written against (ONNX Runtime 1.22).
inline constexpr std::uint32_t kApiVersion = 22;

#if defined(_WIN32) && !defined(_WIN64)
#define OSTRELLE_ORT_CALL __stdcall
#else
#define OSTRELLE_ORT_CALL
#endif

// Opaque objects of the runtime.
struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtRunOptions;

enum LoggingLevel : int { kVerbose = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };
enum GraphOptimizationLevel : int { kEnableAll = 99 };
enum ElementType : int { kFloat = 1 };
enum AllocatorType : int { kDeviceAllocator = 0 };
enum MemType : int { kMemTypeDefault = 0 };

using LoggingFunction = void(OSTRELLE_ORT_CALL*)(void* param, int severity, const char* category, const char* log_id,
                                                 const char* code_location, const char* message);

// The library's one export, OrtGetApiBase, returns this.
struct OrtApiBase {
    const void* (OSTRELLE_ORT_CALL* GetApi)(std::uint32_t version);
    const char* (OSTRELLE_ORT_CALL* GetVersionString)();
};
using GetApiBaseFn = const OrtApiBase*(OSTRELLE_ORT_CALL*)();
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";

// The slots read and their signatures.
namespace slot {
template <std::size_t Index, class Fn>
struct Slot {
    static constexpr std::size_t index = Index;
    using Type = Fn;
};
using S = OrtStatus*;
using GetErrorCode = Slot<1, int(OSTRELLE_ORT_CALL*)(const OrtStatus*)>;
using GetErrorMessage = Slot<2, const char*(OSTRELLE_ORT_CALL*)(const OrtStatus*)>;
using CreateEnvWithCustomLogger = Slot<4, S(OSTRELLE_ORT_CALL*)(LoggingFunction, void*, int, const char*, OrtEnv**)>;
using EnableTelemetryEvents = Slot<5, S(OSTRELLE_ORT_CALL*)(const OrtEnv*)>;
using CreateSessionFromArray =
    Slot<8, S(OSTRELLE_ORT_CALL*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*, OrtSession**)>;
using Run = Slot<9, S(OSTRELLE_ORT_CALL*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                          std::size_t, const char* const*, std::size_t, OrtValue**)>;
using CreateSessionOptions = Slot<10, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions**)>;
using DisableCpuMemArena = Slot<19, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*)>;
using SetSessionLogVerbosityLevel = Slot<21, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*, int)>;
using SetSessionLogSeverityLevel = Slot<22, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*, int)>;
using SetSessionGraphOptimizationLevel = Slot<23, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*, int)>;
using SetIntraOpNumThreads = Slot<24, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*, int)>;
using SetInterOpNumThreads = Slot<25, S(OSTRELLE_ORT_CALL*)(OrtSessionOptions*, int)>;
using SessionGetInputCount = Slot<30, S(OSTRELLE_ORT_CALL*)(const OrtSession*, std::size_t*)>;
using SessionGetOutputCount = Slot<31, S(OSTRELLE_ORT_CALL*)(const OrtSession*, std::size_t*)>;
using SessionGetInputName = Slot<36, S(OSTRELLE_ORT_CALL*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>;
using SessionGetOutputName = Slot<37, S(OSTRELLE_ORT_CALL*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>;
using CreateTensorWithDataAsOrtValue = Slot<49, S(OSTRELLE_ORT_CALL*)(const OrtMemoryInfo*, void*, std::size_t,
                                                                      const std::int64_t*, std::size_t, int, OrtValue**)>;
using GetTensorMutableData = Slot<51, S(OSTRELLE_ORT_CALL*)(OrtValue*, void**)>;
using GetTensorElementType = Slot<60, S(OSTRELLE_ORT_CALL*)(const OrtTensorTypeAndShapeInfo*, int*)>;
using GetDimensionsCount = Slot<61, S(OSTRELLE_ORT_CALL*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>;
using GetDimensions = Slot<62, S(OSTRELLE_ORT_CALL*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>;
using GetTensorShapeElementCount = Slot<64, S(OSTRELLE_ORT_CALL*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>;
using GetTensorTypeAndShape = Slot<65, S(OSTRELLE_ORT_CALL*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>;
using CreateCpuMemoryInfo = Slot<69, S(OSTRELLE_ORT_CALL*)(int, int, OrtMemoryInfo**)>;
using AllocatorFree = Slot<76, S(OSTRELLE_ORT_CALL*)(OrtAllocator*, void*)>;
using GetAllocatorWithDefaultOptions = Slot<78, S(OSTRELLE_ORT_CALL*)(OrtAllocator**)>;
using ReleaseEnv = Slot<92, void(OSTRELLE_ORT_CALL*)(OrtEnv*)>;
using ReleaseStatus = Slot<93, void(OSTRELLE_ORT_CALL*)(OrtStatus*)>;
using ReleaseMemoryInfo = Slot<94, void(OSTRELLE_ORT_CALL*)(OrtMemoryInfo*)>;
using ReleaseSession = Slot<95, void(OSTRELLE_ORT_CALL*)(OrtSession*)>;
using ReleaseValue = Slot<96, void(OSTRELLE_ORT_CALL*)(OrtValue*)>;
using ReleaseTensorTypeAndShapeInfo = Slot<99, void(OSTRELLE_ORT_CALL*)(OrtTensorTypeAndShapeInfo*)>;
using ReleaseSessionOptions = Slot<100, void(OSTRELLE_ORT_CALL*)(OrtSessionOptions*)>;
using UpdateEnvWithCustomLogLevel = Slot<226, S(OSTRELLE_ORT_CALL*)(OrtEnv*, int)>;
// One past the highest slot read: a table offered for version 22 is far longer.
inline constexpr std::size_t kSlotsRead = 227;
}  // namespace slot

// The API table as an array of function pointers.
class OrtApiTable {
public:
    explicit OrtApiTable(const void* table = nullptr) : table_(static_cast<const unsigned char*>(table)) {}

    explicit operator bool() const { return table_ != nullptr; }

    template <class Slot>
    typename Slot::Type get() const {
        typename Slot::Type fn;
        static_assert(sizeof(fn) == sizeof(void (*)()));
        std::memcpy(&fn, table_ + Slot::index * sizeof(fn), sizeof(fn));
        return fn;
    }

private:
    const unsigned char* table_;
};

}  // namespace ostrelle::audio::noise::ort
