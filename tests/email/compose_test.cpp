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

}  // namespace

TEST(EmailCompose, MessageIdIsDerivedFromTheKey) {
  const auto id = email_message_id("direct:42");
  EXPECT_EQ(id, "<" + crypto::sha256_hex("direct:42").substr(0, 32) + "@veldra-fenn.local>");
  EXPECT_EQ(id, email_message_id("direct:42"));
}

TEST(EmailCompose, PlainMessage) {
  auto r = request();
  r.bcc = {"c@x.org"};
  auto m = build_email_message(std::nullopt, sender(), r, "<id@veldra-fenn.local>");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m,
            "From: Veldra Bot <bot@example.org>\r\nTo:  ann@example.org , bob@x.org\r\nSubject: Hello\r\n"
            "Bcc: c@x.org\r\nMessage-ID: <id@veldra-fenn.local>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\na\r\nb\r\nc\r\nd");
  r.cc = {"d@x.org"};
  m = build_email_message(std::nullopt, sender("   "), r, "<i>");
  EXPECT_TRUE(
      m->starts_with("From: bot@example.org\r\nTo:  ann@example.org , bob@x.org\r\nCc: d@x.org\r\nBcc: c@x.org\r\n"
                     "Subject: Hello\r\n"));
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
