#include "workspace/command_network.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "core/text.hpp"
#include "core/url/url.hpp"
#include "policies/host.hpp"
#include "workspace/internal/command_wrappers.hpp"
#include "workspace/internal/shell_parser.hpp"

namespace vf::workspace {
namespace {

enum class Family {
  Git,
  Transfer,
  Httpie,
  Resolver,
  WebCmdlet,
  ConnectionCmdlet,
  Ssh,
  Scp,
  Sftp,
  Rsync,
  Netcat,
  Telnet,
  Ftp,
};

std::optional<Family> family_of(std::string_view program) {
  struct Entry {
    std::string_view name;
    Family family;
  };
  static constexpr std::array<Entry, 28> kPrograms{{
      {"git", Family::Git},
      {"curl", Family::Transfer},
      {"wget", Family::Transfer},
      {"http", Family::Httpie},
      {"https", Family::Httpie},
      {"dig", Family::Resolver},
      {"host", Family::Resolver},
      {"ping", Family::Resolver},
      {"nslookup", Family::Resolver},
      {"iwr", Family::WebCmdlet},
      {"irm", Family::WebCmdlet},
      {"invoke-webrequest", Family::WebCmdlet},
      {"invoke-restmethod", Family::WebCmdlet},
      {"start-bitstransfer", Family::WebCmdlet},
      {"tnc", Family::ConnectionCmdlet},
      {"test-netconnection", Family::ConnectionCmdlet},
      {"test-connection", Family::ConnectionCmdlet},
      {"resolve-dnsname", Family::ConnectionCmdlet},
      {"ssh", Family::Ssh},
      {"scp", Family::Scp},
      {"sftp", Family::Sftp},
      {"rsync", Family::Rsync},
      {"nc", Family::Netcat},
      {"netcat", Family::Netcat},
      {"ncat", Family::Netcat},
      {"telnet", Family::Telnet},
      {"ftpget", Family::Ftp},
      {"ftpput", Family::Ftp},
  }};
  for (const auto& e : kPrograms) {
    if (e.name == program) return e.family;
  }
  return std::nullopt;
}

// How the words being read stand in the command.
enum class Reading {
  Plain,
  // Words inside xargs with its replace-strings marked as unknown: their URLs are read from
  // their authority in the written reading, where the replace-strings are known.
  Marked,
  // Words in which xargs puts what it reads, read as written: they may name no host at all, so
  // what they name is judged against the block rules only, and none is a curl URL pattern; a
  // URL whose host holds no replace-string is judged by every rule.
  Written,
};

class HostList {
 public:
  void all(std::optional<std::string> host) {
    push(std::move(host), reading_ == Reading::Written ? HostScope::BlockRules : HostScope::AllRules);
  }
  void block(std::optional<std::string> host) { push(std::move(host), HostScope::BlockRules); }
  void pattern(std::string_view url) {
    if (reading_ != Reading::Written && !found_.url_pattern) found_.url_pattern = std::string(url);
  }
  // The host of a URL whose scheme, user-info, port, path or host the shell computes or xargs
  // replaces, read from its authority; `scope` is how a host written out in full is judged.
  void url(std::string_view word, HostScope scope);
  void set_reading(Reading reading, std::span<const std::string> replaced = {}) {
    reading_ = reading;
    replaced_ = replaced;
  }
  bool written() const { return reading_ == Reading::Written; }
  void too_deep(std::string_view wrapper) {
    if (!found_.nested_too_deep) found_.nested_too_deep = std::string(wrapper);
  }
  CommandHosts take() { return std::move(found_); }

 private:
  void push(std::optional<std::string> host, HostScope scope) {
    if (!host) return;
    const auto [at, inserted] = index_.try_emplace(*host, found_.hosts.size());
    if (inserted) found_.hosts.push_back({std::move(*host), scope});
    else if (scope == HostScope::AllRules) found_.hosts[at->second].scope = scope;
  }

