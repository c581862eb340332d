// An application with the turn state installed in a scratch data folder and the commands registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc/table.hpp"
#include "testkit/scratch_testkit.hpp"
#include "turns/commands.hpp"

namespace vf::turns::testkit {

using namespace vf::testkit;

using Json = nlohmann::json;

struct TurnsApp {
  testkit::ScratchDir dir;
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  ipc::CommandTable table;

  TurnsApp() {
    register_commands(table);
    auto installed = install_turn_state(app, dir.path());
    if (!installed) ADD_FAILURE() << installed.error();
  }

  std::filesystem::path queue_file() const { return dir.path() / "prompt_queues.json"; }

  ipc::Reply call(std::string_view name, Json args) { return table.call(name, ipc::Payload(std::move(args)), app); }

  // The value of a call that must succeed.
  Json ok(std::string_view name, Json args) {
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok()) << name << ": " << reply.text;
    return reply.value();
  }

  // The error text of a call that must fail.
  std::string err(std::string_view name, Json args) {
    auto reply = call(name, std::move(args));
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error) << name << " answered " << reply.text;
    return reply.text;
  }

  std::size_t updates() const { return events->count("orlix:turn-queue-update"); }
};

}  // namespace vf::turns::testkit
