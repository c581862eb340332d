// The e-mail trigger check: lists the newest envelopes of one folder, compares them with the
// cursor of the previous check, applies the subscription's filters and answers the new matching
// messages as trigger events (each with an excerpt), the next cursor and a health record.
// Writes nothing to the database.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"

namespace vf::email_watch {

inline constexpr std::size_t kMaxTriggerEvents = 25;
inline constexpr std::size_t kTriggerListingSize = 100;

// Whether the sender's address matches a filter that is an address or a domain (with or without
// leading at signs); subdomains do not match.
bool sender_matches_filter(std::string_view address, std::string_view filter);

// The trigger check over one request {subscription, cursor, maxEvents}.
async::Task<Result<nlohmann::json>> check_email_trigger(ipc::AppHandle app, nlohmann::json request);

// email_check_trigger {request}: the check, once the e-mail tool is installed.
void register_trigger_commands(ipc::CommandTable& table);

}  // namespace vf::email_watch