  CommandHosts found_;
  std::unordered_map<std::string, std::size_t> index_;
  Reading reading_ = Reading::Plain;
  std::span<const std::string> replaced_;  // xargs's replace-strings in the written reading
};

// ---- readers shared by the families

// A lone number that reads as an address in 0.0.0.0/8 other than 0 ("3", "8080") is an option's
// value or a port, not a host: no such address is reached.
bool is_small_number(std::string_view raw, std::string_view host) {
  auto word = text::trim(raw);
  while (word.ends_with('.')) word.remove_suffix(1);
  return word.find_first_of(".:[") == std::string_view::npos && host.starts_with("0.") && host != "0.0.0.0";
}

// The text without the zone of an IPv6 address ("[::1%25lo]", "[fe80::1%eth0]:22", "fe80::1%eth0"):
// the zone names an interface, the address is the same.
std::string without_zone(std::string_view text) {
  const auto percent = text.find('%');
  if (percent == std::string_view::npos) return std::string(text);
  const auto open = text.rfind('[', percent);
  const auto close = text.find(']', percent);
  if (open != std::string_view::npos && close != std::string_view::npos)
    return std::string(text.substr(0, percent)) + std::string(text.substr(close));
  if (open == std::string_view::npos && text.substr(0, percent).find(':') != std::string_view::npos)
    return std::string(text.substr(0, percent));  // a bare address
  return std::string(text);
}

// A URL host, also when the address carries a zone.
std::optional<std::string> zoned_url_host(std::string_view text) {
  if (auto host = url_host(text)) return host;
  if (text.find('%') == std::string_view::npos) return std::nullopt;
  const auto bare = without_zone(text);
  return bare == text ? std::nullopt : url_host(bare);
}

// Any host name or address (no dot needed), brackets and zone allowed.
std::optional<std::string> any_host(std::string_view raw) {
  const auto text = without_zone(raw);
  auto host = policies::normalize_host(text);
  if (!host || is_small_number(text, *host)) return std::nullopt;
  return host;
}

std::optional<std::string> url_or_candidate(std::string_view text) {
  if (auto host = url_host(text)) return host;
  return normalize_host_candidate(text);
}

// ---- URLs whose pieces the shell computes or xargs replaces

// The length of the piece the shell computes at the start of `text` ($V, ${V}, $1, "$@", and the
// marks split_simple_commands leaves for $(…), `…` and <(…)), or 0 when it begins with none.
std::size_t computed_piece_at(std::string_view text) {
  for (std::string_view mark : {"$(…)", "`…`", "<(…)", ">(…)"}) {
    if (text.starts_with(mark)) return mark.size();
  }
  if (text.starts_with('`')) return 1;
  if (text.size() < 2 || text[0] != '$') return 0;
  const auto c = static_cast<unsigned char>(text[1]);
  if (c == '{') {
    const auto close = text.find('}', 2);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  if (std::isdigit(c) || std::string_view("@*#?$!-").find(static_cast<char>(c)) != std::string_view::npos) return 2;
  if (!std::isalpha(c) && c != '_') return 0;
  std::size_t n = 2;
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
  return n;
}

// One character of a word, or one piece the shell computes.
struct Unit {
  enum Kind : std::uint8_t { Literal, Computed, Replaced } kind;
  char c;
  bool starts;            // the first character of a replace-string
  std::string_view text;  // a computed piece as written
};

std::vector<Unit> units_of(std::string_view word, std::span<const std::string> replaced) {
  std::vector<Unit> units;
  units.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const auto rest = word.substr(i);
    if (const auto n = computed_piece_at(rest)) {
      units.push_back({Unit::Computed, '\0', false, rest.substr(0, n)});
      i += n;
      continue;
    }
    const auto r = std::find_if(replaced.begin(), replaced.end(),
                                [&](const std::string& r) { return !r.empty() && rest.starts_with(r); });
    if (r != replaced.end()) {
      for (std::size_t k = 0; k < r->size(); ++k) units.push_back({Unit::Replaced, (*r)[k], k == 0, rest.substr(k, 1)});
      i += r->size();
      continue;
    }
    units.push_back({Unit::Literal, word[i], false, rest.substr(0, 1)});
    ++i;
  }
  return units;
}

// The host of a URL word read from its authority, where pieces of the word are computed.
struct AuthorityHost {
  enum Kind {
    Written,   // written out in full, holding no computed piece
    Computed,  // holds a computed piece, or xargs's input besides written text: unknown
    Replaced,  // nothing but xargs's replace-strings
  } kind;
  // Written out in full: the host; made of replace-strings: the host as written; computed: the
  // host written before its first computed piece, or empty.
  std::string host;
  std::string shown;  // as the word holds it, a replace-string as the mark of xargs's input
};

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Reads the host from the authority after a "://" written in the word: the host ends at a
// written ":", "/", "?", "#" or the end of the word (a bracketed one at its written "]") and begins after
// the last written "@", so a computed scheme, user-info, port or path leaves it as written. Where
// `replaced_known` xargs's replace-strings are read as the text they are (the written reading);
// otherwise they stand for what xargs reads, as a computed piece does. A bracketed host holding a
// computed piece, and a scheme with a written character no scheme holds, give nothing.
std::optional<AuthorityHost> authority_host(std::string_view word, std::span<const std::string> replaced,
                                            bool replaced_known) {
  const auto units = units_of(word, replaced);
  const auto written = [&](std::size_t i, char c) {
    return i < units.size() && units[i].c == c &&
           (units[i].kind == Unit::Literal || (replaced_known && units[i].kind == Unit::Replaced));
  };
  std::size_t sep = 0;
  while (sep + 2 < units.size() && !(written(sep, ':') && written(sep + 1, '/') && written(sep + 2, '/'))) ++sep;
  if (sep == 0 || sep + 2 >= units.size()) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    if (units[i].kind != Unit::Literal) continue;
    if (!is_scheme_char(units[i].c) || (i == 0 && !std::isalpha(static_cast<unsigned char>(units[i].c))))
      return std::nullopt;
  }
  auto begin = sep + 3;
  auto end = begin;
  while (end < units.size() && !(written(end, '/') || written(end, '?') || written(end, '#') || written(end, '\\')))
    ++end;
  for (auto i = end; i > begin; --i) {
    if (written(i - 1, '@')) {
      begin = i;
      break;
    }
  }
  auto host_end = begin;
  if (written(begin, '[')) {
    while (host_end < end && !written(host_end, ']')) ++host_end;
    if (host_end == end) return std::nullopt;
    ++host_end;
  } else {
    while (host_end < end && !written(host_end, ':')) ++host_end;
  }
  if (host_end == begin) return std::nullopt;
  AuthorityHost out{AuthorityHost::Written, {}, {}};
  bool computed = false, replaces = false, literal = false;
  std::optional<Unit::Kind> first_unknown;  // the first piece of the host not known before it runs
  for (auto i = begin; i < host_end; ++i) {
    const auto& u = units[i];
    const bool known = u.kind == Unit::Literal || (u.kind == Unit::Replaced && replaced_known);
    if (!known && !first_unknown) first_unknown = u.kind;
    if (u.kind == Unit::Computed) computed = true;
    else if (u.kind == Unit::Replaced) replaces = true;
    else literal = true;
    if (u.kind == Unit::Computed) out.shown += u.text;
    else if (u.kind == Unit::Literal) out.shown += u.c;
    else if (u.starts) out.shown += "$(…)";
    if (known && !first_unknown) out.host += u.c;
  }
  // What xargs reads completes a written host; as written, a host that holds a replace-string
  // may be no host at all.
  if (first_unknown && units[begin].c == '[') return std::nullopt;
  if (computed || (replaces && literal && !replaced_known)) {
    out.kind = AuthorityHost::Computed;
    // The host written before a computed piece is the host where the piece is a port or a path
    // ("127.0.0.1$P"); one that ends in a dot or is xargs's input is no host of its own.
    if (first_unknown != Unit::Computed || out.host.ends_with('.')) out.host.clear();
  } else if (replaces) {
    out.kind = AuthorityHost::Replaced;
  }
  out.shown = text::ascii_lower(out.shown);
  return out;
}

// A host text read as the host of an http URL, so that every spelling of an address is that address.
std::optional<std::string> host_in_url(std::string_view host) {
  return zoned_url_host("http://" + std::string(host) + "/");
}

void HostList::url(std::string_view word, HostScope scope) {
  if (reading_ == Reading::Marked || word.find("://") == std::string_view::npos) return;
  const bool computes = word.find_first_of("$`<>") != std::string_view::npos;
  const bool replaces = std::any_of(replaced_.begin(), replaced_.end(),
                                    [&](const std::string& r) { return word.find(r) != std::string_view::npos; });
  if (!computes && !replaces) return;  // the URL parser reads it as it stands
  const auto read = [&](bool replaced_known) {
    const auto found = authority_host(word, replaced_, replaced_known);
    if (!found) return;
    switch (found->kind) {
      case AuthorityHost::Written: push(host_in_url(found->host), scope); break;
      case AuthorityHost::Computed:
        // Unknown: refused by Approved Only; what is written of it is judged against block rules.
        if (scope == HostScope::AllRules) push(found->shown, HostScope::AllRules);
        if (auto written = host_in_url(found->host); written && !is_small_number(found->host, *written))
          push(std::move(written), HostScope::BlockRules);
        break;
      case AuthorityHost::Replaced:
        // xargs's input alone is as unseen as the input; as written it is judged against block rules.
        if (replaced_known) push(host_in_url(found->host), HostScope::BlockRules);
        break;
    }
  };
  read(false);
  if (replaces) read(true);
}

// The text before the first ":" outside square brackets.
std::string_view before_colon(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') ++depth;
    else if (text[i] == ']' && depth > 0) --depth;
    else if (text[i] == ':' && depth == 0) return text.substr(0, i);
  }
  return text;
}

