/*
 * Opens ONNX Runtime with dlopen, reaches its functions by index into the C API's table, and turns
 * a model file into a Session that answers one float tensor per run. load_api loads the library
 * under a mutex and caches the outcome per path, and both ort_version and Session::open go through
 * it. Api::fn casts a table slot to the signature the caller spells out, and Api::take turns the
 * returned status into a string that is empty on success. Session options, tensors and shape info
 * are released by local guard structs and the session by Session::Impl, so early returns need no
 * cleanup code.
 */
#include "inference/ort.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#ifndef VF_ORT_DEFAULT_LIBRARY
// A name without a slash makes dlopen use the system's library search path; a build can define a
// full path instead.
#define VF_ORT_DEFAULT_LIBRARY "libonnxruntime.so.1"
#endif

namespace vf::inference {
namespace {

// Opaque handles of the C API.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTensorTypeAndShapeInfo;
struct OrtRunOptions;

using Status_ = OrtStatus*;

// The lowest table version we need; every entry below exists since then.
constexpr std::uint32_t kApiVersion = 17;

// Slots of the API table we call. The table is an array of function pointers in a fixed order
// that never changes between releases (new entries are only appended).
enum Slot : std::size_t {
  // Each number is an index into the table, counted in pointers from zero. A wrong one still
  // compiles and calls another function with the wrong signature.
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionExecutionMode = 13,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kGetValueType = 67,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// These cross the C boundary as plain int, so they must equal the enumerators of the library's own
// header, which is not included here.
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kValueTensor = 1;
constexpr int kLogError = 3;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

// Mirrors the struct that OrtGetApiBase returns, so the order of the two pointers is part of the
// binary interface.
struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

// One loaded library: its function table plus the environment and the CPU memory description that
// sessions share. load_api fills it, and after that it is handed out as a pointer to const.
struct Api {
  void* const* table = nullptr;
  std::string version;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;

  // Nothing checks that Fn matches the entry behind the slot, so each call site must spell the
  // exact C signature, with int standing in for C enums.
  template <class Fn>
  Fn fn(Slot slot) const {
    return reinterpret_cast<Fn>(table[slot]);
  }

  // The message of a failed call, releasing the status.
  std::string take(OrtStatus* status) const {
    // A null status is how the C API reports success.
    if (status == nullptr) return {};
    // The message belongs to the status, so it is copied before the status is released.
    std::string text = fn<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
    fn<void (*)(OrtStatus*)>(kReleaseStatus)(status);
    // Callers test for an empty string, so a failure without a message would otherwise pass for
    // success.
    if (text.empty()) text = "unknown ONNX Runtime error";
    return text;
  }
};

// Held through the whole of load_api, so two threads asking for the same path cannot both load it
// and create two environments.
std::mutex g_load_mutex;
// By library path. Entries live for the process, as the libraries do: the map is never destroyed,
// so nothing runs against an unloaded table at exit.
auto& g_loaded = *new std::map<std::string, Result<const Api*>>;

// The path is worked out again at each call, so a changed environment variable leads to a separate
// entry with its own Api.
Result<const Api*> load_api() {
  const auto path = ort_library_path().string();
  std::lock_guard lock(g_load_mutex);
  // Failures are cached too: a path that failed once keeps answering the same error, even if the
  // file appears later.
  if (auto it = g_loaded.find(path); it != g_loaded.end()) return it->second;
  auto fail = [&](std::string why) -> Result<const Api*> {
    auto error = fmt::format("Could not load ONNX Runtime from {}: {}", path, why);
    g_loaded.emplace(path, std::unexpected(error));
    return std::unexpected(error);
  };
  // RTLD_NOW resolves symbols here, so an unresolved one fails the load and not a later call.
  // RTLD_LOCAL keeps the library's symbols from satisfying references in libraries loaded
  // afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = dlerror();
    return fail(err ? err : "dlopen failed");
  }
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  if (get_base == nullptr) return fail("the library has no OrtGetApiBase");
  const ApiBase* base = get_base();
  if (base == nullptr) return fail("OrtGetApiBase answered nothing");
  const void* table = base->GetApi(kApiVersion);
  // A library older than the requested API version answers null here, so the message names the
  // version that was found.
  if (table == nullptr) {
    return fail(fmt::format("version {} does not offer API version {}", base->GetVersionString(), kApiVersion));
  }
  auto owned = std::make_unique<Api>();  // kept for the life of the process once loaded
  Api* api = owned.get();
  api->table = static_cast<void* const*>(table);
  api->version = base->GetVersionString();
  if (auto err = api->take(api->fn<Status_ (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLogError, "vf", &api->env));
      !err.empty()) {
    return fail("could not create the environment: " + err);
  }
  if (auto err = api->take(api->fn<Status_ (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(
          kArenaAllocator, kMemTypeDefault, &api->cpu));
      !err.empty()) {
    return fail("could not describe CPU memory: " + err);
  }
  // Ownership passes to the map only once every step has succeeded. The raw pointer in api stays
  // valid, because release() gives up the object without destroying it.
  g_loaded.emplace(path, static_cast<const Api*>(owned.release()));
  return static_cast<const Api*>(api);
}

}  // namespace

std::filesystem::path ort_library_path() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("VF_INFERENCE_ORT_LIBRARY"); env != nullptr && *env != '\0') return env;
  return VF_ORT_DEFAULT_LIBRARY;
}

