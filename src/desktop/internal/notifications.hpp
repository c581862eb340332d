// The page's notification module: desktop notifications through the freedesktop notification
// server on the session bus, and a click on one raised to the page as kNotificationActionEvent.
// Shared by the window host and the headless test bridge.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/call.hpp"

namespace vf::desktop {

class NotificationModule {
 public:
  using Emit = std::function<void(std::string_view event, const nlohmann::json& payload)>;

  // `app_name` and `desktop_entry` name the application to the notification server.
  NotificationModule(std::string app_name, std::string desktop_entry, Emit emit);
  ~NotificationModule();
  NotificationModule(const NotificationModule&) = delete;
  NotificationModule& operator=(const NotificationModule&) = delete;

  // One call of the module (permission queries and "notify"); false, with the resolver left
  // pending, for a command it does not know. Bus replies and signals arrive on the main context
  // that is thread-default where the first call is made, which must keep running.
  bool call(const std::string& command, const nlohmann::json& args, ipc::Resolver& resolver);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vf::desktop