// The fields of a text split at ":" outside square brackets.
std::vector<std::string_view> colon_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto field = before_colon(text);
    fields.push_back(field);
    if (field.size() == text.size()) return fields;
    text.remove_prefix(field.size() + 1);
  }
}

// The host part of a remote written "[user@]host[:path]", "[user@][v6]:path" or "[user@host]:path";
// `path_follows` false reads the whole text as the host part ("user@::1" for ssh).
std::string_view remote_host_part(std::string_view text, bool path_follows) {
  auto part = path_follows ? before_colon(text) : text;
  if (part.size() > 2 && part.front() == '[' && part.back() == ']' && part.find('@') != std::string_view::npos)
    part = part.substr(1, part.size() - 2);
  if (const auto at = part.rfind('@'); at != std::string_view::npos) part.remove_prefix(at + 1);
  return part;
}

// Whether the text is a remote of scp or rsync rather than a local path: a ":" outside brackets
// that comes before any "/".
bool names_remote(std::string_view text) {
  const auto part = before_colon(text);
  return part.size() < text.size() && !part.empty() && part.find('/') == std::string_view::npos;
}

// A "[user@]host[:port or path]" remote under the block rules, read both with and without a
// colon part so that a bare IPv6 address ("::1") is also seen.
void push_remote(std::string_view text, HostList& hosts) {
  if (text.find("://") != std::string_view::npos) {
    hosts.block(zoned_url_host(text));
    hosts.url(text, HostScope::BlockRules);
    return;
  }
  hosts.block(any_host(remote_host_part(text, true)));
  hosts.block(any_host(remote_host_part(text, false)));
}

// Walks arguments the way getopt reads them: clusters of one-letter options, where a letter of
// `with_value` takes the rest of its word or the next word, and "--" ends the options. Words that
// are neither options nor their values go to `operand`.
template <class Option, class Operand>
void walk_options(const std::vector<std::string>& args, std::string_view with_value, Option option, Operand operand) {
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (!options || arg.size() < 2 || arg.front() != '-') {
      operand(arg);
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (with_value.find(arg[k]) == std::string_view::npos) continue;
      std::string_view value = arg.substr(k + 1);
      if (value.empty() && i + 1 < args.size()) value = args[++i];
      option(arg[k], value);
      break;
    }
  }
}

// ---- the families

void git_hosts(const std::vector<std::string>& args, HostList& hosts) {
  bool network = false;
  for (const auto& arg : args) {
    if (!network) {
      network = arg == "pull" || arg == "push" || arg == "clone" || arg == "fetch" || arg == "ls-remote";
      continue;
    }
    hosts.url(arg, HostScope::AllRules);
    if (auto host = url_host(arg)) {
      hosts.all(std::move(host));
    } else if (arg.find("://") != std::string::npos) {
      hosts.all(zoned_url_host(arg));
    } else if (const auto at = arg.rfind('@'); at != std::string::npos) {
      const auto rest = std::string_view(arg).substr(at + 1);
      hosts.all(normalize_host_candidate(rest.substr(0, rest.find(':'))));
      // The same remote read with its brackets: user@[::1]:x.git, [user@host]:x.git.
      hosts.all(normalize_host_candidate(without_zone(remote_host_part(arg, true))));
    } else if (names_remote(arg)) {
      hosts.block(any_host(remote_host_part(arg, true)));
    }
  }
}

