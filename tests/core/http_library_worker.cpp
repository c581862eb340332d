// A program that makes HTTP requests the way the application does, for the libcurl loading tests:
// prints which of libcurl and its TLS library the process has mapped before and after the first
// request, and what the requests gave. The first request is made from four threads at once, the
// second after them; a connection cache and an origin are asked for in between.
//   http_library_worker URL
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.hpp"
#include "testkit/mapped_libraries_testkit.hpp"

namespace {

std::string mapped_http_libraries() { return vf::testkit::mapped_libraries({"libcurl", "libgnutls"}); }

std::string get(const std::string& url, std::shared_ptr<vf::http::ConnectionCache> cache = nullptr) {
  vf::http::Request request;
  request.url = url;
  request.limits.total = std::chrono::seconds(10);
  request.connections = std::move(cache);
  auto answer = vf::http::perform(request);
  if (!answer) return "error: " + answer.error().text;
  return std::to_string(answer->status) + " " + answer->body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string url = argv[1];
  std::cout << "before: " << mapped_http_libraries() << "\n";
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&r, &url] { r = get(url); });
  }
  for (const auto& r : results)
    if (r != results.front()) std::cout << "threads differ: " << r << "\n";
  std::cout << "first: " << results.front() << "\n";
  const auto origin = vf::http::origin_of(url);
  std::cout << "origin: " << (origin ? *origin : "none") << "\n";
  std::cout << "cached: " << get(url, std::make_shared<vf::http::ConnectionCache>()) << "\n";
  std::cout << "after: " << mapped_http_libraries() << "\n";
  return 0;
}
