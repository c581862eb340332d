/*
 * Fetches a web page by running curl in a short-lived helper container that shares the bot
 * container's network. container_web_fetch drives a loop in which each request is checked,
 * configured, run and parsed, and a redirect sends its target back through the same checks. curl
 * gets its settings on standard input and prints headers and body together, which
 * parse_web_helper_response splits again. Failures and pages alike come back as JSON text.
 */
#include "web/internal/container_fetch.hpp"

#include <charconv>

#include <fmt/format.h>

#include "containers/cli_runtime.hpp"
#include "containers/detection.hpp"
#include "core/process/host_command.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "web/internal/fetch.hpp"

namespace vf::web {
namespace {

// Escapes a value for the inside of a quoted curl config string. Without it, a quote in a URL
// would end the value early and a line break would start a new option. The value a"b becomes a\"b.
std::string escape_config_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Whitespace is trimmed before the quotes, since a final newline would otherwise hide the closing
// quote. The result can be empty, in which case the caller describes the exit status instead.
std::string helper_error_text(std::string_view stderr_bytes) {
  const std::string decoded = text::utf8_lossy(stderr_bytes);
  std::string s(text::trim(decoded));
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

// The name must be given in lower case, because the parser stores header names that way.
std::optional<std::string> header(const WebHelperResponse& r, const char* name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

// Rootless Podman maps the caller's id with "--userns=keep-id"; rootful Podman refuses it.
async::Task<bool> podman_is_rootless(const std::string& bin) {
  auto cmd = process::host_command(bin);
  cmd.arg_list(std::vector<std::string>{"info", "--format", "{{.Host.Security.Rootless}}"});
  auto probe = process::output(std::move(cmd), {.timeout = containers::kRuntimeProbeTimeout});
  auto info = co_await std::move(probe);
  // A probe that fails, times out or prints anything but "true" counts as not rootless, so the
  // extra option is left out.
  co_return info && info->status.success() && text::trim(info->stdout_text) == "true";
}

}  // namespace

// Writes the config that curl reads through "-K -". The "include" option puts the response headers
// in the output, which the parser depends on. Redirects are not followed by curl, so that
// container_web_fetch can check each target first.
std::string build_web_helper_curl_config(const std::string& url, std::uint64_t body_limit,
                                         const std::vector<std::string>& pins, bool proxied) {
  std::string c = "silent\nshow-error\ninclude\ncompressed\n";
  c += "connect-timeout = \"15\"\nmax-time = \"15\"\n";
  c += fmt::format("max-filesize = \"{}\"\n", body_limit);
  // The range includes both ends, so a limit of 1000 asks for bytes 0-999. A limit of 0 is handled
  // apart because subtracting 1 from an unsigned zero would wrap around.
  c += fmt::format("range = \"0-{}\"\n", body_limit == 0 ? 0 : body_limit - 1);
  c += fmt::format("header = \"Accept: {}\"\n", kWebFetchAccept);
  c += fmt::format("url = \"{}\"\n", escape_config_value(url));
  for (const auto& pin : pins) c += fmt::format("resolve = \"{}\"\n", escape_config_value(pin));
  // A proxy's reply to CONNECT would otherwise come first in the output and be parsed as the
  // page's own headers.
  if (proxied) c += "suppress-connect-headers\n";
  return c;
}

// The helper runs without capabilities, with a read-only root and as an unprivileged user. It
// joins the bot container's network, so it has the same reach as the bot.
std::vector<std::string> web_helper_run_args(const WebHelperRunInput& in) {
  std::vector<std::string> a{"run",
                             "--rm",
                             "-i",
                             "--network",
                             "container:" + in.container_name,
                             "--cap-drop",
                             "ALL",
                             "--security-opt",
                             "no-new-privileges",
                             "--pids-limit",
                             "64",
                             "--read-only",
                             "--tmpfs",
                             "/tmp:rw,noexec,nosuid,nodev",
                             "--user",
                             "65532:65532"};
  if (in.proxy_url) containers::push_proxy_env_args(a, *in.proxy_url);
  if (containers::is_podman_binary(in.runtime_bin) && in.rootless_podman) a.emplace_back("--userns=keep-id");
  // Options for the container runtime must stand before the image name; whatever follows it goes
  // to the helper itself.
  a.insert(a.end(), {in.image, "-K", "-"});
  return a;
}

// Splits the output at the first blank line into head and body. The body is kept byte for byte,
// and only the head is turned into valid UTF-8.
Result<WebHelperResponse> parse_web_helper_response(std::string_view output) {
  std::size_t sep = output.find("\r\n\r\n"), sep_len = 4;
  // Bare line feeds are tried only when no CRLF blank line exists anywhere in the output.
  if (sep == std::string_view::npos) sep = output.find("\n\n"), sep_len = 2;
  if (sep == std::string_view::npos) return fail("Web helper returned an invalid HTTP response");
  const std::string head = text::utf8_lossy(output.substr(0, sep));
  WebHelperResponse r;
  r.body = std::string(output.substr(sep + sep_len));
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    auto nl = head.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(head.substr(start));
      break;
    }
    auto line = head.substr(start, nl - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = nl + 1;
  }
  // An output that begins with the blank line has an empty head. The loop above still adds one
  // empty line, so the front() below would exist but hold no status.
  if (head.empty()) return fail("Web helper response was missing a status line");
  const std::string& first = lines.front();
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0; i < first.size();) {
    while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    std::size_t j = i;
    while (j < first.size() && !std::isspace(static_cast<unsigned char>(first[j]))) ++j;
    if (j > i) pieces.push_back(std::string_view(first).substr(i, j - i));
    i = j;
  }
  auto bad_status = [&] { return fail("Invalid HTTP status line: " + first); };
  if (pieces.size() < 2) return bad_status();
  std::string_view code = pieces[1];
  // from_chars accepts no plus sign, so one is removed first: "+200" reads as 200, while "+" alone
  // is rejected as empty.
  if (code.starts_with('+')) code.remove_prefix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // The whole token must be a number, so "200x" fails, and the upper bound lets the value fit into
  // 16 bits.
  if (code.empty() || ec != std::errc() || end != code.data() + code.size() || value > 65535) return bad_status();
  r.status = static_cast<std::uint16_t>(value);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    // Lower-cased names make lookups independent of the server's spelling. When a header is
    // repeated, the last one wins.
    r.headers[text::ascii_lower(text::trim(std::string_view(lines[i]).substr(0, colon)))] = std::string(
        text::trim(std::string_view(lines[i]).substr(colon + 1)));
  }
  return r;
}