bool is_curl_option_with_value(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "abstract-unix-socket", "alt-svc", "aws-sigv4", "cacert", "capath", "cert", "cert-type", "ciphers", "config",
      "connect-timeout", "connect-to", "continue-at", "cookie", "cookie-jar", "create-file-mode", "crlfile", "curves",
      "data", "data-ascii", "data-binary", "data-raw", "data-urlencode", "delegation", "dns-interface", "dns-ipv4-addr",
      "dns-ipv6-addr", "dns-servers", "doh-url", "dump-header", "egd-file", "engine", "etag-compare", "etag-save",
      "expect100-timeout", "form", "form-string", "ftp-account", "ftp-alternative-to-user", "ftp-method", "ftp-port",
      "ftp-ssl-ccc-mode", "happy-eyeballs-timeout-ms", "header", "help", "hostpubmd5", "hostpubsha256", "hsts",
      "interface", "json", "keepalive-time", "key", "key-type", "krb", "libcurl", "limit-rate", "local-port",
      "login-options", "mail-auth", "mail-from", "mail-rcpt", "max-filesize", "max-redirs", "max-time", "netrc-file",
      "noproxy", "oauth2-bearer", "output", "output-dir", "parallel-max", "pass", "pinnedpubkey", "preproxy", "proto",
      "proto-default", "proto-redir", "proxy", "proxy-cacert", "proxy-capath", "proxy-cert", "proxy-cert-type",
      "proxy-ciphers", "proxy-crlfile", "proxy-header", "proxy-key", "proxy-key-type", "proxy-pass",
      "proxy-pinnedpubkey", "proxy-service-name", "proxy-tls13-ciphers", "proxy-tlsauthtype", "proxy-tlspassword",
      "proxy-tlsuser", "proxy-user", "pubkey", "quote", "random-file", "range", "rate", "referer", "request",
      "request-target", "resolve", "retry", "retry-delay", "retry-max-time", "sasl-authzid", "service-name", "socks4",
      "socks4a", "socks5", "socks5-gssapi-service", "socks5-hostname", "speed-limit", "speed-time", "stderr",
      "telnet-option", "tftp-blksize", "time-cond", "tls-max", "tls13-ciphers", "tlsauthtype", "tlspassword", "tlsuser",
      "trace", "trace-ascii", "unix-socket", "upload-file", "url", "url-query", "user", "user-agent", "write-out",
      // newer releases
      "variable", "trace-config", "ech", "ip-tos", "vlan-priority", "ssl-sessions"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

bool is_wget_option_with_value(std::string_view name) {
  static constexpr std::string_view kNames[] = {"execute",
                                                "output-file",
                                                "append-output",
                                                "report-speed",
                                                "input-file",
                                                "base",
                                                "config",
                                                "rejected-log",
                                                "tries",
                                                "retry-on-http-error",
                                                "output-document",
                                                "start-pos",
                                                "progress",
                                                "timeout",
                                                "dns-timeout",
                                                "connect-timeout",
                                                "read-timeout",
                                                "wait",
                                                "waitretry",
                                                "quota",
                                                "bind-address",
                                                "limit-rate",
                                                "restrict-file-names",
                                                "prefer-family",
                                                "user",
                                                "password",
                                                "use-askpass",
                                                "local-encoding",
                                                "remote-encoding",
                                                "directory-prefix",
                                                "cut-dirs",
                                                "http-user",
                                                "http-password",
                                                "default-page",
                                                "header",
                                                "compression",
                                                "proxy-user",
                                                "proxy-password",
                                                "referer",
                                                "user-agent",
                                                "load-cookies",
                                                "save-cookies",
                                                "post-data",
                                                "post-file",
                                                "method",
                                                "body-data",
                                                "body-file",
                                                "secure-protocol",
                                                "certificate",
                                                "certificate-type",
                                                "private-key",
                                                "private-key-type",
                                                "ca-certificate",
                                                "ca-directory",
                                                "crl-file",
                                                "pinnedpubkey",
                                                "ciphers",
                                                "ftp-user",
                                                "ftp-password",
                                                "warc-file",
                                                "warc-header",
                                                "warc-max-size",
                                                "warc-dedup",
                                                "warc-tempdir",
                                                "level",
                                                "backups",
                                                "accept",
                                                "reject",
                                                "accept-regex",
                                                "reject-regex",
                                                "regex-type",
                                                "domains",
                                                "exclude-domains",
                                                "follow-tags",
                                                "ignore-tags",
                                                "include-directories",
                                                "exclude-directories"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// A curl URL whose host is a pattern that curl expands ({a,b}, [1-9]); a bracketed IPv6 address
// is no pattern.
bool is_url_pattern(std::string_view url) {
  // ${…} is the shell's: it is expanded before curl sees the URL.
  std::string unbraced;
  if (url.find("${") != std::string_view::npos) {
    for (std::size_t i = 0; i < url.size();) {
      const auto n = url.substr(i, 2) == "${" && url.find('}', i) != std::string_view::npos
                         ? computed_piece_at(url.substr(i))
                         : 0;
      if (n) unbraced += "$_";
      else unbraced += url[i];
      i += n ? n : 1;
    }
    url = unbraced;
  }
  auto rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("{}") != std::string_view::npos) return true;
  for (auto open = authority.find('['); open != std::string_view::npos; open = authority.find('[', open + 1)) {
    const auto close = authority.find(']', open);
    if (close == std::string_view::npos) return true;
    // An IPv6 address in brackets ("[::1]", "[::ffff:127.0.0.1]") is what curl reads there.
    const auto bracketed = authority.substr(open, close + 1 - open);
    if (bracketed.find(':') == std::string_view::npos || !any_host(bracketed)) return true;
  }
  return false;
}

class TransferReader {
 public:
  TransferReader(bool curl, HostList& hosts) : curl_(curl), patterns_(curl && !hosts.written()), hosts_(hosts) {}

  // One pass: each word is first read as a URL (so are option values), then as the program reads
  // it, an option with its value or an operand.
  void read(const std::vector<std::string>& args) {
    bool options = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      if (arg.starts_with("--url=") || arg.starts_with("--url:")) as_url(arg.substr(6));
      else as_url(arg);
      const auto take_value = [&]() -> std::optional<std::string_view> {
        if (i + 1 >= args.size()) return std::nullopt;
        as_url(args[++i]);
        return std::string_view(args[i]);
      };
      if (options && arg == "--") {
        options = false;
      } else if (options && arg.starts_with("--")) {
        auto name = arg.substr(2);
        std::optional<std::string_view> value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
          value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        if (!(curl_ ? is_curl_option_with_value(name) : is_wget_option_with_value(name))) continue;
        if (!value) value = take_value();
        if (value) option(name, *value);
      } else if (options && arg.size() > 1 && arg.front() == '-') {
        for (std::size_t k = 1; k < arg.size(); ++k) {
          const auto name = long_name(arg[k]);
          if (!name) continue;
          std::optional<std::string_view> value = arg.substr(k + 1);
          if (value->empty()) value = take_value();
          if (value) option(*name, *value);
          break;
        }
      } else {
        operand(arg);
      }
    }
  }

 private:
  // The long name of a one-letter option that takes a value, or "" for one whose value names no
  // host; nothing for a letter without a value.
  std::optional<std::string_view> long_name(char letter) const {
    if (curl_) {
      if (letter == 'x') return "proxy";
      if (std::string_view("ACDEFHKPQTUXYbcdehmortuwyz").find(letter) != std::string_view::npos) return "";
      return std::nullopt;
    }
    if (letter == 'e') return "execute";
    if (std::string_view("ABDIOPQRTUXailotw").find(letter) != std::string_view::npos) return "";
    return std::nullopt;
  }

  void option(std::string_view name, std::string_view value) {
    if (name == "url") {
      operand(value);
    } else if (name == "proxy" || name == "preproxy" || name == "socks4" || name == "socks4a" || name == "socks5" ||
               name == "socks5-hostname") {
      proxy(value);
    } else if (name == "resolve") {
      // [+|-]host:port:address[,address]...
      if (value.starts_with('+') || value.starts_with('-')) value.remove_prefix(1);
      const auto fields = colon_fields(value);
      if (fields[0] != "*") hosts_.block(any_host(fields[0]));
      if (fields.size() < 3) return;
      auto addresses = value.substr(static_cast<std::size_t>(fields[2].data() - value.data()));
      while (!addresses.empty()) {
        const auto comma = addresses.find(',');
        hosts_.block(any_host(addresses.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        addresses.remove_prefix(comma + 1);
      }
    } else if (name == "connect-to") {
      // host1:port1:host2:port2, either host may be empty
      const auto fields = colon_fields(value);
      hosts_.block(any_host(fields[0]));
      if (fields.size() > 2) hosts_.block(any_host(fields[2]));
    } else if (name == "execute") {
      // wget -e http_proxy=host:port
      const auto eq = value.find('=');
      if (eq == std::string_view::npos) return;
      const auto key = text::ascii_lower(text::trim(value.substr(0, eq)));
      if (key == "http_proxy" || key == "https_proxy" || key == "ftp_proxy") proxy(text::trim(value.substr(eq + 1)));
    }
  }

  // A curl URL pattern has no one host ("{a,b}.example" is none); operands report it.
  void as_url(std::string_view word) {
    if (!(patterns_ && is_url_pattern(word))) hosts_.all(url_host(word));
    hosts_.url(word, HostScope::AllRules);
  }

  void proxy(std::string_view value) {
    if (auto host = zoned_url_host(value)) hosts_.all(std::move(host));
    else if (value.find("://") == std::string_view::npos) hosts_.block(zoned_url_host("http://" + std::string(value)));
    hosts_.url(value, HostScope::AllRules);
  }

  // A URL, or a host written without a scheme, which both programs read as http.
  void operand(std::string_view value) {
    if (patterns_ && is_url_pattern(value)) {
      hosts_.pattern(value);
    } else if (auto host = zoned_url_host(value)) {
      hosts_.all(std::move(host));
    } else if (value.find("://") == std::string_view::npos) {
      hosts_.block(zoned_url_host("http://" + std::string(value)));
    }
    hosts_.url(value, HostScope::AllRules);
  }

  bool curl_;
  bool patterns_;  // curl expands {a,b} and [1-9] in its URLs
  HostList& hosts_;
};

bool is_http_method(std::string_view word) {
  for (std::string_view m : {"GET", "PUT", "POST", "HEAD", "PATCH", "DELETE", "OPTIONS"}) {
    if (text::iequals_ascii(word, m)) return true;
  }
  return false;
}

void httpie_hosts(const std::vector<std::string>& args, HostList& hosts) {
  for (const auto& arg : args) {
    if (arg.empty() || arg.front() == '-' || is_http_method(arg)) continue;
    hosts.url(arg, HostScope::AllRules);
    if (auto host = url_host(arg)) {
      hosts.all(std::move(host));
      continue;
    }
    auto rest = std::string_view(arg);
    rest = text::trim(rest.substr(0, rest.find_first_of("#/?")));
    if (rest.empty() || rest.find('=') != std::string_view::npos) continue;
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with('[')) {
      rest.remove_prefix(1);
      rest = rest.substr(0, rest.find(']'));
    } else {
      rest = rest.substr(0, rest.find(':'));
    }
    hosts.all(normalize_host_candidate(rest));
  }
}

void resolver_hosts(const std::vector<std::string>& args, HostList& hosts) {
  for (const auto& arg : args) {
    std::string_view a = arg;
    if (a.starts_with('+') || a.starts_with('-')) continue;
    if (a.starts_with('@')) a.remove_prefix(1);
    hosts.url(a, HostScope::AllRules);
    hosts.all(url_or_candidate(a));
  }
}

void cmdlet_hosts(const std::vector<std::string>& args, HostList& hosts, Family family) {
  const bool web = family == Family::WebCmdlet;
  const auto names_host = [&](std::string_view name) {
    if (web) return name == "uri" || name == "url" || name == "source";
    return name == "name" || name == "server" || name == "targetname" || name == "computername";
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto param = parse_powershell_parameter(args[i])) {
      if (!names_host(param->name)) continue;
      std::optional<std::string_view> value;
      if (param->value && !param->value->empty()) value = *param->value;
      else if (i + 1 < args.size()) value = args[++i];
      if (value) {
        hosts.url(*value, HostScope::AllRules);
        hosts.all(url_or_candidate(*value));
      }
      continue;
    }
    hosts.url(args[i], HostScope::AllRules);
    hosts.all(web ? url_host(args[i]) : url_or_candidate(args[i]));
  }
}

// ssh -J and -o HostName= / ProxyJump= name hosts besides the destination.
void ssh_option(char letter, std::string_view value, HostList& hosts) {
  const auto jumps = [&](std::string_view list) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      push_remote(list.substr(0, comma), hosts);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  };
  if (letter == 'J') {
    jumps(value);
  } else if (letter == 'o') {
    const auto sep = value.find_first_of("= \t");
    if (sep == std::string_view::npos) return;
    const auto key = text::ascii_lower(value.substr(0, sep));
    const auto rest = text::trim(value.substr(sep + 1));
    if (key == "hostname") hosts.block(any_host(rest));
    else if (key == "proxyjump") jumps(rest);
  }
}

