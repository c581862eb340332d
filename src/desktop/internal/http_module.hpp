// The `http` framework module: the page's network requests, made by the application's one HTTP
// client (core/http) after the access rules' scope check. The window and the test bridge run this
// same code.
//
// A request is a resource of the page that opened it: `fetch` starts it and answers its id,
// `fetch_send` answers the status and headers, each `fetch_read_body` answers every byte buffered
// so far (at most `read_chunk`) plus a flag byte (1 once the body is complete), `fetch_cancel`
// stops it, `fetch_cancel_body` stops reading. Bytes cross the bridge as base64 text. The buffer of
// one request is bounded: when it is full the transfer waits for the page to read. TLS is always
// verified (`danger` is ignored). No header value and no address reaches a log line or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/internal/access.hpp"
#include "ipc/call.hpp"

namespace vf::desktop {

struct HttpModuleLimits {
  std::size_t buffer_cap = std::size_t{4} * 1024 * 1024;  // bytes held for one request before its transfer waits
  std::size_t read_chunk = std::size_t{1024} * 1024;      // most bytes one fetch_read_body answers
  std::chrono::milliseconds connect{30000};               // when the page gives no connectTimeout
  std::chrono::milliseconds idle{300000};                 // longest wait for a byte of an answer
  int max_redirects = 20;                                 // when the page gives no maxRedirections
};

class HttpModule {
 public:
  explicit HttpModule(const FrontendAccessRules* rules, HttpModuleLimits limits = {});
  ~HttpModule();
  HttpModule(const HttpModule&) = delete;
  HttpModule& operator=(const HttpModule&) = delete;

  // Runs `plugin:http|<command>` for page `page` with the grants that admitted it. False when the
  // module has no such command (the resolver is then left pending).
  bool call(std::uint64_t page, const std::string& command, const nlohmann::json& args,
            const std::vector<const CommandGrant*>& grants, ipc::Resolver& resolver);

  // Ends every request of `page` (a reload, a closed connection): their ids are no longer known.
  void drop_page(std::uint64_t page);

  // Requests still known (for tests).
  std::size_t open_count();
  // Bytes buffered across every request (for tests).
  std::size_t buffered_bytes() const;

  struct Transfer;

 private:
  // Forgets requests whose end the page has read.
  void sweep();
  std::shared_ptr<Transfer> find(std::uint64_t page, const nlohmann::json& args, std::uint64_t& rid);
  void fetch(std::uint64_t page, const nlohmann::json& args, const std::vector<const CommandGrant*>& grants,
             ipc::Resolver& resolver);

  const FrontendAccessRules* rules_;
  HttpModuleLimits limits_;
  mutable std::mutex mu_;
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
};

}  // namespace vf::desktop