Result<std::string> ort_version() {
  VF_TRY(const Api* api, load_api());
  return api->version;
}

struct Session::Impl {
  const Api* api = nullptr;
  OrtSession* session = nullptr;
  // A null session means that creation failed or was not reached. Otherwise api was set first, so
  // there is a table to release the session through.
  ~Impl() {
    if (session != nullptr) api->fn<void (*)(OrtSession*)>(kReleaseSession)(session);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the full type of Impl to
// destroy it. A moved-from Session has a null impl_ and must not be run.
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// Builds the options, creates the session, then reads the model's input and output names. Trouble
// with the library or the options object is reported as Initialize, a refused setting as
// Configure, and everything from creating the session onwards as Load.
std::expected<Session, SessionError> Session::open(const std::filesystem::path& model,
                                                   const SessionSettings& settings) {
  auto loaded = load_api();
  if (!loaded) return std::unexpected(SessionError{SessionStage::Initialize, loaded.error()});
  const Api& api = **loaded;

  OrtSessionOptions* options = nullptr;
  if (auto err = api.take(api.fn<Status_ (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options)); !err.empty()) {
    return std::unexpected(SessionError{SessionStage::Initialize, err});
  }
  // Releases the options on success as well, since a created session no longer needs them.
  struct OptionsGuard {
    const Api& api;
    OrtSessionOptions* options;
    ~OptionsGuard() { api.fn<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(options); }
  } options_guard{api, options};

  // Stops at the first refused setting and answers its message; an empty string means all were
  // applied.
  auto configure = [&]() -> std::string {
    // The enum's number goes to the library unchanged, so GraphOptimization must keep the C API's
    // values, such as 99 for All.
    if (auto e = api.take(api.fn<Status_ (*)(OrtSessionOptions*, int)>(kSetSessionGraphOptimizationLevel)(
            options, static_cast<int>(settings.optimization)));
        !e.empty())
      return e;
    // 0 selects sequential and 1 parallel execution; the inter-op thread count matters only for
    // the parallel mode.
    if (auto e = api.take(api.fn<Status_ (*)(OrtSessionOptions*, int)>(kSetSessionExecutionMode)(
            options, settings.sequential ? 0 : 1));
        !e.empty())
      return e;
    if (auto e = api.take(
            api.fn<Status_ (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads)(options, settings.intra_op_threads));
        !e.empty())
      return e;
    if (auto e = api.take(
            api.fn<Status_ (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options, settings.inter_op_threads));
        !e.empty())
      return e;
    for (const auto& [key, value] : settings.config_entries) {
      if (auto e = api.take(api.fn<Status_ (*)(OrtSessionOptions*, const char*, const char*)>(kAddSessionConfigEntry)(
              options, key.c_str(), value.c_str()));
          !e.empty())
        return e;
    }
    return {};
  };
  if (auto err = configure(); !err.empty()) return std::unexpected(SessionError{SessionStage::Configure, err});

  // Created before the session, so its destructor releases the session if reading the names fails.
  auto impl = std::make_unique<Impl>();
  impl->api = &api;
  const auto model_text = model.string();
  if (auto err = api.take(api.fn<Status_ (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(
          kCreateSession)(api.env, model_text.c_str(), options, &impl->session));
      !err.empty()) {
    // Keeps ~Impl from releasing whatever a failed call may have left in the out parameter.
    impl->session = nullptr;
    return std::unexpected(SessionError{SessionStage::Load, err});
  }

  // The default allocator belongs to the library and is not released here. The names read below
  // come from it and must go back to it.
  OrtAllocator* allocator = nullptr;
  if (auto err = api.take(api.fn<Status_ (*)(OrtAllocator**)>(kGetAllocatorWithDefaultOptions)(&allocator));
      !err.empty()) {
    return std::unexpected(SessionError{SessionStage::Load, err});
  }
  // Inputs and outputs differ only in their slots, because the paired entries share their
  // signatures.
  auto read_names = [&](Slot count_slot, Slot name_slot, std::vector<std::string>& out) -> std::string {
    std::size_t count = 0;
    if (auto e = api.take(api.fn<Status_ (*)(const OrtSession*, std::size_t*)>(count_slot)(impl->session, &count));
        !e.empty())
      return e;
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      if (auto e = api.take(api.fn<Status_ (*)(const OrtSession*, std::size_t, OrtAllocator*, char**)>(name_slot)(
              impl->session, i, allocator, &name));
          !e.empty())
        return e;
      // Copies the name, since the library's buffer is freed right after.
      out.emplace_back(name);
      (void)api.take(api.fn<Status_ (*)(OrtAllocator*, void*)>(kAllocatorFree)(
          allocator, name));  // freeing a name cannot usefully fail
    }
    return {};
  };
  std::vector<std::string> inputs, outputs;
  if (auto err = read_names(kSessionGetInputCount, kSessionGetInputName, inputs); !err.empty())
    return std::unexpected(SessionError{SessionStage::Load, err});
  if (auto err = read_names(kSessionGetOutputCount, kSessionGetOutputName, outputs); !err.empty())
    return std::unexpected(SessionError{SessionStage::Load, err});
  Session session(std::move(impl));
  session.inputs_ = std::move(inputs);
  session.outputs_ = std::move(outputs);
  return session;
}

// Wraps the inputs as tensors, runs the model, picks one output and copies it out. The tensors
// borrow the caller's buffers, so inputs must stay unchanged until this returns.
std::expected<FloatTensor, RunError> Session::run_float(const std::vector<std::pair<std::string, Int64Tensor>>& inputs,
                                                        const std::vector<std::string>& preferred) {
  const Api& api = *impl_->api;
  auto release = api.fn<void (*)(OrtValue*)>(kReleaseValue);
  // Both vectors get their full size first, because the library writes through the addresses of
  // their slots. Slots still null after an early return are skipped by the guard.
  std::vector<OrtValue*> values(inputs.size(), nullptr);
  std::vector<OrtValue*> results(outputs_.size(), nullptr);
  struct ValuesGuard {
    std::vector<OrtValue*>& a;
    std::vector<OrtValue*>& b;
    void (*release)(OrtValue*);
    ~ValuesGuard() {
      for (auto* v : a)
        if (v) release(v);
      for (auto* v : b)
        if (v) release(v);
    }
  } guard{values, results, release};

  std::vector<const char*> in_names;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, tensor] = inputs[i];
    std::size_t expected = 1;
    // The shape's product must equal the number of values: {2, 5} needs 10. A negative dimension
    // counts as 0, and an empty shape is a scalar with one value.
    for (auto d : tensor.shape) expected *= static_cast<std::size_t>(d < 0 ? 0 : d);
    if (expected != tensor.data.size()) {
      return std::unexpected(RunError{RunStage::Input, fmt::format("input {} holds {} values for its shape of {}", name,
                                                                   tensor.data.size(), expected)});
    }
    auto create = api.fn<Status_ (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int,
                                     OrtValue**)>(kCreateTensorWithDataAsOrtValue);
    // The tensor points into the caller's vector without copying, and the C API wants a non-const
    // pointer, hence the cast. The size is in bytes, so 10 values give 80.
    if (auto err = api.take(create(api.cpu, const_cast<std::int64_t*>(tensor.data.data()),
                                   tensor.data.size() * sizeof(std::int64_t), tensor.shape.data(), tensor.shape.size(),
                                   kElementInt64, &values[i]));
        !err.empty()) {
      return std::unexpected(RunError{RunStage::Input, err});
    }
    in_names.push_back(name.c_str());
  }
  std::vector<const char*> out_names;
  out_names.reserve(outputs_.size());
  for (const auto& n : outputs_) out_names.push_back(n.c_str());
  auto run = api.fn<Status_ (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                                std::size_t, const char* const*, std::size_t, OrtValue**)>(kRun);
  // Null run options mean the defaults. As results holds nulls, the library allocates each output
  // itself and the guard releases it.
  if (auto err = api.take(run(impl_->session, nullptr, in_names.data(), values.data(), values.size(), out_names.data(),
                              out_names.size(), results.data()));
      !err.empty()) {
    return std::unexpected(RunError{RunStage::Run, err});
  }

