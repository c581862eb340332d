/*
 * Turns pieces of a shell command into the file paths they name. flag_path_arguments takes a flag
 * with its argument, picks the part that holds a path for that flag and command, and hands it to
 * resolve_path_candidate, which also judges plain words. That function rejects remote addresses,
 * expands "~/" and joins the rest to cwd. Results are not normalised, so ".." and symbolic links
 * stay in them, and an empty result means that no path was recognised.
 */
#include "workspace/internal/path_candidates.hpp"

#include <array>
#include <string>
#include <system_error>

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "paths/paths.hpp"
#include "workspace/internal/shell_parser.hpp"

namespace vf::workspace {
namespace {

bool starts_with_drive_prefix(std::string_view s) {
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':' && (s[2] == '/' || s[2] == '\\');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign: "a%20b" gives "a b" (2 * 16 + 0 = 32), while
    // "%4" and "%zz" are copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A file URL as a local path: only without a host (or with localhost, which the parser empties).
std::optional<stdfs::path> file_url_path(const url::Url& u) {
  if (u.host && !url::serialize(*u.host).empty()) return std::nullopt;
  if (u.opaque_path) return std::nullopt;
  stdfs::path out("/");
  for (const auto& segment : u.path) {
    const auto name = percent_decode(segment);
    // Tested after decoding, because "%2F" becomes a separator only then: one segment would turn
    // into several components, and a name that starts with "/" would replace the path built so
    // far. A NUL would end the name early in system calls.
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return std::nullopt;
    out /= name;
  }
  return out;
}

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  // status follows links, so a dangling link counts as missing, and so does a path whose lookup
  // fails.
  return stdfs::exists(stdfs::status(p, ec)) && !ec;
}

stdfs::path joined(const stdfs::path& cwd, const stdfs::path& p) { return p.is_absolute() ? p : cwd / p; }

std::vector<stdfs::path> one(std::optional<stdfs::path> p) {
  std::vector<stdfs::path> out;
  if (p) out.push_back(std::move(*p));
  return out;
}

constexpr std::array<std::string_view, 28> kPathLongOptions{
    "--key",
    "--file",
    "--cert",
    "--trace",
    "--config",
    "--cacert",
    "--capath",
    "--output",
    "--cookie",
    "--ssh-key",
    "--env-file",
    "--key-file",
    "--identity",
    "--config-dir",
    "--client-key",
    "--token-file",
    "--kubeconfig",
    "--netrc-file",
    "--cookie-jar",
    "--config-file",
    "--client-cert",
    "--upload-file",
    "--dump-header",
    "--trace-ascii",
    "--ssh-key-path",
    "--identity-file",
    "--credential-file",
    "--credentials-file",
};

// Expects the flag already lower-cased. The suffixes include their hyphen, so "--log-file" takes a
// path and "--profile" does not.
bool long_option_takes_path(std::string_view f) {
  if (f.size() <= 4) return false;
  for (auto o : kPathLongOptions) {
    if (o == f) return true;
  }
  for (std::string_view suffix : {"-file", "-path", "-config", "-key", "-dir", "-directory"}) {
    if (f.ends_with(suffix)) return true;
  }
  return f.ends_with("-cert");
}

// Reads the "Key=value" form of an ssh option: "IdentityFile=~/.ssh/id" gives the file below the
// home folder, "Port=22" gives nothing. Keys are compared without regard to case.
std::optional<stdfs::path> ssh_option_path(std::string_view argument, const stdfs::path& cwd) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = text::ascii_lower(text::trim(argument.substr(0, eq)));
  for (std::string_view k : {"controlpath", "identityfile", "identityagent", "certificatefile", "userknownhostsfile",
                             "globalknownhostsfile"}) {
    if (key == k) return resolve_path_candidate(argument.substr(eq + 1), cwd);
  }
  return std::nullopt;
}

// Finds the file in a curl data or form argument. "pic=@a.png;type=image/png" is cut after "=@"
// and before ";", leaving "a.png"; "@body.json" loses its first character. Text with no marker is
// passed on whole and counts only if resolve_path_candidate accepts it.
std::optional<stdfs::path> curl_data_path(std::string_view argument, const stdfs::path& cwd) {
  const auto v = wrapping_punctuation_trimmed(argument);
  auto at = v.find("=@");
  if (at == std::string_view::npos) at = v.find("=<");
  if (at != std::string_view::npos) {
    auto rest = v.substr(at + 2);
    rest = rest.substr(0, rest.find_first_of(";,"));
    return resolve_path_candidate(text::trim(rest), cwd);
  }
  if (v.empty()) return std::nullopt;
  auto rest = v;
  if (rest.front() == '@' || rest.front() == '<') rest.remove_prefix(1);
  return resolve_path_candidate(rest, cwd);
}

}  // namespace