void ssh_family_hosts(const std::vector<std::string>& args, Family family, HostList& hosts) {
  bool destination_seen = false;
  const auto option = [&](char letter, std::string_view value) { ssh_option(letter, value, hosts); };
  switch (family) {
    case Family::Ssh:
      // The first operand is the destination; what follows it is the remote command.
      walk_options(args, "BbcDEeFIiJLlmOoPpQRSWw", option, [&](std::string_view word) {
        if (destination_seen) return;
        destination_seen = true;
        if (word.find("://") == std::string_view::npos) {
          hosts.block(any_host(remote_host_part(word, false)));
          return;
        }
        hosts.block(zoned_url_host(word));
        hosts.url(word, HostScope::BlockRules);
      });
      break;
    case Family::Scp:
      walk_options(args, "cDFiJloPSX", option, [&](std::string_view word) {
        if (word.find("://") != std::string_view::npos || names_remote(word)) push_remote(word, hosts);
      });
      break;
    case Family::Sftp:
      walk_options(args, "BbcDFiJloPRSsX", option, [&](std::string_view word) {
        if (destination_seen) return;
        destination_seen = true;
        push_remote(word, hosts);
      });
      break;
    case Family::Rsync:
      walk_options(
          args, "efBTM", [](char, std::string_view) {},
          [&](std::string_view word) {
            if (word.find("://") != std::string_view::npos || names_remote(word)) push_remote(word, hosts);
          });
      break;
    default: break;
  }
}

