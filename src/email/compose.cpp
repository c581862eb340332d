#include "email/internal/compose.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "email/service_paths.hpp"
#include "paths/paths.hpp"

namespace vf::email {

namespace stdfs = std::filesystem;

std::string email_message_id(std::string_view key) {
  return fmt::format("<{}@veldra-fenn.local>", crypto::sha256_hex(key).substr(0, 32));
}

std::vector<stdfs::path> email_attachment_roots() {
  std::vector<stdfs::path> out;
  std::vector<stdfs::path> candidates;
  if (auto dir = email_service_dir()) candidates.push_back(*dir / "downloads");
  try {
    candidates.push_back(paths::managed_workspaces_dir());
  } catch (...) {
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    auto canon = stdfs::canonical(c, ec);
    if (!ec) out.push_back(canon);
  }
  return out;
}

namespace {

bool has_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::unexpected<Error> line_break(std::string_view field) {
  return failf("Email {} contains an invalid line break.", field);
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

std::string crlf_body(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A body line longer than SMTP's 998 octets (the CRLF not counted) would be refused or split on
// the way; such a body goes out quoted-printable.
bool has_long_line(std::string_view crlf_text) {
  constexpr std::size_t kMaxLine = 998;
  for (std::size_t start = 0;;) {
    const auto end = crlf_text.find("\r\n", start);
    const auto length = (end == std::string_view::npos ? crlf_text.size() : end) - start;
    if (length > kMaxLine) return true;
    if (end == std::string_view::npos) return false;
    start = end + 2;
  }
}

// Quoted-printable (RFC 2045): printable ASCII as it is, every other octet, "=", and a blank at a
// line's end as =XX; lines of at most 76 characters, the longer ones broken with a soft "=".
std::string quoted_printable(std::string_view crlf_text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kWidth = 76;
  std::string out;
  out.reserve(crlf_text.size() + crlf_text.size() / 4);
  for (std::size_t start = 0;;) {
    const auto end = crlf_text.find("\r\n", start);
    const auto line = crlf_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      const std::size_t width = plain ? 1 : 3;
      // Room for this character and, unless it ends the line, the soft break after it.
      if (column + width > kWidth - (last ? 0 : 1)) {
        out += "=\r\n";
        column = 0;
      }
      if (plain) {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      column += width;
    }
    if (end == std::string_view::npos) return out;
    out += "\r\n";
    start = end + 2;
  }
}

bool inside(const stdfs::path& p, const stdfs::path& root) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

struct Attachment {
  std::string name;
  std::string bytes;
};

}  // namespace

Result<std::string> build_email_message(const std::optional<std::vector<stdfs::path>>& roots,
                                        const RunnerEmailAccount& account, const EmailSendRequest& req,
                                        std::string_view message_id, time::Clock::time_point composed_at) {
  if (has_break(req.subject)) return line_break("subject");
  for (const auto* list : {&req.to, &req.cc, &req.bcc}) {
    for (const auto& entry : *list) {
      if (has_break(entry)) return line_break("recipient");
      const auto t = text::trim(entry);
      if (!is_plain_email_address(t)) return failf("Enter a valid email address: {}", t);
    }
  }
  std::string from = account.address;
  if (account.display_name && !text::blank(*account.display_name)) {
    const auto name = text::trim(*account.display_name);
    if (has_break(name)) return line_break("sender name");
    from = fmt::format("{} <{}>", name, account.address);
  }
  std::vector<std::string> headers{"From: " + from, "To: " + join(req.to),
                                   "Subject: " + std::string(text::trim(req.subject)),
                                   "Message-ID: " + std::string(message_id), "MIME-Version: 1.0"};
  if (!req.cc.empty()) headers.insert(headers.begin() + 2, "Cc: " + join(req.cc));
  if (!req.bcc.empty()) headers.insert(headers.begin() + 3, "Bcc: " + join(req.bcc));
  headers.push_back("Date: " + time::rfc5322_date(composed_at));
  std::string body = crlf_body(req.text);
  std::string transfer = "Content-Transfer-Encoding: 8bit";
  if (has_long_line(body)) {
    body = quoted_printable(body);
    transfer = "Content-Transfer-Encoding: quoted-printable";
  }
  const auto head = [&] {
    std::string out;
    for (std::size_t i = 0; i < headers.size(); ++i) out += (i ? "\r\n" : "") + headers[i];
    return out;
  };
  if (req.attachments.empty()) {
    headers.push_back("Content-Type: text/plain; charset=UTF-8");
    headers.push_back(transfer);
    return head() + "\r\n\r\n" + body;
  }
  if (!roots) return fail("Email attachments need app storage access.");
  if (req.attachments.size() > 10) return fail("Email supports up to 10 attachments.");
  std::vector<Attachment> files;
  std::uint64_t total = 0;
  for (const auto& a : req.attachments) {
    std::error_code ec;
    const auto canon = stdfs::canonical(stdfs::path(std::string(text::trim(a.path))), ec);
    if (ec) return fail("One Email attachment is no longer available.");
    bool allowed = false;
    for (const auto& r : *roots) allowed = allowed || inside(canon, r);
    if (!allowed) return fail("Email attachments must come from an agent workspace or Email download.");
    struct stat st {};
    if (::lstat(canon.c_str(), &st) != 0) return fail("One Email attachment is no longer available.");
    if (!S_ISREG(st.st_mode) || st.st_size > 10'485'760)
      return fail("Each Email attachment must be a file no larger than 10 MB.");
    total += static_cast<std::uint64_t>(st.st_size);
    if (total > 26'214'400) return fail("Email attachments may total up to 25 MB.");
    std::string name;
    if (a.name && !text::blank(*a.name)) name = *a.name;
    else if (auto fn = canon.filename().string(); text::is_valid_utf8(fn)) name = fn;
    else name = "attachment";
    name = std::string(text::trim(name));
    if (has_break(name)) return line_break("attachment name");
    if (name.find_first_of("\"/\\") != std::string::npos || name.size() > 240)
      return fail("Email attachment name is invalid.");
    auto bytes = fs::read_file(canon);
    if (!bytes) return fail("One Email attachment could not be read.");
    files.push_back({std::move(name), std::move(*bytes)});
  }
  const std::string boundary = "veldra-" + crypto::sha256_hex(message_id).substr(0, 32);
  headers.push_back("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  std::string out = head() + "\r\n\r\n";
  out += "--" + boundary + "\r\nContent-Type: text/plain; charset=UTF-8\r\n" + transfer + "\r\n\r\n" + body;
  for (const auto& f : files) {
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: application/octet-stream; name=\"" + f.name + "\"\r\n";
    out += "Content-Disposition: attachment; filename=\"" + f.name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string b64 = crypto::base64_encode(f.bytes);
    for (std::size_t i = 0; i < b64.size(); i += 76) {
      if (i) out += "\r\n";
      out += b64.substr(i, 76);
    }
  }
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace vf::email