std::optional<stdfs::path> resolve_path_candidate(std::string_view token, const stdfs::path& cwd) {
  const auto s = wrapping_punctuation_trimmed(token);
  if (s.empty()) return std::nullopt;
  // "C:/x" would otherwise parse as a URL with the scheme "c" and be dropped as remote.
  if (!starts_with_drive_prefix(s)) {
    if (auto parsed = url::parse_url(s)) {
      if (parsed->scheme != "file") return std::nullopt;
      if (auto local = file_url_path(*parsed)) return local;
    }
  }
  // The remote form "git@host:team/repo" is no local path. A slash before the colon, as in
  // "./a@b:c/d", keeps the text local.
  if (const auto colon = s.find(':'); colon != std::string_view::npos) {
    const auto before = s.substr(0, colon);
    if (before.find('@') != std::string_view::npos && before.find_first_of("/\\") == std::string_view::npos &&
        s.substr(colon + 1).find('/') != std::string_view::npos)
      return std::nullopt;
  }
  stdfs::path path;
  if (s.size() > 1 && s[0] == '~' && (s[1] == '/' || s[1] == '\\')) {
    const auto home = paths::user_home_dir();
    // When the home folder is unknown, "~" stays as a plain name and the path ends up below cwd.
    path = (home ? *home : stdfs::path("~")) / stdfs::path(std::string(s.substr(2)));
  } else {
    path = stdfs::path(std::string(s));
  }
  const auto t = text::trim(s);
  // Text that looks like a path is returned even when nothing exists there, so a file about to be
  // created is still reported. A bare word such as "build" is returned only if cwd holds that
  // name, which keeps ordinary arguments out.
  const bool path_like = !t.empty() && t.front() != '-' &&
                         (t.front() == '.' || t.front() == '/' || t.front() == '\\' ||
                          (t.size() > 1 && t[0] == '~' && (t[1] == '/' || t[1] == '\\')) ||
                          starts_with_drive_prefix(t));
  const auto candidate = joined(cwd, path);
  if (path_like) return candidate;
  if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<stdfs::path> mount_source_path(std::string_view part, const stdfs::path& cwd) {
  const auto eq = part.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = text::ascii_lower(text::trim(part.substr(0, eq)));
  if (key != "source" && key != "src") return std::nullopt;
  return resolve_path_candidate(part.substr(eq + 1), cwd);
}

std::vector<stdfs::path> flag_path_arguments(std::optional<std::string_view> command, std::string_view flag,
                                             std::string_view argument, const stdfs::path& cwd) {
  std::string f(text::trim(flag));
  // Short flags keep their case because it changes their meaning: curl reads "-d" as data and "-D"
  // as a header file.
  if (f.starts_with("--")) f = text::ascii_lower(f);
  const auto cmd = command.value_or("");
  const bool has_cmd = command.has_value();

  if (f == "--mount") {
    std::vector<stdfs::path> out;
    std::size_t start = 0;
    while (true) {
      const auto comma = argument.find(',', start);
      // Each comma-separated part is tried in turn: of "type=bind,src=/a,dst=/b" only "src=/a"
      // gives a path, since the target lies inside the container.
      if (auto p = mount_source_path(argument.substr(start, comma == std::string_view::npos ? comma : comma - start),
                                     cwd))
        out.push_back(std::move(*p));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  if (f == "--volume" || (f == "-v" && has_cmd && (cmd == "docker" || cmd == "podman"))) {
    const auto a = text::trim(argument);
    if (a.empty()) return {};
    // The search starts behind a drive prefix: in "C:/x:/y" it finds the colon at offset 4 and
    // yields "C:/x", where a search from 0 would yield "C".
    const auto colon = a.find(':', starts_with_drive_prefix(a) ? 3 : 0);
    if (colon == std::string_view::npos) return {};
    return one(resolve_path_candidate(a.substr(0, colon), cwd));
  }
  const bool remote_shell = has_cmd && (cmd == "ssh" || cmd == "scp" || cmd == "sftp");
  const bool curl = has_cmd && cmd == "curl";
  if (remote_shell && f == "-o") return one(ssh_option_path(argument, cwd));
  // "-F" names a configuration file for the ssh family but a form field for curl, so the curl case
  // is left to the data test below.
  const bool path_argument = (remote_shell && (f == "-i" || f == "-F")) ||
                             (curl && (f == "-K" || f == "-E" || f == "-T" || f == "-o" || f == "-D" || f == "-b" ||
                                       f == "-c")) ||
                             (f.starts_with("--") && long_option_takes_path(f));
  if (path_argument) return one(resolve_path_candidate(argument, cwd));
  if (curl && (f == "-d" || f == "-F" || f == "--data" || f == "--form" || f == "--data-raw" || f == "--data-ascii" ||
               f == "--data-binary" || f == "--data-urlencode"))
    return one(curl_data_path(argument, cwd));
  return {};
}

}  // namespace vf::workspace
