// Direct e-mail routes: new INBOX mail from an allowed sender of a route becomes a prompt for the
// route's bot (`orlix:bot-prompt`), with a thread row that the reply path uses. The first pass of
// an account records what is already there without prompting. A sender is admitted by its From
// address only when the receiving server's Authentication-Results shows dkim=pass or dmarc=pass
// for the sender's domain, unless the route is set to allow unauthenticated senders; a refused
// message is remembered and not prompted later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"
#include "sync/gates.hpp"

namespace vf::email_watch {

struct DirectEmailRoute {
  std::string id;
  std::string account_id;
  std::string address;
  std::string bot_id;
  std::vector<std::string> allowed_senders;
  bool allow_unauthenticated = false;
};

bool is_allowed_direct_sender(std::string_view sender, const std::vector<std::string>& allowed);
bool is_automated_local_part(std::string_view sender);
std::string direct_thread_key(std::string_view sender, std::string_view subject);

// Whether the first Authentication-Results header (the receiving server's own, which it puts on
// top) reports dkim=pass with header.d or dmarc=pass with header.from equal to the domain of
// `sender`. `headers` is the text of the header lines, one "Name: value" per line (folded lines
// continue with white space).
bool sender_authenticated(std::string_view headers, std::string_view sender);

async::Task<Status> poll_direct_route(ipc::AppHandle app, std::filesystem::path db_path,
                                      std::weak_ptr<sync::SyncRuntimeState> gates, DirectEmailRoute route);

}  // namespace vf::email_watch
