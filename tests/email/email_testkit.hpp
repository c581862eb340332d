// A scratch application-data folder with a migrated application database.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "ipc/call.hpp"
#include "ipc/events.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::email::testkit {

using namespace vf::testkit;

inline constexpr const char* kSettingsJson =
    R"({"incomingHost":"127.0.0.1","incomingPort":993,"incomingSecurity":"tls","incomingUsername":"me@example.org",)"
    R"("outgoingHost":"127.0.0.1","outgoingPort":465,"outgoingSecurity":"tls","outgoingUsername":"me@example.org"})";

struct AppFixture {
  testkit::ScratchDir dir;
  testkit::ScopedEnv appdata{"APPDATA", dir.path().string()};
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};

  AppFixture() {
    EXPECT_TRUE(paths::initialize_brand_profile(paths::application_identifier(paths::BrandProfile::Development)));
    EXPECT_TRUE(db::app_db_prepare_in(paths::app_database_dir(), false));
  }
  db::Connection connect() const {
    return db::connect_sqlite_file(paths::app_database_dir() / db::kAppDatabaseFileName,
                                   db::default_open_options(5, false))
        .value();
  }
  // Inserts an account row; every column may be overridden through raw SQL texts.
  void add_account(const std::string& id, const std::string& address, const std::string& state = "ready",
                   const std::string& caps = R"(["send","read"])", const std::string& settings = kSettingsJson,
                   const std::string& provider = "other") const {
    auto c = connect();
    auto r = c.execute(
        "INSERT INTO email_accounts (id, address, provider, auth_kind, capabilities_json, connection_state, "
        "provider_config_json) VALUES (?1, ?2, ?5, 'app_password', ?3, ?4, ?6)",
        id, address, caps, state, provider, settings);
    EXPECT_TRUE(r) << r.error();
  }
};

}  // namespace vf::email::testkit