// nc and telnet: every operand is a host or a port (a port is dropped as a small number); the
// proxy of nc -x too. Source addresses (-s, -b) are where the program binds, not where it goes.
void socket_tool_hosts(const std::vector<std::string>& args, Family family, HostList& hosts) {
  const auto operand = [&](std::string_view word) { hosts.block(any_host(word)); };
  if (family == Family::Netcat) {
    walk_options(
        args, "IiMmOPpqsTVWwXxe",
        [&](char letter, std::string_view value) {
          if (letter == 'x') push_remote(value, hosts);
        },
        operand);
  } else {
    walk_options(
        args, "beklnX", [](char, std::string_view) {}, operand);
  }
}

// busybox ftpget and ftpput: the first operand is the server.
void ftp_hosts(const std::vector<std::string>& args, HostList& hosts) {
  bool server_seen = false;
  walk_options(
      args, "upP", [](char, std::string_view) {},
      [&](std::string_view word) {
        if (std::exchange(server_seen, true)) return;
        hosts.all(normalize_host_candidate(without_zone(word)));
        hosts.block(any_host(word));
      });
}

// Wrappers and command strings read inside each other: timeout 5 sudo sh -c '...' is three.
constexpr int kMaxInnerCommands = 16;

void family_hosts(Family family, std::string_view program, const std::vector<std::string>& args, HostList& hosts) {
  switch (family) {
    case Family::Git: git_hosts(args, hosts); break;
    case Family::Transfer: TransferReader(program == "curl", hosts).read(args); break;
    case Family::Httpie: httpie_hosts(args, hosts); break;
    case Family::Resolver: resolver_hosts(args, hosts); break;
    case Family::WebCmdlet:
    case Family::ConnectionCmdlet: cmdlet_hosts(args, hosts, family); break;
    case Family::Ssh:
    case Family::Scp:
    case Family::Sftp:
    case Family::Rsync: ssh_family_hosts(args, family, hosts); break;
    case Family::Netcat:
    case Family::Telnet: socket_tool_hosts(args, family, hosts); break;
    case Family::Ftp: ftp_hosts(args, hosts); break;
  }
}

// What xargs's input takes the place of inside a word: it is no host, as a substitution is not.
std::string with_replace_strings_marked(std::string_view word, std::span<const std::string> replaced) {
  static constexpr std::string_view kMark = "$(…)";
  std::string out(word);
  for (const auto& r : replaced) {
    for (auto at = out.find(r); at != std::string::npos; at = out.find(r, at + kMark.size()))
      out.replace(at, r.size(), kMark);
  }
  return out;
}

// Reads the simple commands of a command through the wrappers and command strings they run. Where
// a computed word leaves open which later word is the program, each is read: a word is read at
// most once as a program and once as a command string, at the least depth it is met at, so the
// readings of a word list cost no more than its words at each depth, however the wrappers nest.
class CommandReader {
 public:
  CommandReader(HostList& hosts, std::size_t budget) : hosts_(hosts), budget_(budget) {}

  // Each reading of the command by the shells that may run it.
  void read(std::string_view command) {
    for (auto& reading : shell_readings(command)) {
      for (auto& words : reading) offer(add_list(std::move(words), {}, {}), 0, 0, Role::Program);
    }
  }

  // A wrapper whose command is met only past the bound is named, its command unread.
  void finish() {
    if (exhausted_ && !lists_.empty()) hosts_.too_deep(lists_.front().words.front());  // when no wrapper was named
    for (const auto& [list, at] : too_deep_) {
      if (list->seen[0].depth[at] >= kMaxInnerCommands) {
        hosts_.too_deep(list->words[at]);
        return;
      }
    }
  }

 private:
  enum class Role { Program, String };
  static constexpr std::uint8_t kUnread = 0xff;

  struct Seen {
    std::vector<std::uint8_t> depth;  // the least depth each word was read at in this role
    // Every word from covered[d] on was offered at depth d or less.
    std::array<std::size_t, kMaxInnerCommands + 1> covered{};
  };
  struct WordList;
  // The words after a shell's command string that the string uses ($0, $1, "$@", ...): the words of
  // `list` from `from` on, $0 first. None outside such a string, or when it uses none.
  struct Positional {
    WordList* list = nullptr;
    std::size_t from = 0;
    std::span<const std::string> words() const {
      return list ? std::span<const std::string>(list->words).subspan(from) : std::span<const std::string>();
    }
  };
  struct WordList {
    std::vector<std::string> words;
    std::vector<std::string> replaced;  // the replace-strings of the xargs around these words
    Positional positional;              // of the command string these words stand in
    std::array<Seen, 2> seen;           // as a program, as a command string
  };

