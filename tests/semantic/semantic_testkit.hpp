// A scratch application folder with the generated embedding model installed where semantic
// search looks for it, and the application database prepared.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/crypto.hpp"
#include "db/internal/migrations.hpp"
#include "db/pool.hpp"
#include "inference/models_testkit.hpp"
#include "paths/paths.hpp"
#include "semantic/assets.hpp"
#include "semantic/internal/embeddings.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::semantic::testkit {

using namespace vf::testkit;

// Reads in binary mode, so no line-ending translation can alter the bytes that are hashed and
// counted. A file that cannot be opened gives an empty string.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SemanticFixture : public ::testing::Test {
 protected:
  // The profile is set before the database folder is asked for, and a runtime left loaded by an
  // earlier test is dropped.
  void SetUp() override {
    ASSERT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    ASSERT_TRUE(db::app_db_prepare_in(paths::app_database_dir(), false));
    unload_embedding_runtime();
  }
  // Assets, observer and runtime are global to the process, so each is reset here to keep one test
  // from affecting the next.
  void TearDown() override {
    set_semantic_model_assets(std::nullopt);
    set_embedding_run_observer({});
    unload_embedding_runtime();
  }

  // Copies the generated model into the live model folder with an asset table matching it.
  void install_model(const std::filesystem::path& model = inference::testkit::models_dir() / "embed/onnx/model.onnx") {
    // Configuration and tokenizer come from this folder in each case; the argument replaces just
    // the ONNX file.
    const auto src = inference::testkit::models_dir() / "embed";
    const auto dir = embedding_model_dir();
    std::filesystem::create_directories(dir / "onnx");
    std::filesystem::copy_file(src / "config.json", dir / "config.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(src / "tokenizer.json", dir / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(model, dir / "onnx/model.onnx", std::filesystem::copy_options::overwrite_existing);
    // Hashes and sizes are taken from the copies, so the table also fits a deliberately unusual
    // model, which then gets as far as loading.
    std::vector<SemanticModelAsset> assets;
    for (const char* f : {"config.json", "tokenizer.json", "onnx/model.onnx"}) {
      const auto bytes = file_bytes(dir / f);
      assets.push_back({f, f, crypto::sha256_hex(bytes), bytes.size()});
    }
    set_semantic_model_assets(assets);
    ASSERT_TRUE(write_semantic_model_manifest(dir).has_value());
  }

  // Accepts several statements in one string. A failed ASSERT returns from this helper alone; the
  // calling test carries on.
  void app_sql(const std::string& sql) {
    auto conn = db::pooled_app_connection();
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto st = (*conn)->exec(sql);
    ASSERT_TRUE(st.has_value()) << st.error();
  }

  // Must stay above appdata_, which reads its path during construction and is destroyed first.
  testkit::ScratchDir dir_;
  testkit::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

}  // namespace vf::semantic::testkit
