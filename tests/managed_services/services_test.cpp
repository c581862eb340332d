/*
 * Checks the managed-service commands by name through the command table, comparing replies, error
 * texts and recorded events. Each test builds its own Commands object, which brings the fake
 * servers, an event recorder and a freshly filled table, and calls it through helpers that expect
 * either success or refusal. Replies are parsed with their key order kept, because the order of
 * the fields is part of what is checked. Some tests write files into the application data folder
 * first, to put a service into a given state, and then look at the snapshot and at what is left on
 * disk.
 */
#include "managed_services/services.hpp"

#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "data_protection/bundle.hpp"
#include "ipc/events.hpp"
#include "ipc/table.hpp"
#include "local_ai/server_fakes_testkit.hpp"
#include "local_ai/status.hpp"
#include "managed_services/commands.hpp"

using namespace vf;
using namespace vf::managed_services;
namespace stdfs = std::filesystem;
using json::Json;
using json::OrderedJson;

namespace {

// A plain struct instead of a gtest fixture: each test declares one as its first line. The base
// class is built before the members, so the fakes are in place by the time the commands are
// registered.
struct Commands : local_ai::testkit::ServerFakes {
  // Must stay above `app`, which takes it in its initializer. The tests keep using it afterwards
  // to read what was sent.
  std::shared_ptr<ipc::RecordingEventSink> events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app{events};
  ipc::CommandTable table;
  Commands() { register_commands(table); }

  // A refused command is recorded as a failure, and a null value is returned so that the error
  // text is not parsed as JSON. OrderedJson keeps the fields as they were sent; Json would sort
  // them and hide a changed order.
  OrderedJson ok(std::string_view name, Json args = Json::object()) {
    auto r = table.call(name, std::move(args), app);
    EXPECT_TRUE(r.ok()) << name << ": " << r.text;
    return r.ok() ? OrderedJson::parse(r.text) : OrderedJson();
  }
  // The mirror of ok(): success is the failure here. The text is returned either way, so the
  // caller's comparison also shows what came back.
  std::string error(std::string_view name, Json args) {
    auto r = table.call(name, std::move(args), app);
    EXPECT_FALSE(r.ok()) << name << " answered " << r.text;
    return r.text;
  }
  std::string refused(std::string id, std::string action) {
    return error("control_managed_service", Json{{"serviceId", id}, {"action", action}});
  }
};

// Gives the keys in the order they appear in the reply, which lets a test compare names and order
// in one step.
std::vector<std::string> keys(const OrderedJson& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The order is part of the check. Tests also rely on it when they read a service by position: 2 is
// Data Protection, 3 Semantic Search and 5 Web Search.
const std::vector<std::string> kIds = {"local-ai-ollama", "local-ai-llamacpp", "data-protection",
                                       "semantic-search", "airlock",           "web-search"};

}  // namespace

TEST(ManagedServices, ListsSixServicesInOrderWithTheRecordShape) {
  Commands c;
  auto list = c.ok("list_managed_services");
  // Fatal on purpose, like the check on the descriptors, since the loop below indexes both lists
  // up to kIds.size().
  ASSERT_EQ(list.size(), kIds.size());
  auto descriptors = c.ok("list_managed_service_descriptors");
  ASSERT_EQ(descriptors.size(), kIds.size());
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    EXPECT_EQ(list[i]["id"], kIds[i]);
    EXPECT_EQ(descriptors[i]["id"], kIds[i]);
    EXPECT_EQ(descriptors[i]["kind"], list[i]["kind"]);
    EXPECT_EQ(keys(descriptors[i]), (std::vector<std::string>{"id", "kind", "name"}));
    // The whole record is spelled out, so an added, dropped or moved field fails the test, not
    // only a renamed one.
    EXPECT_EQ(keys(list[i]), (std::vector<std::string>{"id",
                                                       "kind",
                                                       "name",
                                                       "provider_type",
                                                       "install_state",
                                                       "runtime_state",
                                                       "desired_state",
                                                       "health_state",
                                                       "autostart",
                                                       "managed",
                                                       "runtime_mode",
                                                       "consumer_scope",
                                                       "base_url",
                                                       "health_url",
                                                       "process_name",
                                                       "install_path",
                                                       "data_path",
                                                       "version",
                                                       "capabilities",
                                                       "config",
                                                       "metadata",
                                                       "last_error"}))
        << kIds[i];
    EXPECT_EQ(keys(list[i]["capabilities"]).size(), 7u);
    // Only the first two entries are local AI runtimes with a provider; from index 2 on the field
    // must be present and null.
    if (i >= 2) {
      EXPECT_TRUE(list[i]["provider_type"].is_null()) << kIds[i];
    }
    // config and metadata come out with sorted keys
    auto cfg = keys(list[i]["config"]);
    // The order is read from the reply itself, so this looks at what a client receives. The record
    // around these two objects is not sorted.
    EXPECT_TRUE(std::is_sorted(cfg.begin(), cfg.end())) << kIds[i];
  }
  EXPECT_EQ(list[0]["provider_type"], "ollama");
  EXPECT_EQ(c.ok("list_managed_local_ai_services").size(), 2u);

