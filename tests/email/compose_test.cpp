#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "email/internal/compose.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::email;
namespace stdfs = std::filesystem;

namespace {

RunnerEmailAccount sender(std::optional<std::string> name = "  Veldra Bot ") {
  RunnerEmailAccount a;
  a.address = "bot@example.org";
  a.display_name = std::move(name);
  return a;
}

EmailSendRequest request() {
  EmailSendRequest r;
  r.to = {" ann@example.org ", "bob@x.org"};
  r.subject = "  Hello  ";
  r.text = "a\r\nb\rc\nd";
  return r;
}

// 2026-03-31 14:30:05 UTC, a Tuesday.
const time::Clock::time_point kComposedAt{std::chrono::seconds(1774967405)};

// The text of a quoted-printable body: soft breaks joined, =XX taken back to its octet.
std::string decoded_quoted_printable(std::string_view qp) {
  std::string out;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(std::string(qp.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

}  // namespace

TEST(EmailCompose, MessageIdIsDerivedFromTheKey) {
  const auto id = email_message_id("direct:42");
  EXPECT_EQ(id, "<" + crypto::sha256_hex("direct:42").substr(0, 32) + "@veldra-fenn.local>");
  EXPECT_EQ(id, email_message_id("direct:42"));
}

TEST(EmailCompose, PlainMessage) {
  auto r = request();
  r.bcc = {"c@x.org"};
  auto m = build_email_message(std::nullopt, sender(), r, "<id@veldra-fenn.local>", kComposedAt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m,
            "From: Veldra Bot <bot@example.org>\r\nTo:  ann@example.org , bob@x.org\r\nSubject: Hello\r\n"
            "Bcc: c@x.org\r\nMessage-ID: <id@veldra-fenn.local>\r\nMIME-Version: 1.0\r\n"
            "Date: Tue, 31 Mar 2026 14:30:05 +0000\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\na\r\nb\r\nc\r\nd");
  r.cc = {"d@x.org"};
  m = build_email_message(std::nullopt, sender("   "), r, "<i>");
  EXPECT_TRUE(
      m->starts_with("From: bot@example.org\r\nTo:  ann@example.org , bob@x.org\r\nCc: d@x.org\r\nBcc: c@x.org\r\n"
                     "Subject: Hello\r\n"));
}

// A body line over SMTP's 998 octets (the CRLF not counted) would be refused or split by a relay:
// such a body goes out quoted-printable, in lines of at most 76 characters that read back as the
// text. A line of exactly 998 octets keeps the body 8bit.
TEST(EmailCompose, ALongLineGoesOutQuotedPrintable) {
  auto r = request();
  r.text = std::string(998, 'a') + "\nok";
  auto m = build_email_message(std::nullopt, sender(), r, "<i>", kComposedAt);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->ends_with("Content-Transfer-Encoding: 8bit\r\n\r\n" + std::string(998, 'a') + "\r\nok"));

  std::string line;
  while (line.size() <= 998) line += "Grüße aus Zürich = 100\u00a0% sicher.\t";
  r.text = "Grüße = 100 %\t \n\n" + line + " \r\nEnde";
  m = build_email_message(std::nullopt, sender(), r, "<i>", kComposedAt);
  ASSERT_TRUE(m) << m.error();
  const auto split = m->find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  EXPECT_TRUE(m->substr(0, split).ends_with(
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable"));
  const std::string body = m->substr(split + 4);
  EXPECT_TRUE(body.starts_with("Gr=C3=BC=C3=9Fe =3D 100 %\t=20\r\n\r\nGr=C3=BC=C3=9Fe aus Z=C3=BCrich =3D 100=C2=A0%"))
      << body.substr(0, 120);
  for (std::size_t start = 0; start < body.size();) {
    auto end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    EXPECT_LE(end - start, 76u) << body.substr(start, end - start);
    for (char c : body.substr(start, end - start)) EXPECT_TRUE(c == '\t' || (c >= 32 && c <= 126)) << int(c);
    start = end + 2;
  }
  EXPECT_EQ(decoded_quoted_printable(body), "Grüße = 100 %\t \r\n\r\n" + line + " \r\nEnde");
}

TEST(EmailCompose, Refusals) {
  struct Case {
    std::function<void(EmailSendRequest&)> edit;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {[](auto& r) { r.subject = "Hi\n"; }, "Email subject contains an invalid line break."},
           {[](auto& r) { r.cc = {"x@y.org\r"}; }, "Email recipient contains an invalid line break."},
           {[](auto& r) { r.to = {" a@b@c.org "}; }, "Enter a valid email address: a@b@c.org"},
           {[](auto& r) { r.to = {"@c.org"}; }, "Enter a valid email address: @c.org"},
           {[](auto& r) { r.bcc = {"a@localhost"}; }, "Enter a valid email address: a@localhost"},
           {[](auto& r) {
              r.attachments = {{"/x", std::nullopt}};
            },
            "Email attachments need app storage access."},
       }) {
    auto r = request();
    c.edit(r);
    EXPECT_EQ(build_email_message(std::nullopt, sender(), r, "<i>").error(), c.expected);
  }
  auto r = request();
  r.to = {"a@."};
  EXPECT_TRUE(build_email_message(std::nullopt, sender(), r, "<i>"));
  EXPECT_EQ(build_email_message(std::nullopt, sender("A\nB"), request(), "<i>").error(),
            "Email sender name contains an invalid line break.");
}

TEST(EmailCompose, Attachments) {
  testkit::ScratchDir dir;
  const auto root = stdfs::canonical(dir.path());
  stdfs::create_directories(root / "ws");
  stdfs::create_directories(root / "outside");
  const std::vector<stdfs::path> roots{root / "ws"};
  testkit::write_text(root / "ws" / "57.bin", std::string(57, 'x'));
  testkit::write_text(root / "ws" / "58.bin", std::string(58, 'y'));
  testkit::write_text(root / "outside" / "o.txt", "o");
  stdfs::create_symlink(root / "ws" / "57.bin", root / "outside" / "link");

  auto r = request();
  r.attachments = {{(root / "outside" / "link").string(), std::nullopt}, {(root / "ws" / "58.bin").string(), " data "}};
  const std::string id = "<k@veldra-fenn.local>";
  auto m = build_email_message(roots, sender(), r, id);
  ASSERT_TRUE(m) << m.error();
  const std::string boundary = "veldra-" + crypto::sha256_hex(id).substr(0, 32);
  EXPECT_NE(m->find("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
                    "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\na\r\nb"),
            std::string::npos);
  const std::string b57 = crypto::base64_encode(std::string(57, 'x'));
  ASSERT_EQ(b57.size(), 76u);
  EXPECT_NE(m->find("filename=\"57.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b57 + "\r\n--"),
            std::string::npos);
  const std::string b58 = crypto::base64_encode(std::string(58, 'y'));
  EXPECT_NE(m->find("name=\"data\"\r\nContent-Disposition: attachment; filename=\"data\"\r\nContent-Transfer-Encoding: "
                    "base64\r\n\r\n" +
                    b58.substr(0, 76) + "\r\n" + b58.substr(76) + "\r\n--" + boundary + "--\r\n"),
            std::string::npos);
  EXPECT_TRUE(m->ends_with("--" + boundary + "--\r\n"));

  struct Case {
    std::vector<records::EmailAttachmentInput> files;
    std::string expected;
  };
  testkit::write_text(root / "ws" / "big", std::string(10'485'761, 'b'));
  for (const Case& c : std::vector<Case>{
           {std::vector<records::EmailAttachmentInput>(11, {(root / "ws" / "57.bin").string(), std::nullopt}),
            "Email supports up to 10 attachments."},
           {{{(root / "ws" / "gone").string(), std::nullopt}}, "One Email attachment is no longer available."},
           {{{(root / "outside" / "o.txt").string(), std::nullopt}},
            "Email attachments must come from an agent workspace or Email download."},
           {{{(root / "ws").string(), std::nullopt}}, "Each Email attachment must be a file no larger than 10 MB."},
           {{{(root / "ws" / "big").string(), std::nullopt}},
            "Each Email attachment must be a file no larger than 10 MB."},
           {{{(root / "ws" / "57.bin").string(), "a/b"}}, "Email attachment name is invalid."},
           {{{(root / "ws" / "57.bin").string(), "a\nb"}}, "Email attachment name contains an invalid line break."},
       }) {
    auto req = request();
    req.attachments = c.files;
    EXPECT_EQ(build_email_message(roots, sender(), req, id).error(), c.expected);
  }
}
