// The e-mail service fixture with new mail appended over IMAP, as it arrives at a real server.
#pragma once

#include <fmt/format.h>

#include "email/service_testkit.hpp"

namespace vf::email_watch::testkit {

using namespace vf::testkit;

using email::testkit::fakes_dir;
using Json = nlohmann::json;

class EmailWatchTest : public email::testkit::EmailWithMailServers {
 protected:
  // Appends a message; `headers` are extra header lines ("Name: value\n" each).
  void append(const std::string& from, const std::string& subject, const std::string& message_id,
              const std::string& body = "Hello there.", const std::string& headers = "",
              const std::string& date = "Mon, 01 Dec 2025 10:00:00 +0000") {
    const std::string raw = fmt::format(
        "From: {}\nTo: {}\nSubject: {}\nDate: {}\nMessage-ID: {}\n{}MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n\n{}\n",
        from, servers->text("user"), subject, date, message_id, headers, body);
    // The counter gives each message a file of its own within the test, from `append-1.eml` on.
    const auto file = f.dir / ("append-" + std::to_string(++appended_) + ".eml");
    testkit::write_text(file, raw);
    int status = -1;
    // The message goes in through stdin, so its text may hold quotes; the other values stand in
    // single quotes and may not. `2>&1` brings the script's errors into `out` for the failure
    // message.
    const auto out = testkit::run_capture(fmt::format("python3 '{}/imap_append.py' {} '{}' '{}' '{}' < '{}' 2>&1",
                                                      fakes_dir(), servers->port("imapsPort"), servers->text("user"),
                                                      servers->text("password"), servers->text("ca"), file.string()),
                                          &status);
    // A failure here returns from `append` alone; the calling test goes on unless it checks for
    // it.
    ASSERT_EQ(status, 0) << out;
  }
  Json subscription(Json config, const std::string& trigger = "new_matching_email") {
    // The padding must be trimmed by the check: events are expected to carry plain `acct`, in
    // their data as in their dedupe key.
    config["accountId"] = " acct ";
    return Json{{"id", "sub-1"}, {"triggerId", trigger}, {"config", config}};
  }

  int appended_ = 0;
};

}  // namespace vf::email_watch::testkit