  WordList& add_list(std::vector<std::string> words, std::vector<std::string> replaced, Positional positional) {
    auto& list = lists_.emplace_back(WordList{std::move(words), std::move(replaced), positional, {}});
    for (auto& seen : list.seen) seen.covered.fill(list.words.size());
    return list;
  }

  Seen& seen_of(WordList& list, Role role) {
    auto& seen = list.seen[role == Role::Program ? 0 : 1];
    if (seen.depth.empty()) seen.depth.assign(list.words.size(), kUnread);
    return seen;
  }

  // Counts the work of the readings; past the budget nothing more is read and the wrapper being
  // read is named as nested too deeply.
  bool spend(std::size_t units) {
    if (exhausted_) return false;
    spent_ += units;
    if (spent_ <= budget_) return true;
    exhausted_ = true;
    if (wrapper_) hosts_.too_deep(*wrapper_);
    return false;
  }

  void offer(WordList& list, std::size_t at, int depth, Role role) {
    auto& seen = seen_of(list, role);
    if (seen.depth[at] <= depth) return;
    seen.depth[at] = static_cast<std::uint8_t>(depth);
    read_at(list, at, depth, role);
  }

  // Claims every literal word from `from` on, each to be read as the program or as the command
  // string; claimed before any is read, so that the readings inside them leave them to this one.
  std::vector<std::size_t> claim_from(WordList& list, std::size_t from, int depth, Role role) {
    auto& seen = seen_of(list, role);
    const auto end = seen.covered[depth];
    if (from >= end || !spend(end - from)) return {};
    for (int d = depth; d <= kMaxInnerCommands; ++d) seen.covered[d] = std::min(seen.covered[d], from);
    std::vector<std::size_t> claimed;
    for (auto at = from; at < end; ++at) {
      // A computed program names nothing to read; a computed string may still hold commands.
      if ((role == Role::Program && is_computed_word(list.words[at])) || seen.depth[at] <= depth) continue;
      seen.depth[at] = static_cast<std::uint8_t>(depth);
      claimed.push_back(at);
    }
    return claimed;
  }

  void read_claimed(WordList& list, std::span<const std::size_t> claimed, int depth, Role role) {
    auto& seen = seen_of(list, role);
    for (const auto at : claimed) {
      if (seen.depth[at] == depth) read_at(list, at, depth, role);
    }
  }

  void read_at(WordList& list, std::size_t at, int depth, Role role) {
    if (role == Role::Program) read_program(list, at, depth);
    else read_text(list.words[at], list.replaced, depth, Positional{&list, at + 1});
  }

  // A command string, in each reading of the shells that may run it. Where it uses the words
  // after it, each of them may be the program ("$@", exec "$@", $0 "$@"), and each command is read
  // once more with them in place of $0-$9, ${N}, $@ and $*.
  void read_text(std::string_view text, const std::vector<std::string>& replaced, int depth, Positional positional) {
    if (positional.words().empty() || !uses_positional_words(text)) positional = {};
    for (auto& reading : shell_readings(text)) {
      for (auto& words : reading) {
        if (!spend(words.size())) return;
        auto substituted = with_positional_words(words, positional.words());
        offer(add_list(std::move(words), replaced, positional), 0, depth, Role::Program);
        if (substituted.empty() || !spend(substituted.size())) continue;
        offer(add_list(std::move(substituted), replaced, positional), 0, depth, Role::Program);
      }
    }
    if (positional.list) {
      const auto claimed = claim_from(*positional.list, positional.from, depth, Role::Program);
      read_claimed(*positional.list, claimed, depth, Role::Program);
    }
  }

  void read_program(WordList& list, std::size_t at, int depth) {
    if (!spend(1)) return;
    auto program = text::ascii_lower(list.words[at]);
    if (program.ends_with(".exe")) program.resize(program.size() - 4);
    const auto rest = std::span<const std::string>(list.words).subspan(at + 1);
    if (const auto family = family_of(program)) {
      const auto positional = list.positional.words();
      if (!spend(rest.size() + positional.size())) return;
      std::vector<std::string> args(rest.begin(), rest.end());
      // What the command string's words stand for is not followed through its variables and
      // loops: each of them is read as one more argument of every network program it runs.
      args.insert(args.end(), positional.begin(), positional.end());
      if (list.replaced.empty()) {
        family_hosts(*family, program, args, hosts_);
        return;
      }
      // Inside xargs the words are read with what it puts in place of its replace-string unknown,
      // and as written: what it runs when the line it reads is the replace-string itself.
      bool replaces = false;
      std::vector<std::string> marked;
      marked.reserve(args.size());
      for (const auto& arg : args) {
        marked.push_back(with_replace_strings_marked(arg, list.replaced));
        replaces = replaces || marked.back() != arg;
      }
      hosts_.set_reading(replaces ? Reading::Marked : Reading::Plain);
      family_hosts(*family, program, marked, hosts_);
      hosts_.set_reading(Reading::Plain);
      if (!replaces || !spend(rest.size())) return;
      hosts_.set_reading(Reading::Written, list.replaced);
      family_hosts(*family, program, args, hosts_);
      hosts_.set_reading(Reading::Plain);
      return;
    }
    // A wrapper or a shell named by its path is read as the one of that name.
    const auto wrapped = wrapped_command(std::string_view(program).substr(program.rfind('/') + 1), rest, list.replaced);
    if (!wrapped) return;
    const bool some_program = wrapped->any_from &&
                              std::any_of(
                                  rest.begin() + static_cast<std::ptrdiff_t>(*wrapped->any_from), rest.end(),
                                  [&](const auto& w) { return wrapped->any_is_string || !is_computed_word(w); });
    if (std::holds_alternative<std::monostate>(wrapped->command) && !some_program) return;
    // A wrapper's command is read as if it stood alone; one nested past the bound is not read, and
    // the command is refused instead of passing unseen.
    if (depth >= kMaxInnerCommands) {
      too_deep_.emplace_back(&list, at);
      return;
    }
    const auto* outer = std::exchange(wrapper_, &list.words[at]);
    const int inner = depth + 1;
    const auto base = at + 1;
    // xargs puts what it reads in place of its replace-string in the words after its command word.
    WordList* replacing = nullptr;
    if (wrapped->replace) {
      auto replaced = list.replaced;
      replaced.push_back(*wrapped->replace);
      if (spend(rest.size()))
        replacing = &add_list(std::vector<std::string>(rest.begin(), rest.end()), std::move(replaced), list.positional);
    }
    // The words a computed word may leave as the program are claimed first, the one reading
    // without it among them.
    WordList* any_list = nullptr;
    std::vector<std::size_t> any;
    const auto any_role = wrapped->any_is_string ? Role::String : Role::Program;
    if (wrapped->any_from) {
      // Words of unknown count before the replace-string's option may have taken it away.
      if (replacing && *wrapped->any_from > wrapped->replace_at) {
        any_list = replacing;
        any = claim_from(*replacing, *wrapped->any_from, inner, any_role);
      } else {
        any_list = &list;
        any = claim_from(list, base + *wrapped->any_from, inner, any_role);
      }
    }
    std::visit(
        [&]<class Command>(const Command& command) {
          if constexpr (std::is_same_v<Command, WordsFrom>) {
            if (replacing) offer(*replacing, command.index, inner, Role::Program);
            else if (!wrapped->replace) offer(list, base + command.index, inner, Role::Program);
          } else if constexpr (std::is_same_v<Command, StringAt>) {
            offer(list, base + command.index, inner, Role::String);
          } else if constexpr (std::is_same_v<Command, std::vector<std::string>>) {
            if (spend(command.size()))
              offer(add_list(command, list.replaced, list.positional), 0, inner, Role::Program);
          } else if constexpr (std::is_same_v<Command, CommandString>) {
            read_text(command.text, list.replaced, inner, list.positional);
          }
        },
        wrapped->command);
    if (any_list) read_claimed(*any_list, any, inner, any_role);
    wrapper_ = outer;
  }