  // results.size() marks that nothing is chosen yet. The order of preferred decides, not the
  // model's: {"b", "a"} picks b even when the model declares a first.
  std::size_t chosen = results.size();
  for (const auto& want : preferred) {
    for (std::size_t i = 0; i < outputs_.size() && chosen == results.size(); ++i) {
      if (outputs_[i] == want && results[i] != nullptr) chosen = i;
    }
    if (chosen != results.size()) break;
  }
  if (chosen == results.size()) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] != nullptr) {
        chosen = i;
        break;
      }
    }
  }
  // Also reached when the model declares no outputs, as both sides are then 0.
  if (chosen == results.size()) return std::unexpected(RunError{RunStage::Output, "the model returned no output"});

  OrtValue* out = results[chosen];
  int value_type = 0;
  if (auto err = api.take(api.fn<Status_ (*)(const OrtValue*, int*)>(kGetValueType)(out, &value_type)); !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  if (value_type != kValueTensor) return std::unexpected(RunError{RunStage::Output, "the output is not a tensor"});
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto err = api.take(
          api.fn<Status_ (*)(const OrtValue*, OrtTensorTypeAndShapeInfo**)>(kGetTensorTypeAndShape)(out, &info));
      !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  struct InfoGuard {
    const Api& api;
    OrtTensorTypeAndShapeInfo* info;
    ~InfoGuard() { api.fn<void (*)(OrtTensorTypeAndShapeInfo*)>(kReleaseTensorTypeAndShapeInfo)(info); }
  } info_guard{api, info};
  int element = 0;
  if (auto err = api.take(
          api.fn<Status_ (*)(const OrtTensorTypeAndShapeInfo*, int*)>(kGetTensorElementType)(info, &element));
      !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  // The buffer is read as float below, so other element types, such as double or float16, must
  // stop here.
  if (element != kElementFloat) {
    return std::unexpected(RunError{RunStage::Output, fmt::format("output element type {} is not float32", element)});
  }
  std::size_t rank = 0;
  if (auto err = api.take(
          api.fn<Status_ (*)(const OrtTensorTypeAndShapeInfo*, std::size_t*)>(kGetDimensionsCount)(info, &rank));
      !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  FloatTensor tensor;
  tensor.name = outputs_[chosen];
  // The library writes rank dimensions into this buffer, so it needs its size beforehand. A rank
  // of 0 leaves the shape empty and the count at 1.
  tensor.shape.resize(rank);
  if (auto err = api.take(api.fn<Status_ (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)>(
          kGetDimensions)(info, tensor.shape.data(), rank));
      !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  std::size_t count = 1;
  for (auto d : tensor.shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
  void* data = nullptr;
  if (auto err = api.take(api.fn<Status_ (*)(OrtValue*, void**)>(kGetTensorMutableData)(out, &data)); !err.empty())
    return std::unexpected(RunError{RunStage::Output, err});
  const auto* floats = static_cast<const float*>(data);
  // Copied because the buffer belongs to the OrtValue that the guard releases on return. A shape
  // of {2, 3} copies 6 floats.
  tensor.data.assign(floats, floats + count);
  return tensor;
}

}  // namespace vf::inference
