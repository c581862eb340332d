/*
 * Performs one blocking HTTP exchange per call on a fresh libcurl handle, so no connection or
 * handle state passes from one request to the next. During the transfer libcurl hands body and
 * header bytes to two callbacks, which fill the response in place. The status is read only after
 * the transfer succeeds. A separate text helper masks a secret in a string.
 */
#include "channels/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/text.hpp"

namespace vf::channels {
namespace {

// May run several times per body, so it appends; returning a count other than size * n would make
// libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  const auto colon = line.find(':');
  // The status line and the closing blank line have no colon and are skipped; a repeated header
  // keeps its last value.
  if (colon != std::string_view::npos) {
    auto name = text::ascii_lower(text::trim_ascii(line.substr(0, colon)));
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = std::string(text::trim_ascii(line.substr(colon + 1)));
  }
  return size * n;
}

}  // namespace

std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The marker is 10 bytes long, and the search resumes after it: with the secret "RED", resuming
  // at pos would match inside "[REDACTED]" forever.
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 10))
    text.replace(pos, secret.size(), "[REDACTED]");
  return text;
}

Result<HttpResponse> http_perform(const HttpRequest& request) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return fail("curl_easy_init failed");
  HttpResponse out;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& hd : request.headers) headers = curl_slist_append(headers, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Covers the whole transfer, connecting included; zero means no limit to libcurl.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out.headers);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    static const std::string empty;
    // libcurl does not copy the POSTFIELDS bytes, so this must refer to storage that outlives the
    // perform call; an absent body is sent as zero bytes.
    const std::string& body = request.body ? *request.body : empty;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  // libcurl may leave the buffer empty on a failure, hence the generic text for the code.
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return fail(why);
  return out;
}

}  // namespace vf::channels