  // Data Protection without a model folder: nothing but "update" is offered.
  const auto& dp = list[2];
  EXPECT_EQ(dp["install_state"], "not_installed");
  EXPECT_EQ(dp["health_state"], "unknown");
  EXPECT_TRUE(dp["version"].is_null());
  // Its last error says which model digests the build lacks, when it lacks any.
  const auto missing = data_protection::missing_digests_message();
  // Whether digests are missing depends on how the build was configured, so both outcomes are
  // accepted, each with its own exact value.
  if (missing) EXPECT_EQ(dp["last_error"], *missing);
  else EXPECT_TRUE(dp["last_error"].is_null());
  EXPECT_EQ(dp["base_url"], "");
  EXPECT_EQ(dp["process_name"], "");
  // Comparing the dumped text checks names, order and values together.
  EXPECT_EQ(
      dp["capabilities"].dump(),
      R"({"start":false,"stop":false,"restart":false,"remove":false,"update":true,"health_check":false,"configure":false})");
  const auto& semantic = list[3];
  EXPECT_EQ(semantic["install_state"], "not_installed");
  EXPECT_EQ(semantic["metadata"]["indexReady"], false);
  EXPECT_EQ(semantic["config"]["dimensions"], 384);

  // Web Search is not part of this build yet: not installed, no action offered.
  const auto& web = list[5];
  EXPECT_EQ(web["install_state"], "not_installed");
  EXPECT_EQ(web["process_name"], "veldra-orlix-web-search");
  // Goes through whatever capabilities are sent, so one added later and switched on would be
  // caught too.
  for (auto& [k, v] : web["capabilities"].items()) EXPECT_EQ(v, false) << k;
}

TEST(ManagedServices, SnapshotIdsAreExact) {
  Commands c;
  EXPECT_EQ(c.ok("get_managed_service_snapshot", Json{{"serviceId", "data-protection"}})["kind"], "data_protection");
  // Ids are compared with their case: "airlock" is a service, "Airlock" is not.
  EXPECT_EQ(c.error("get_managed_service_snapshot", Json{{"serviceId", "Airlock"}}),
            "Unknown managed service: Airlock");
  // An id that is recognized but cannot be used gets its own wording, different from that for an
  // unknown one.
  EXPECT_EQ(c.error("get_managed_service_snapshot", Json{{"serviceId", "local-ai-mlx"}}),
            "Unsupported managed service: local-ai-mlx");
}

// Each row is an action that must be refused in this fresh state, where nothing is installed or
// running. The texts depend on service and action: "cancel", for one, is a valid action name but
// is answered differently by Data Protection and by local AI.
TEST(ManagedServices, ControlRefusalsAndActionNames) {
  Commands c;
  struct Case {
    std::string id, action, text;
  };
  const Case cases[] = {
      {"data-protection", "start", "Data Protection does not need to be started or stopped."},
      {"data-protection", "cancel", "Data Protection does not need to be started or stopped."},
      {"data-protection", "health_check", "Data Protection has not been set up yet."},
      {"Data-Protection", "remove", "Unknown managed service: Data-Protection"},
      {"local-ai-mlx", "health_check", "local-ai-mlx is not supported on this machine."},
      {"local-ai-ollama", "cancel", "Local AI has nothing to stop from here."},
      {"local-ai-llamacpp", "health_check", "Health check could not reach the service."},
      {"semantic-search", "restart", "Semantic Search does not need to be started or stopped."},
      {"web-search", "update", "Web Search is not available in this build."},
  };
  for (const auto& k : cases) EXPECT_EQ(c.refused(k.id, k.action), k.text) << k.id << " " << k.action;
  // These are not action names at all: "configure" is only a capability, and "Start" differs from
  // "start" by its case. The error has to quote the rejected word.
  for (auto bad : {"configure", "install", "Start"}) {
    EXPECT_NE(c.refused("data-protection", bad).find(bad), std::string::npos) << bad;
  }
  EXPECT_TRUE(parse_managed_service_action("health_check"));
  EXPECT_TRUE(parse_managed_service_action("cancel"));
  // All twelve refusals above must have happened without sending a single event.
  EXPECT_TRUE(c.events->events().empty());
}