// The strings are taken by value because the coroutine outlives the call expression; access, guard
// and runtime are references and must stay alive until the task is done.
async::Task<std::string> container_web_fetch(std::string bot_id, std::string url, const PublicWebAccess& access,
                                             policies::NetworkGuardState& guard, containers::ContainerRuntime& runtime,
                                             ContainerFetchOptions options) {
  auto checked = co_await access.check_public_web_url(url);
  if (!checked) co_return web_fetch_failure_json(url, checked.error());
  if (options.helper_image.empty()) options.helper_image = containers::ContainerSettings::from_env().web_helper_image;
  // The image name is passed as a plain argument, so one that starts with a dash would be read by
  // the container runtime as an option.
  if (options.helper_image.starts_with('-'))
    co_return web_fetch_failure_json(url, "Failed to start web helper container: invalid web access image setting");

  // Filled on the first pass and reused after redirects, so Podman is probed at most once per
  // fetch.
  std::optional<bool> rootless;
  // The first request counts too, so a limit of n allows n - 1 redirects to be followed.
  for (int requests = 0; requests < kWebFetchMaxRequests; ++requests) {
    // A copy, since checked is replaced when a redirect is followed.
    const std::string current = checked->url.href();
    // Runs for every hop, so a redirect to a blocked host is stopped before a helper is started
    // for it.
    if (auto allowed = co_await ensure_host_allowed_by_network_guard(checked->url, guard); !allowed)
      co_return web_fetch_failure_json(current, allowed.error());
    auto bot = co_await runtime.require_bot_container(bot_id);
    if (!bot) co_return web_fetch_failure_json(url, bot.error());

    const bool proxied = bot->airlock.has_value();
    if (!rootless)
      rootless = containers::is_podman_binary(bot->runtime_bin) && co_await podman_is_rootless(bot->runtime_bin);
    WebHelperRunInput in{bot->runtime_bin, bot->container_name,
                         proxied ? std::optional(bot->airlock->proxy_url) : std::nullopt, *rootless,
                         options.helper_image};
    // Behind the proxy the proxy resolves and judges the host; otherwise curl may connect only to
    // the addresses approved above.
    const auto config = build_web_helper_curl_config(current, kWebFetchMaxBodyBytes,
                                                     proxied ? std::vector<std::string>{} : checked->pins(), proxied);
    auto cmd = process::host_command_in_dir(bot->runtime_bin, std::nullopt);
    cmd.arg_list(web_helper_run_args(in));
    // Ends the runtime process if this coroutine is destroyed while waiting for it.
    cmd.kill_on_drop = true;
    // The output holds headers as well as the body, so its cap is the body limit plus 1 MiB.
    auto run = process::output(
        std::move(cmd),
        {.stdin_data = config, .timeout = options.helper_limit, .max_output = kWebFetchMaxBodyBytes + (1 << 20)});
    auto out = co_await std::move(run);
    if (!out) co_return web_fetch_failure_json(url, "Failed to start web helper container: " + out.error());
    if (out->timed_out)
      co_return web_fetch_failure_json(url,
                                       fmt::format("Web helper timed out after {}ms", options.helper_limit.count()));
    if (!out->status.success()) {
      auto why = helper_error_text(out->stderr_text);
      if (why.empty()) why = out->status.describe();
      co_return web_fetch_failure_json(url, "Web helper failed: " + why);
    }
    auto response = parse_web_helper_response(out->stdout_text);
    if (!response) co_return web_fetch_failure_json(url, response.error());
    const auto content_type = header(*response, "content-type");
    // curl was asked for at most this many bytes, so a body that reaches the limit is reported as
    // truncated, even when the page is exactly that long.
    const bool truncated = response->body.size() >= kWebFetchMaxBodyBytes;

    if (response->status >= 300 && response->status <= 399) {
      auto location = header(*response, "location");
      if (!location)
        co_return web_fetch_failure_json(current, fmt::format("Redirect from {} did not include a location", current));
      auto next = url::parse_url(*location, &checked->url);
      if (!next)
        co_return web_fetch_failure_json(
            current, fmt::format("Invalid redirect from {}: {}", current, url::url_error_reason(next.error())));
      const auto target = next->href();
      // The target is resolved and judged anew, and the next pass takes its pins from this result
      // instead of the first host's.
      auto next_checked = co_await access.check_public_web_url(target);
      if (!next_checked) co_return web_fetch_failure_json(target, next_checked.error());
      checked = std::move(next_checked);
      continue;
    }

    // The range option can make a server answer 206, which passes here together with the other 2xx
    // codes.
    if (response->status < 200 || response->status > 299)
      co_return web_fetch_failure_json(current, fmt::format("HTTP {} fetching {}", response->status, current));
    if (!is_text_content_type(content_type))
      co_return web_fetch_failure_json(current, "Unsupported content type: " + content_type.value_or("unknown"));
    co_return web_fetch_success_json(current, content_type, response->body, truncated);
  }
  // Reached only when every allowed request ended in a redirect.
  co_return web_fetch_failure_json(url, "Too many redirects while fetching the page");
}

}  // namespace vf::web
