// Helpers for the install-side local AI tests: a pinned application data folder, a scripted
// loopback HTTP host, and an event sink that keeps the raw JSON text of each event.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "paths/paths.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::local_ai::testkit {

using namespace vf::testkit;

// APPDATA pinned to a scratch folder and the development profile in force.
struct Profile {
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  testkit::ScopedEnv localappdata{"LOCALAPPDATA", (dir.path() / "local").string()};
  Profile() { (void)paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)); }
  std::filesystem::path app_data() const { return paths::app_data_dir_checked(); }
};

// The scripted fake (tests/fakes/scripted_http_fake.py) with its routes file.
class ScriptedHost {
 public:
  explicit ScriptedHost(const std::filesystem::path& folder, nlohmann::json routes = nlohmann::json::object())
      : routes_file_(folder / "routes.json") {
    set(std::move(routes));
    script_.emplace(std::string(VF_FAKES_DIR) + "/scripted_http_fake.py",
                    std::vector<std::string>{routes_file_.string()});
  }
  void set(nlohmann::json routes) {
    routes_ = std::move(routes);
    testkit::write_text(routes_file_, routes_.dump());
  }
  void route(const std::string& path, nlohmann::json answer) {
    routes_[path] = std::move(answer);
    testkit::write_text(routes_file_, routes_.dump());
  }
  std::string base() const { return script_->base(); }

 private:
  std::filesystem::path routes_file_;
  nlohmann::json routes_;
  std::optional<testkit::LoopbackScript> script_;
};

// Keeps each event's name and JSON text as emitted (key order included).
class TextEventSink final : public ipc::EventSink {
 public:
  void emit_json(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event) + " " + payload_json);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace vf::local_ai::testkit
