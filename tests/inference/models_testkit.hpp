// Test models generated at test time, and the onnxruntime-node oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/scratch_testkit.hpp"

namespace vf::inference::testkit {

using namespace vf::testkit;

inline std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  EXPECT_EQ(rc, 0) << command;
  return out;
}

// The generated models of this process (written once into a temporary folder).
inline const std::filesystem::path& models_dir() {
  static std::filesystem::path dir;
  static std::once_flag once;
  std::call_once(once, [] {
    dir = std::filesystem::temp_directory_path() / ("vf-models-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    run_capture(std::string(VF_SYSTEM_PYTHON) + " " + VF_MODELS_SCRIPT + " " + dir.string());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  });
  return dir;
}

// Runs `model` through onnxruntime-node with int64 inputs {name: (data, shape)}; answers its
// outputs {name: {data, shape}}.
inline nlohmann::json oracle(const std::filesystem::path& model, const nlohmann::json& inputs) {
  const auto req = models_dir() / ("oracle-" + std::to_string(std::rand()) + ".json");
  std::ofstream(req) << nlohmann::json{{"model", model.string()}, {"inputs", inputs}}.dump();
  const auto text = run_capture(std::string("VF_ORT_NODE_MODULE=") + VF_ORT_NODE_MODULE + " node " + VF_ORACLE_SCRIPT +
                                " " + req.string());
  return nlohmann::json::parse(text);
}

}  // namespace vf::inference::testkit
