// E-mail trigger subscriptions: the check's events become queued runs of the subscription's task,
// once per message (a 30-day memory of keys) and within the task's hourly limit; then the
// subscription's cursor, health and times are stored.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "ipc/call.hpp"
#include "sync/gates.hpp"

namespace vf::email_watch {

// The extension id that e-mail trigger subscriptions carry.
std::string email_extension_id();

struct EmailTriggerRow {
  std::string subscription_id;
  std::string trigger_id;
  std::string task_id;
  nlohmann::json config = nlohmann::json::object();
  std::optional<std::string> cursor;
  std::string label;
  std::string job_kind;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
  std::string payload_json;
  std::string policy_json;
};

// The clock the watcher reads (tests move it).
using WatcherClock = std::function<time::Clock::time_point()>;
inline time::Clock::time_point system_now() { return time::Clock::now(); }

// maxRunsPerHour as an integer without fraction or exponent, else 20; kept within 1..1000.
std::int64_t email_trigger_hourly_limit(std::string_view policy_json);

// "New email", ..., "New email matching filters".
std::string_view email_trigger_name(std::string_view trigger_id);

async::Task<Status> process_email_trigger_subscription(ipc::AppHandle app, std::filesystem::path db_path,
                                                       std::weak_ptr<sync::SyncRuntimeState> gates, EmailTriggerRow row,
                                                       WatcherClock now = system_now);

async::Task<Status> update_trigger_subscription_state(std::filesystem::path db_path,
                                                      std::weak_ptr<sync::SyncRuntimeState> gates,
                                                      std::string subscription_id, std::string checked_at,
                                                      std::optional<std::string> cursor, nlohmann::json health,
                                                      std::optional<std::string> last_event_at);

}  // namespace vf::email_watch