  HostList& hosts_;
  std::deque<WordList> lists_;  // their words stay where they are as more are added
  std::vector<std::pair<const WordList*, std::size_t>> too_deep_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  bool exhausted_ = false;
  const std::string* wrapper_ = nullptr;  // the wrapper whose command is being read
};

struct AnyAddress {
  std::string address;   // "0.0.0.0" or "::"
  std::string loopback;  // the loopback address of its family
};

// The address that stands for every address of its family ("0", "0.0.0.0", "[::]",
// "[::ffff:0.0.0.0]"): a program that connects to it reaches this machine's loopback address.
std::optional<AnyAddress> as_any_address(std::string_view host) {
  auto normal = policies::normalize_host(host);
  if (normal == "0.0.0.0") return AnyAddress{std::move(*normal), "127.0.0.1"};
  if (normal == "::") return AnyAddress{std::move(*normal), "::1"};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return std::nullopt;
  std::string host;
  if (const auto* v6 = std::get_if<url::IPv6Address>(&*parsed->host)) host = url::serialize_ipv6(*v6);
  else host = text::ascii_lower(url::serialize(*parsed->host));
  if (host.empty()) return std::nullopt;
  return host;
}

std::optional<std::string> normalize_host_candidate(std::string_view raw) {
  // Read as a URL host is read, so that every spelling of an address ("2130706433", "0x7f000001",
  // "127.1", "::ffff:127.0.0.1") is judged as the address a program would connect to.
  auto host = policies::normalize_host(raw);
  if (!host) return std::nullopt;
  if (!policies::is_ip_literal(*host)) {
    // A bare word ("origin", "A") is no host; "localhost" is the one name taken without a dot.
    if (*host != "localhost" && host->find('.') == std::string::npos) return std::nullopt;
    return host;
  }
  // A lone small number is an option's value (ping -c 3, host -W 5), not an address.
  if (is_small_number(raw, *host)) return std::nullopt;
  return host;
}

std::optional<PowerShellParameter> parse_powershell_parameter(std::string_view argument) {
  if (!argument.starts_with('-')) return std::nullopt;
  while (argument.starts_with('-')) argument.remove_prefix(1);
  if (argument.empty()) return std::nullopt;
  PowerShellParameter out;
  const auto sep = argument.find_first_of(":=");
  out.name = text::ascii_lower(argument.substr(0, sep));
  if (sep != std::string_view::npos) out.value = std::string(argument.substr(sep + 1));
  return out;
}

CommandHosts extract_command_hosts(std::string_view command) {
  HostList hosts;
  // The readings of a command cost a bounded multiple of its size.
  CommandReader reader(hosts, 4 * command.size() + 4096);
  reader.read(command);
  reader.finish();
  return hosts.take();
}

async::Task<Status> check_command_network(policies::NetworkGuardState& guard, std::string command) {
  const auto found = extract_command_hosts(command);
  for (const auto& [host, scope] : found.hosts) {
    const auto judge = [&guard, scope](std::string text) {
      return scope == HostScope::AllRules ? guard.check_host_allowed(std::move(text))
                                          : guard.check_host_blocked(std::move(text));
    };
    auto match = co_await judge(host);
    if (!match) {
      // The any-address is judged as the loopback address it reaches too.
      if (auto any = as_any_address(host)) {
        match = co_await judge(any->loopback);
        if (match) match->host = std::move(any->address);
      }
    }
    if (match) co_return fail("Network Guard blocked this command. " + policies::describe_network_guard_match(*match));
  }
  // What cannot be read before the command runs is refused while the guard is on.
  std::string unread;
  if (found.url_pattern)
    unread = "The curl URL pattern '" + *found.url_pattern +
             "' names hosts that cannot be checked before curl expands it: write each URL out.";
  else if (found.nested_too_deep)
    unread = "The command that '" + *found.nested_too_deep +
             "' runs is nested too deeply to be checked: write it inside at most " + std::to_string(kMaxInnerCommands) +
             " wrappers and command strings.";
  else co_return Status{};
  const auto policy = co_await guard.policy();
  if (policy->config.enabled) co_return fail("Network Guard blocked this command. " + unread);
  co_return Status{};
}

}  // namespace vf::workspace
