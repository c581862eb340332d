// ONNX Runtime through its C API, loaded at run time from libonnxruntime.so.1.
//
// Only the few entries of the API table that we call are declared (ort.cpp); the table is
// reached through OrtGetApiBase with a version check. Every call blocks: run it on the blocking
// pool. Errors are values carrying ONNX Runtime's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vf::inference {

// Where libonnxruntime.so.1 is looked for: VF_INFERENCE_ORT_LIBRARY when set, else the build's
// default (the copy installed from npm beside the sources).
std::filesystem::path ort_library_path();

// Loads the library once per path; answers its version text ("1.31.1").
// "Could not load ONNX Runtime from {path}: {error}" when the file cannot be loaded or is too old.
Result<std::string> ort_version();

enum class GraphOptimization { Disabled = 0, Basic = 1, Extended = 2, All = 99 };

struct SessionSettings {
  GraphOptimization optimization = GraphOptimization::Basic;
  bool sequential = true;
  int intra_op_threads = 1;
  int inter_op_threads = 1;
  std::vector<std::pair<std::string, std::string>> config_entries;
};

// Which step of opening a session failed, so callers can word the error themselves.
enum class SessionStage { Initialize, Configure, Load };
struct SessionError {
  SessionStage stage;
  std::string message;
};

struct Int64Tensor {
  std::vector<std::int64_t> data;
  std::vector<std::int64_t> shape;
};

struct FloatTensor {
  std::string name;
  std::vector<float> data;
  std::vector<std::int64_t> shape;
};

// A run's failure: the inputs could not be made, the run failed, or the output was not what we read.
enum class RunStage { Input, Run, Output };
struct RunError {
  RunStage stage;
  std::string message;
};

class Session {
 public:
  static std::expected<Session, SessionError> open(const std::filesystem::path& model, const SessionSettings& settings);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const std::vector<std::string>& input_names() const { return inputs_; }
  const std::vector<std::string>& output_names() const { return outputs_; }

  // Runs the model with the named int64 inputs and asks for every declared output. Answers the
  // first of `preferred` that the run returned as a float tensor, else the first output.
  std::expected<FloatTensor, RunError> run_float(const std::vector<std::pair<std::string, Int64Tensor>>& inputs,
                                                 const std::vector<std::string>& preferred = {});

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

}  // namespace vf::inference
