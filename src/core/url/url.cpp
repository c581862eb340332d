/*
 * Parses absolute and relative URLs into their parts, writes them back as text and derives
 * WebSocket connection data from them. parse_url is a state machine that reads one byte per step
 * and collects the current part in a buffer; each state either consumes the byte or hands it to
 * the next state by stepping back. Hosts go through parse_host in host.cpp, and other parts are
 * percent-encoded as they are stored, so href and pathname only join strings. websocket_target
 * builds on the parser, and url_error_reason translates the parser's error texts, so those texts
 * and its table have to stay in step.
 */
#include "core/url/url.hpp"

#include <cstddef>
#include <limits>
#include <utility>
#include <variant>

#include "core/text.hpp"

namespace vf::url {
namespace {

// Stands for the end of input. Bytes are read as unsigned char, 0 to 255, so none can equal it.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Selects which bytes of a URL part are escaped. Userinfo contains Path, Path contains Query, and
// Query contains C0; Fragment stands apart, as it escapes '`' but not '#'.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and non-ASCII bytes belong to every set. '%' belongs to none, so escapes already
  // in the input are kept and not encoded twice.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return false;
}

// Works on single bytes, so a UTF-8 character becomes one escape per byte: "é" is written as
// %C3%A9.
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool is_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }

// Escaped dots count as well; otherwise "%2e%2e" would be stored as an ordinary segment and not go
// up a level.
bool is_double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

// Input may write a drive as "C|". The Path state stores it as "C:", the only form
// is_normalized_drive_letter accepts.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

