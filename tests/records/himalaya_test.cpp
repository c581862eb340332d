/*
 * Builds mail account settings, turns them into TOML with himalaya_settings_toml and reads the
 * text back with a parser instead of comparing it literally. Quoting and layout may therefore
 * change freely as long as the values survive. Two separate readers are used, so a mistake shared
 * by the writer and one of them still shows.
 */
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "records/himalaya.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf::records;

namespace {

// The two commands are chosen to strain string quoting: the first has backslashes and double
// quotes, the second has single quotes. Text that is escaped wrongly would fail to parse or come
// back changed.
HimalayaAccount sample() {
  HimalayaAccount a;
  a.email = "me@example.org";
  a.display_name = "Me";
  a.backend = HimalayaBackend{"imap", "imap.example.org",
                              993,    himalaya_encryption_for("tls"),
                              "me",   HimalayaAuth{"password", R"(C:\Program Files\vf\cred.exe --account "me")"}};
  a.send = HimalayaSend{false, HimalayaBackend{"smtp", "smtp.example.org", 587, himalaya_encryption_for("start_tls"),
                                               "me", HimalayaAuth{"password", "/opt/vf/cred --smtp 'it''s'"}}};
  return a;
}

}  // namespace

TEST(Himalaya, DocumentReadsBack) {
  auto text = himalaya_settings_toml(sample());
  ASSERT_TRUE(text.has_value()) << text.error();
  auto doc = toml::parse(*text);
  auto acc = doc["accounts"]["veldra"];
  EXPECT_EQ(acc["default"].value<bool>(), true);
  EXPECT_EQ(acc["email"].value<std::string>(), "me@example.org");
  EXPECT_EQ(acc["display-name"].value<std::string>(), "Me");
  EXPECT_EQ(acc["backend"]["type"].value<std::string>(), "imap");
  EXPECT_EQ(acc["backend"]["port"].value<std::int64_t>(), 993);
  EXPECT_EQ(acc["backend"]["encryption"]["type"].value<std::string>(), "tls");
  EXPECT_EQ(acc["backend"]["auth"]["type"].value<std::string>(), "password");
  EXPECT_EQ(acc["backend"]["auth"]["cmd"].value<std::string>(), R"(C:\Program Files\vf\cred.exe --account "me")");
  auto send = acc["message"]["send"];
  // The type is checked separately because value<bool>() may convert from another type, such as an
  // integer; the same goes for the port below.
  ASSERT_TRUE(send["save-copy"].is_boolean());
  EXPECT_EQ(send["save-copy"].value<bool>(), false);
  EXPECT_EQ(send["backend"]["type"].value<std::string>(), "smtp");
  ASSERT_TRUE(send["backend"]["port"].is_integer());
  EXPECT_EQ(send["backend"]["port"].value<std::int64_t>(), 587);
  // The sample asks for "start_tls" with an underscore; himalaya_encryption_for maps it to the
  // hyphenated spelling written here.
  EXPECT_EQ(send["backend"]["encryption"]["type"].value<std::string>(), "start-tls");
  EXPECT_EQ(send["backend"]["auth"]["cmd"].value<std::string>(), "/opt/vf/cred --smtp 'it''s'");
}

TEST(Himalaya, OptionalPartsAreLeftOut) {
  HimalayaAccount a = sample();
  a.display_name.reset();
  a.backend.reset();
  auto text = himalaya_settings_toml(a);
  ASSERT_TRUE(text.has_value());
  auto doc = toml::parse(*text);
  auto acc = doc["accounts"]["veldra"];
  // An unset field leaves no key behind, not an empty string; a lookup of a missing key tests as
  // false.
  EXPECT_FALSE(acc["display-name"]);
  EXPECT_FALSE(acc["backend"]);
  EXPECT_TRUE(acc["message"]["send"]["backend"]);

  // With send unset, the enclosing message table goes as well and is not left empty.
  a.send.reset();
  doc = toml::parse(*himalaya_settings_toml(a));
  EXPECT_FALSE(doc["accounts"]["veldra"]["message"]);

  // The byte 0xFF cannot occur in UTF-8, which TOML text must be, so the writer returns an error
  // naming the field instead of producing a document.
  a.email = "bad\xff";
  EXPECT_EQ(himalaya_settings_toml(a).error(), "Failed to prepare Email settings: `email` is not valid UTF-8");
}

// An independent reader (Python's tomllib) sees the same values.
TEST(Himalaya, PythonReaderAgrees) {
  vf::testkit::ScratchDir dir;
  vf::testkit::write_text(dir / "settings.toml", *himalaya_settings_toml(sample()));
  // Starts as a failure value, so a status that is never filled in does not pass for success.
  int status = -1;
  // The script prints the type name of save-copy, so a quoted "false" would show as str. It stands
  // in single quotes for the shell and therefore uses double quotes inside.
  const std::string out = vf::testkit::run_capture(
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\"))[\"accounts\"][\"veldra\"]; "
      "s=d[\"message\"][\"send\"]; "
      "print(s[\"backend\"][\"port\"], type(s[\"save-copy\"]).__name__, s[\"backend\"][\"encryption\"][\"type\"], "
      "d[\"backend\"][\"auth\"][\"cmd\"])' " +
          (dir / "settings.toml").string(),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "587 bool start-tls C:\\Program Files\\vf\\cred.exe --account \"me\"\n");
}
