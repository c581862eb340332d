// An application database in a scratch application folder, filled through the real message
// triggers, with the chat history commands registered.
#pragma once

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "chat_history/commands.hpp"
#include "chat_history/internal/history.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "semantic/semantic_testkit.hpp"

namespace vf::chat_history::testkit {

using namespace vf::testkit;

using nlohmann::json;

// Runs commands by name through the command table, as the application's front end would, against
// rows inserted with plain SQL. The base fixture is set up first and torn down last.
class HistoryFixture : public semantic::testkit::SemanticFixture {
 protected:
  void SetUp() override {
    SemanticFixture::SetUp();
    register_commands(table_);
  }
  void TearDown() override {
    // The source is set through a free function, not on this object, so it is cleared to keep it
    // from reaching the next test.
    set_semantic_neighbour_source({});
    SemanticFixture::TearDown();
  }

  ipc::Reply call(const std::string& name, json payload = json::object()) {
    return table_.call(name, std::move(payload), app_);
  }
  ipc::Reply search(json request) { return call("chat_history_search", {{"request", std::move(request)}}); }
  ipc::Reply fetch(json request) { return call("chat_history_fetch", {{"request", std::move(request)}}); }

  // Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'.
  static std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += "''";
      else out += c;
    }
    return out + "'";
  }
  // The extra columns and values are pasted in as raw SQL right after the last item, so each must
  // begin with a comma and text values must already be quoted.
  void conversation(const std::string& id, const std::string& title, const std::string& updated,
                    const std::string& extra_columns = "", const std::string& extra_values = "") {
    app_sql(fmt::format("INSERT INTO conversations(id, title, updated_at{}) VALUES ({}, {}, {}{})", extra_columns,
                        q(id), q(title), q(updated), extra_values));
  }
  // The metadata is raw SQL too: the default is SQL NULL, and JSON text must bring its own quotes.
  // The conversation comes before the message id here, the reverse of the column order.
  void message(const std::string& conv, const std::string& id, int seq, const std::string& role,
               const std::string& text, const std::string& created, const std::string& metadata = "NULL") {
    app_sql(fmt::format(
        "INSERT INTO messages(id, conversation_id, role, content, sequence, created_at, metadata) VALUES ({}, {}, {}, {}, {}, {}, {})",
        q(id), q(conv), q(role), q(text), seq, q(created), metadata));
  }
  void hide_as_pulse_refresh(const std::string& conv) {
    // IGNORE lets several hidden conversations share the one job row; each adds its own dispatch,
    // named after the conversation.
    app_sql(
        "INSERT OR IGNORE INTO scheduled_jobs(id, label, job_kind, trigger_kind) VALUES ('pulse-job', 'Pulse', 'prompt', 'manual')");
    app_sql(fmt::format(
        "INSERT INTO scheduled_job_dispatches(id, job_id, label, job_kind, resource_kind, resource_id, result_json, scheduled_for)"
        " VALUES ({0}, 'pulse-job', 'Pulse', 'prompt', 'pulse', 'refresh', {1}, '2024-01-01T00:00:00.000Z')",
        q("d-" + conv), q(fmt::format(R"({{"conversation_id":"{}"}})", conv))));
  }

  // Must be declared before app_, which is constructed from it.
  std::shared_ptr<ipc::RecordingEventSink> events_ = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app_{events_};
  ipc::CommandTable table_;
};

}  // namespace vf::chat_history::testkit