// The drive letter has to be a whole segment: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The input without leading and trailing C0 controls and spaces, and without tabs and newlines.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and newlines go from the middle as well, so the state machine never meets them and
  // "ht\ntp:" reads as "http:".
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The part of the URL that the next byte is expected to belong to. Special schemes and "file" have
// states of their own because they treat slashes, backslashes and hosts differently.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Puts the parser's own prefix before the host error, giving texts like "Invalid URL: Invalid
// host: empty host". url_error_reason takes that prefix off again.
Result<Host> host_of(std::string_view text, bool special) {
  auto host = parse_host(text, special);
  if (!host) return fail("Invalid URL: " + host.error());
  return host;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "file" is special but has no default port. The parser uses this to drop a port that says nothing
// new.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// Each segment brings its own leading slash: no segments give "", one empty segment gives "/", and
// "a" followed by an empty one gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::host_text() const { return host ? serialize(*host) : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // A password without a user name still gets its colon, giving ":secret@".
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += serialize(*host);
    if (port) out += ':' + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  // The optional is tested, not the text: a query that is present but empty still writes its '?'.
  // The fragment works the same way.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

// base may be null, in which case relative input fails. It is only read during the call, and the
// parts taken from it are copied into the result.
Result<Url> parse_url(std::string_view raw, const Url* base) {
  if (raw.size() > std::numeric_limits<std::uint32_t>::max())
    return fail("Invalid URL: URLs more than 4 GB are not supported");
  const std::string input = clean_input(raw);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // Looks one byte ahead and is false at the end of input.
  const auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && input[p + 1] == c; };
  const auto rest_from = [&](std::ptrdiff_t p) {
    return p < n ? std::string_view(input).substr(static_cast<std::size_t>(p)) : std::string_view();
  };

  // p runs up to n inclusive, so each URL ends with a kEof step that lets the current state finish
  // its part. A state that does --p makes the next state read the same byte again; at the end this
  // also brings one more kEof step.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += text::ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += text::ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // Takes the scheme and leaves the buffer empty for the next part.
          url.scheme = std::exchange(buffer, {});
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            // With a base of the same special scheme, "https:page" is taken as relative to that
            // base.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the scheme, as in "mailto:a@b": the rest is one opaque string with no
            // segments.
            url.opaque_path = "";
            state = State::OpaquePath;
          }
        } else {
          // No ':' ended the word, so it was not a scheme. Reading starts over: the loop's
          // increment turns -1 into 0, and "page.html" is read again as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;
      case State::NoScheme:
        // A base with an opaque path has no segments to resolve against, so only a fragment can be
        // applied to it.
        if (!base || (base->opaque_path && c != '#')) return fail("Invalid URL: relative URL without a base");
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else {
          state = base->scheme != "file" ? State::Relative : State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // base is not null here: NoScheme has returned an error without one, and
        // SpecialRelativeOrAuthority is entered only with a base of the same scheme.
        url.scheme = base->scheme;
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          // Starts from a copy of the base and replaces what the reference states. An empty
          // reference keeps path and query, "?x" replaces the query, and "#x" keeps both and adds
          // a fragment.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            // A new path drops the old query and the last segment: "c" against "/a/b?q" gives
            // "/a/c".
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        // Two slashes start a new authority, so only the scheme is taken from the base. After a
        // single slash, the credentials, host and port are kept as well.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with(p, '/')) ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to belong to the credentials, so it is put back in escaped
          // form. "u:p@x@host" gives user "u", password "p%40x" and host "host".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' separates name from password. The flag outlives a second '@', so
            // later text goes on into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail("Invalid URL: credentials without a host");
          // No '@' follows, so the buffered text is host and port. Going back by its length plus
          // one lets the loop's increment land on its first byte. The buffer holds unencoded input
          // here, so its length matches the distance.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // A ':' inside brackets belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("Invalid URL: port without a host");
          VF_TRY(url.host, host_of(buffer, url.special()));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return fail("Invalid URL: missing host");
          VF_TRY(url.host, host_of(buffer, url.special()));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long value = 0;
            for (char d : buffer) {
              value = value * 10 + static_cast<unsigned long>(d - '0');
              // Testing after each digit keeps value small, so a long run of digits cannot
              // overflow it.
              if (value > 65535) return fail("Invalid URL: port out of range");
            }
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = port;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("Invalid URL: invalid port");
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host = Domain{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that names a drive replaces the whole base path; any other one replaces
            // only the last segment.
            if (!starts_with_drive_letter(rest_from(p))) shorten_path(url);
            else url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_drive_letter(rest_from(p)) && !base->path.empty() &&
                is_normalized_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = Domain{};
            state = State::PathStart;
          } else {
            VF_TRY(auto host, host_of(buffer, true));
            if (auto* d = std::get_if<Domain>(&host); d && d->name == "localhost") host = Domain{};
            url.host = std::move(host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A ".." or "." at the very end still names a directory, so an empty segment keeps the
            // closing slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer)) {
              if (url.host && !serialize(*url.host).empty()) url.host = Domain{};
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they enter the buffer. The dot tests above still work on it,
          // since neither '.' nor '%' is changed.
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Only controls, DEL and non-ASCII bytes are escaped, so a space inside an opaque path
          // stays a space.
          percent_encode(*url.opaque_path, static_cast<unsigned char>(c), EncodeSet::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          const auto set = url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
          // Every transition into this state has set url.query to "", so the dereference is valid.
          // Special schemes also escape the apostrophe: "it's" becomes "it%27s".
          for (char b : buffer) percent_encode(*url.query, static_cast<unsigned char>(b), set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        // A further '#' is ordinary text here: "#b#c" gives the fragment "b#c".
        if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Tested after the step, so the state in force has handled kEof. If it stepped back, p is
    // below n and the next state gets its turn.
    if (p >= n) break;
  }
  return url;
}

Result<WebSocketTarget> websocket_target(std::string_view input) {
  VF_TRY(Url u, parse_url(input));
  WebSocketTarget t;
  if (u.scheme == "wss") t.tls = true;
  else if (u.scheme != "ws") return fail("URL scheme not supported");
  if (!u.host) return fail("Invalid URL: empty host");
  t.host_header = u.host_text();
  t.host = t.host_header;
  // The brackets belong to the URL spelling, so they stay in host_header and are taken off host.
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  // The parser has removed a port equal to the scheme's default, so it is put back here.
  // host_header names the port only when it differs.
  t.port = u.port.value_or(t.tls ? 443 : 80);
  if (u.port) t.host_header += ":" + std::to_string(*u.port);
  t.resource = u.pathname();
  if (t.resource.empty()) t.resource = "/";
  if (u.query) t.resource += "?" + *u.query;
  return t;
}

// Encodes one name or value of a form body, not a whole body: '&' and '=' are escaped too. A space
// becomes '+' and a real plus %2B, so the two stay distinct: "a b+c" gives "a+b%2Bc".
std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Maps the parser's detailed errors to a few short reasons. "Invalid URL: port out of range" loses
// its 13-character prefix, matches a rule and returns "invalid port number".
std::string url_error_reason(std::string_view error) {
  std::string_view e = error;
  if (e.starts_with("Invalid URL: ")) e.remove_prefix(13);
  struct Rule {
    std::string_view parser_text;  // a prefix of the parser's text
    std::string_view reason;
  };
  // The first matching prefix wins, so a rule whose prefix begins another's has to come after it.
  // Rewording an error in the URL or host parser means changing its entry too.
  static constexpr Rule kRules[] = {
      {"relative URL without a base", "relative URL without a base"},
      {"URLs more than 4 GB are not supported", "URLs more than 4 GB are not supported"},
      {"port out of range", "invalid port number"},
      {"invalid port", "invalid port number"},
      {"credentials without a host", "empty host"},
      {"port without a host", "empty host"},
      {"missing host", "empty host"},
      {"Invalid host: empty host", "empty host"},
      {kInvalidInternationalName, "invalid international domain name"},
      {"Invalid host: '['", "invalid IPv6 address"},
      {"Invalid IPv6 address", "invalid IPv6 address"},
      {"Invalid IPv4 address", "invalid IPv4 address"},
      {"Invalid host: forbidden character", "invalid domain character"},
  };
  for (const auto& rule : kRules)
    if (e.starts_with(rule.parser_text)) return std::string(rule.reason);
  // Text that no rule matches is returned without the "Invalid URL: " prefix.
  return std::string(e);
}

}  // namespace vf::url