TEST(ManagedServices, DataProtectionAndSemanticSearchActionsReportFreshSnapshots) {
  Commands c;
  // Nothing is installed at this point, so this also shows that remove succeeds when there is
  // nothing to remove.
  auto removed = c.ok("control_managed_service", Json{{"serviceId", "data-protection"}, {"action", "remove"}});
  EXPECT_EQ(keys(removed), (std::vector<std::string>{"service_id", "action", "provider_type", "message", "service"}));
  EXPECT_EQ(removed["message"], "Data Protection uninstalled.");
  EXPECT_TRUE(removed["provider_type"].is_null());
  EXPECT_EQ(removed["service"]["id"], "data-protection");

  // A manifest that is there but broken makes the service an error with its reason.
  const auto folder = c.app_data() / "data-protection" / "openai-privacy-filter" / "q4f16";
  stdfs::create_directories(folder);
  // A lone brace is a file that exists but cannot be parsed, which must lead to "error" and not to
  // "not_installed".
  testkit::write_text(folder / "manifest.json", "{");
  auto broken = c.ok("get_managed_service_snapshot", Json{{"serviceId", "data-protection"}});
  EXPECT_EQ(broken["install_state"], "error");
  EXPECT_EQ(broken["runtime_state"], "error");
  // Only the start is compared, because a reason follows it.
  EXPECT_TRUE(broken["last_error"].get<std::string>().starts_with("Data Protection manifest is invalid"))
      << broken["last_error"];
  // Remove has to work from the error state as well, or a broken manifest could not be cleared
  // from here.
  EXPECT_EQ(c.ok("control_managed_service",
                 Json{{"serviceId", "data-protection"}, {"action", "remove"}})["service"]["install_state"],
            "not_installed");
  // The parent folder must be gone too, not only the q4f16 folder that held the manifest.
  EXPECT_FALSE(stdfs::exists(c.app_data() / "data-protection"));

  // No update is running, yet cancel is accepted and announced.
  auto cancel = c.ok("control_managed_service", Json{{"serviceId", "semantic-search"}, {"action", "cancel"}});
  EXPECT_EQ(cancel["message"], "Search update will stop.");
  auto progress = c.events->payloads("managed-service:progress");
  // Exactly one event for the whole test so far, so the two Data Protection removals sent no
  // progress either.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], (Json{{"service_id", "semantic-search"},
                               {"stage", "cancel"},
                               {"progress", 0},
                               {"message", "Stopping search update"}}));

  // Gives remove something to delete; without it the check that the folder is gone would pass by
  // itself.
  stdfs::create_directories(c.app_data() / "semantic-search" / "models");
  auto gone = c.ok("control_managed_service", Json{{"serviceId", "semantic-search"}, {"action", "remove"}});
  EXPECT_EQ(gone["message"], "Semantic Search removed.");
  EXPECT_EQ(gone["service"]["install_state"], "not_installed");
  // The snapshot in the reply is taken after the removal, so it no longer offers what was just
  // done.
  EXPECT_EQ(gone["service"]["capabilities"]["remove"], false);
  EXPECT_FALSE(stdfs::exists(c.app_data() / "semantic-search"));
}

TEST(ManagedServices, LocalAiStartStopAndOutsideRuntime) {
  Commands c;
  // The runtime and one model are put in place first, so that start has something to run.
  c.install_llamacpp();
  c.add_model("owner/a/x.gguf");
  auto started = c.ok("control_managed_service", Json{{"serviceId", "local-ai-llamacpp"}, {"action", "start"}});
  EXPECT_EQ(started["message"], "Service started.");
  EXPECT_EQ(started["provider_type"], "llamacpp");
  EXPECT_EQ(started["service"]["runtime_state"], "running");
  EXPECT_EQ(started["service"]["desired_state"], "running");
  EXPECT_EQ(
      c.ok("control_managed_service", Json{{"serviceId", "local-ai-llamacpp"}, {"action", "health_check"}})["message"],
      "Health check passed.");
  // The server is still running here and no stop was sent: remove has to end it, which the process
  // check below confirms.
  auto removed = c.ok("control_managed_service", Json{{"serviceId", "local-ai-llamacpp"}, {"action", "remove"}});
  EXPECT_EQ(removed["message"], "Runtime uninstalled. Models were kept.");
  EXPECT_EQ(removed["service"]["install_state"], "not_installed");
  EXPECT_EQ(removed["service"]["runtime_state"], "stopped");
  EXPECT_EQ(removed["service"]["health_state"], "unknown");
  // The process may take a moment to end after the reply, so its recorded pid is polled instead of
  // checked once.
  EXPECT_TRUE(local_ai::testkit::eventually(
      [&] { return !local_ai::testkit::alive(c.records()[0]["pid"].get<std::uint32_t>()); }));

  // A server on the port that the application did not start is a conflict for stop as well.
  c.start_foreign_llamacpp();
  // The outside server needs time to open its port. If stop were asked earlier, it might find
  // nobody there and give another answer.
  ASSERT_TRUE(local_ai::testkit::eventually(
      [&] { return async::block_on(local_ai::managed_runtime_reachable(local_ai::LocalAIProviderType::LlamaCpp)); }));
  // The remove above took the runtime away. It is installed again so that the refusal is about the
  // outside server and not about a missing runtime.
  c.install_llamacpp();
  EXPECT_EQ(
      c.refused("local-ai-llamacpp", "stop"),
      "LLaMA.cpp is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.");
}
