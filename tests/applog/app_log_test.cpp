/*
 * Tests the application log from the writer up to the commands: rotation, the JSON form of each
 * line, cutting of long or deep values, masking of secrets and one-time initialisation. Most tests
 * open a writer on a scratch folder, send entries through it and read the file back, so they judge
 * what is on disk. Native events, frontend events and formatted facade records take different
 * routes into the same file, and the tests cover them side by side. The key names and texts to
 * mask come partly from a fixture file that the page's tests share.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "applog/app_log.hpp"
#include "applog/commands.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"
#include "testkit/scratch_testkit.hpp"

namespace fs = std::filesystem;
using namespace vf::applog;
using vf::testkit::ScratchDir;

namespace {

// Each line comes back without its newline. An empty or missing file gives an empty list, so
// callers check the size before they use front() or back().
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Json parse(const std::string& line) { return Json::parse(line); }

std::string sized(std::size_t n, char c = 'a') { return std::string(n, c); }

// Keys masked and kept, texts before and after masking.
Json masking_cases() { return parse(vf::testkit::read_text(fs::path(VF_FIXTURES_DIR) / "applog/masking_cases.json")); }

}  // namespace

TEST(AppLogOpen, RotatesAtTenMebibytesExactly) {
  struct Case {
    // The optional keeps a missing file apart from an empty one.
    std::optional<std::uintmax_t> existing;  // size of app.log before opening; nullopt = missing
    bool rotated;
  } cases[] = {{kRotateBytes, true}, {kRotateBytes - 1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path logs = dir / "a/logs";
    fs::create_directories(logs);
    // Seeded in every case, so that a rotation shows as a changed file and no rotation as an
    // untouched one.
    vf::testkit::write_text(logs / "app.log.1", "older generation");
    if (c.existing) {
      // resize_file needs an existing file, hence the empty one first. Growing it sets the size
      // without writing ten mebibytes of data.
      std::ofstream(logs / "app.log").close();
      fs::resize_file(logs / "app.log", *c.existing);
    }
    auto writer = open_app_log_writer(logs);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE((*writer)->append_line("{}\n"));
    if (c.rotated) {
      // The whole old file becomes app.log.1, so its size is the size before opening. The new
      // app.log holds just "{}" and a newline, 3 bytes.
      EXPECT_EQ(fs::file_size(logs / "app.log.1"), *c.existing) << "rotation replaces the older generation";
      EXPECT_EQ(fs::file_size(logs / "app.log"), 3u);
    } else {
      EXPECT_EQ(vf::testkit::read_text(logs / "app.log.1"), "older generation");
      // The size is compared before a line is added, not after. A file one byte short of the limit
      // is therefore kept and ends at kRotateBytes + 2, while a missing file ends at 3.
      EXPECT_EQ(fs::file_size(logs / "app.log"), c.existing.value_or(0) + 3);
    }
    EXPECT_EQ((*writer)->path(), logs / "app.log");
  }
}

TEST(AppLogOpen, RotatesWhileRunningKeepingOneOlderGeneration) {
  ScratchDir dir;
  // A small limit passed to the writer, so that rotation happens within a few lines.
  constexpr std::uint64_t kLimit = 1000;
  auto writer = open_app_log_writer(dir.path(), kLimit);
  ASSERT_TRUE(writer);
  // 100-byte lines: the file reaches the limit after 10 of them and is rotated before the 11th.
  const auto line = [](int i) { return fmt::format("{:<99}\n", i); };
  for (int i = 0; i < 25; ++i) ASSERT_TRUE((*writer)->append_line(line(i)));
  std::vector<std::string> older = read_lines(dir / "app.log.1"), current = read_lines(dir / "app.log");
  ASSERT_EQ(older.size(), 10u);
  ASSERT_EQ(current.size(), 5u);
  // read_lines drops the newline, so the comparison uses the first 99 of the 100 bytes.
  EXPECT_EQ(older.front(), line(10).substr(0, 99)) << "the first generation was replaced";
  EXPECT_EQ(current.front(), line(20).substr(0, 99));
  EXPECT_EQ(current.back(), line(24).substr(0, 99));
  EXPECT_FALSE(fs::exists(dir / "app.log.2"));
  EXPECT_EQ((*writer)->path(), dir / "app.log");
  // The file made by a rotation must be as private as a log file should be: read and write for the
  // owner and nothing for others.
  EXPECT_EQ(fs::status(dir / "app.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Events written through the writer land in the new file.
  ASSERT_TRUE(log_native_event(**writer, "info", "t", "after", "m", nullptr));
  EXPECT_EQ(parse(read_lines(dir / "app.log").back())["event"], "after");
}

TEST(AppLogOpen, FailureTexts) {
  ScratchDir dir;
  vf::testkit::write_text(dir / "file", "x");
  // The parent is a regular file, so the folder cannot be created. The test fixes the prefix and
  // leaves the system's reason open.
  auto blocked = open_app_log_writer(dir / "file/logs");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create app log directory: ")) << blocked.error();

  fs::create_directories(dir / "logs/app.log");  // a folder where the file should be
  auto not_file = open_app_log_writer(dir / "logs");
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error(), "Failed to open app log file: Is a directory");
}

// `jq -c -S .` prints compact JSON with sorted keys. If its output equals the file byte for byte,
// then key order, number format and escaping all follow that form, and the log can be compared or
// processed with jq without spurious differences.
TEST(AppLogEntries, LinesAreTheirOwnJqCanonicalForm) {
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  AppLogWriter& w = **writer;
  // The values are picked for places where JSON writers differ: whole and tiny floats, negative
  // zero, exponents, control characters, characters beyond 16 bits, and keys whose order depends
  // on comparing bytes. The integers stop at 2^53, up to which a double represents each integer
  // exactly.
  Json ctx = Json::parse(R"({
    "zeta": 1, "Alpha": [1.0, 0.1, 1e20, 1e-7, -0.0, 12345678.9, 1e15, 1e16, 2.5e-3],
    "ints": [9007199254740992, -42, -9007199254740992],
    "nested": {"b": {"y": null, "x": true}, "a": "é ☃ 𝄞"},
    "ctl": "tab\tnl\ncr\r bell\u0007 del\u007f quote\" slash\\ /",
    "ÿkey": "late in byte order", "Zkey": "early"
  })");
  ASSERT_TRUE(log_native_event(w, "info", "vf::relay", "connected", "relay \"up\"", ctx));
  // Neither 0xff nor 0xfe can occur in UTF-8, and a lone 0xc3 is a lead byte without its
  // continuation. The line must still be valid JSON, so bad bytes are replaced instead of failing
  // the write.
  ASSERT_TRUE(log_native_event(w, "warn", "vf::x", "bad-bytes", std::string("cut \xff\xfe here"), Json("\xc3")));
  ASSERT_TRUE(log_frontend_event(w, FrontendAppLogEntry{"debug", "ui", "click", "m", Json()}));
  vf::log::Record rec{vf::log::Level::Trace, "vf::t", "src/x.cpp", 12, "formatted ☃"};
  ASSERT_TRUE(w.append_line(format_native_log_record(rec)));
  rec.file = nullptr;
  rec.line = 0;
  ASSERT_TRUE(w.append_line(format_native_log_record(rec)));

  const fs::path file = dir / "app.log";
  int status = -1;
  const std::string jq = vf::testkit::run_capture("jq -c -S . '" + file.string() + "'", &status);
  // jq fails on input that is not JSON, so this also shows that each line parses.
  ASSERT_EQ(status, 0);
  EXPECT_EQ(jq, vf::testkit::read_text(file));

  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 5u);
  auto first = parse(lines[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // Fixes the exact set of members, so an added or lost one is noticed. The order in the file is
  // already covered by the jq comparison.
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "event", "level", "message", "source", "target", "ts"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["source"], "native");
  // The value comes from the clock, so the test fixes its length alone.
  EXPECT_EQ(first["ts"].get<std::string>().size(), 24u);
  // Each bad byte becomes one U+FFFD, three bytes in UTF-8, so two bad bytes give two marks.
  EXPECT_EQ(parse(lines[1])["message"], "cut \xef\xbf\xbd\xef\xbf\xbd here");
  auto fe = parse(lines[2]);
  EXPECT_EQ(fe["source"], "frontend");
  // A null context is written as a member with the value null, so frontend lines keep the same
  // shape with or without one.
  EXPECT_TRUE(fe["context"].is_null());
  EXPECT_EQ(fe["level"], "DEBUG");
  auto r = parse(lines[3]);
  keys.clear();
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // Facade records carry file, line and module where events carry context and event. `source` is
  // in both, so a reader can tell the lines apart.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "level", "line", "message", "module", "source", "target", "ts"}));
  EXPECT_EQ(r["level"], "TRACE");
  EXPECT_EQ(r["line"], 12);
  EXPECT_EQ(r["file"], "src/x.cpp");
  EXPECT_TRUE(parse(lines[4])["file"].is_null());
  EXPECT_TRUE(parse(lines[4])["line"].is_null());
}

// 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and
// 18446744073709551615 is the largest unsigned 64-bit value.
TEST(AppLogEntries, IntegersADoubleCannotHoldAreKeptExact) {
  // jq would round these; the log keeps the value (ids such as chat snowflakes must survive).
  EXPECT_EQ(canonical_json(Json::parse("[9007199254740993,18446744073709551615,1152921504606846976]")),
            "[9007199254740993,18446744073709551615,1152921504606846976]");
}

// The limits count bytes, 4000 for a message and 8000 for a context string, and the ellipsis is
// added on top of them. A text exactly at its limit is unchanged.
TEST(AppLogEntries, MessagesAndContextStringsAreCutOnCharacterBoundaries) {
  const std::string ell = "\xE2\x80\xA6";
  const std::string snow = "\xE2\x98\x83";  // 3 bytes
  struct Case {
    std::string in;
    std::string want;
  } messages[] = {
      {sized(4000), sized(4000)},
      {sized(4001), sized(4000) + ell},
      {sized(3998) + snow, sized(3998) + ell},  // the 4000 mark falls inside the snowman
      {sized(3997) + snow + "b", sized(3997) + snow + ell},
  };
  // Third case: 3998 + 3 bytes is 4001, so the cut moves back to 3998 rather than split the
  // character. Fourth case: 3997 + 3 is exactly 4000, so the snowman stays and just the "b" is
  // lost.
  for (const auto& c : messages) EXPECT_EQ(truncate_log_message(c.in), c.want) << c.in.size();

  EXPECT_EQ(truncate_log_value(Json(sized(8000))), Json(sized(8000)));
  EXPECT_EQ(truncate_log_value(Json(sized(8001))), Json(sized(8000) + ell));
  // Strings inside arrays are cut by the same rule: 7999 + 3 bytes is over 8000, so the cut falls
  // back to 7999.
  EXPECT_EQ(truncate_log_value(Json::array({sized(7999) + snow})), Json::array({sized(7999) + ell}));
  // Long message never cut in a facade record.
  const std::string long_message = sized(9000);  // the record only views its message
  // 9000 bytes is above both limits, so a cut by either one would show in the size.
  vf::log::Record rec{vf::log::Level::Info, "t", nullptr, 0, long_message};
  EXPECT_EQ(parse(format_native_log_record(rec))["message"].get<std::string>().size(), 9000u);
}

TEST(AppLogEntries, SensitiveKeysAreMaskedAtEveryLevel) {
  // The key alone decides: a number and a null are masked just as a string would be, and the
  // search goes down through arrays and objects.
  Json ctx = {{"Token", 5}, {"nested", Json::array({{{"password", nullptr}, {"note", "x"}}})}};
  Json out = truncate_log_value(ctx);
  EXPECT_EQ(canonical_json(out), R"({"Token":"[REDACTED]","nested":[{"note":"x","password":"[REDACTED]"}]})");

  // The names themselves: the shared table of cases (the page's test reads it too).
  const Json cases = masking_cases();
  for (const auto& k : cases["maskedKeys"]) EXPECT_TRUE(is_sensitive_log_key(k.get<std::string>())) << k;
  for (const auto& k : cases["keptKeys"]) EXPECT_FALSE(is_sensitive_log_key(k.get<std::string>())) << k;
  // A sensitive key hides its whole value. The object is replaced by the marker and not searched,
  // since its inner key names may look harmless.
  Json secret_obj = {{"api_key", {{"inner", "sk-live"}}}};
  EXPECT_EQ(truncate_log_value(secret_obj), Json({{"api_key", "[REDACTED]"}}));
}

TEST(AppLogEntries, SecretsInsideTextsAreMasked) {
  const Json cases = masking_cases();
  // An empty table would let the loops below pass without checking anything.
  ASSERT_FALSE(cases["texts"].empty());
  ASSERT_FALSE(cases["shapeTexts"].empty());
  // Each case is a pair: the text as logged, then the text expected after masking.
  for (const char* table : {"texts", "shapeTexts"})
    for (const auto& c : cases[table]) EXPECT_EQ(mask_log_text(c[0].get<std::string>()), c[1]) << c[0];

  // Every way a text reaches the file goes through it.
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  // Places a different secret in each spot: URL user information, a query string, a list item, a
  // header, JSON inside a string and a URL fragment. If one leaks, its name tells which spot
  // failed.
  ASSERT_TRUE(log_native_event(**writer, "info", "t", "e", "fetch https://u:pw1@h/?token=tk1",
                               Json{{"url", "https://u:pw2@h/"},
                                    {"list", Json::array({"key=k3", "Authorization: Bearer tk5",
                                                          R"({"password":"pw6"})", "https://h/#access_token=tk7"})},
                                    {"tokens_used", 12}}));
  // The same must hold for a facade record, which has no context and carries its secrets in the
  // message.
  vf::log::Record rec{vf::log::Level::Info, "t", nullptr, 0, "retry ?access_token=tk4&X-Amz-Signature=sg8"};
  ASSERT_TRUE(append_app_log_line(**writer, format_native_log_record(rec)));
  // A record holding none of the forms keeps every byte.
  const std::string plain = cases["texts"].back()[0].get<std::string>();
  // The last fixture text is expected to be identical before and after masking, and the checks
  // below rest on that. A new case in the fixture has to go before it.
  ASSERT_EQ(plain, cases["texts"].back()[1].get<std::string>());
  vf::log::Record kept{vf::log::Level::Info, "t", nullptr, 0, plain};
  ASSERT_TRUE(append_app_log_line(**writer, format_native_log_record(kept)));
  ASSERT_TRUE(log_native_event(**writer, "info", "t", "e", "ok", Json{{"session", plain}}));
  const std::string text = vf::testkit::read_text(dir / "app.log");
  for (const char* secret : {"pw1", "tk1", "pw2", "k3", "tk4", "tk5", "pw6", "tk7", "sg8"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // A count whose key merely contains "token" is not a secret and must stay readable.
  EXPECT_NE(text.find(R"("tokens_used":12)"), std::string::npos) << text;
  std::vector<std::string> lines;
  // Each round adds an empty string and reads into it. The final read fails and leaves one string
  // too many, which the pop_back below removes.
  for (std::istringstream in(text); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  ASSERT_GE(lines.size(), 2u);
  // The plain text was written last, first as a record's message and then as a context value, so
  // it is looked for in the last two lines.
  EXPECT_EQ(parse(lines[lines.size() - 2])["message"], plain);
  EXPECT_EQ(parse(lines.back())["context"]["session"], plain);
}

// A text as it stands inside a JSON string written `levels` times over.
std::string json_escaped(std::string text, int levels) {
  // Each round escapes what the round before produced. A single quote mark `"` becomes `\"` after
  // one level and `\\\"` after two; with 0 levels the text is returned as it is.
  for (int k = 0; k < levels; ++k) {
    // dump() adds the enclosing quotes, and the next line takes them off again to leave the inside
    // of the string.
    const std::string quoted = Json(text).dump();
    text = quoted.substr(1, quoted.size() - 2);
  }
  return text;
}

// Secret forms in each place a logged text puts them, through app_log_event as the message and as
// a context value: bare, inside a sentence, in JSON held in the text, in JSON in JSON, three levels
// deep, and repeated. Each is masked, the value only: its secret is gone and the form's masked text
// (escaped as deep as it stands) is there.
TEST(AppLogEntries, SecretFormsAreMaskedWhereverTheyStand) {
  // `masked` is the whole form after masking, with its key and punctuation kept, and `secret` is
  // the part that must not appear anywhere in the written text.
  struct Form {
    std::string text;
    std::string masked;
    std::string secret;
  };
  // Each form has its own secret, so a failure points to one form. Between them they vary the
  // separator, the quoting, the case of the key, the blanks and line breaks around the separator,
  // and shell escapes.
  const std::vector<Form> forms = {
      {"Authorization=Bearer tk01A", "Authorization=Bearer [REDACTED]", "tk01A"},
      {"authorization = Bearer tk02B", "authorization = Bearer [REDACTED]", "tk02B"},
      {"HTTP_AUTHORIZATION=Bearer tk03C", "HTTP_AUTHORIZATION=Bearer [REDACTED]", "tk03C"},
      {R"(Authorization: Bearer "tk04D")", R"(Authorization: Bearer "[REDACTED]")", "tk04D"},
      {"Authorization:Bearer 'tk05E'", "Authorization:Bearer '[REDACTED]'", "tk05E"},
      {"'password' => 'pw06F'", "'password' => '[REDACTED]'", "pw06F"},
      {R"("password" => "pw07G")", R"("password" => "[REDACTED]")", "pw07G"},
      {"'db_password' => env('DB_PASSWORD', 'pw08H')", "'db_password' => [REDACTED]", "pw08H"},
      {"Authorization: Basic dG9rMQ=", "Authorization: Basic [REDACTED]", "dG9rMQ"},  // before a closing quote
      {"Authorization: Bearer tok10=", "Authorization: Bearer [REDACTED]", "tok10"},
      {"curl -sSuadmin:pw11J https://h/", "curl -sSuadmin:[REDACTED] https://h/", "pw11J"},
      {R"(${env:PASSWORD}="pw12K")", R"(${env:PASSWORD}="[REDACTED]")", "pw12K"},
      {"password\\t\n:\\tpw13L", "password\\t\n:\\t[REDACTED]", "pw13L"},
      {"password\t\n:\tpw13M", "password\t\n:\t[REDACTED]", "pw13M"},
      {R"({"Authorization": "Digest username=\"bob\", response=\"rs14N\""})", R"({"Authorization": "[REDACTED]"})",
       "rs14N"},
      {"curl --header=Authorization:Bearer\\ tk15P https://h/",
       "curl --header=Authorization:Bearer\\ [REDACTED] https://h/", "tk15P"},
      // A shell's escaped blank after the header's colon, a colon on a line of its own (also as JSON
      // escapes the line breaks), and `=>` after the colon.
      {R"(curl -H Authorization:\ Bearer\ tk16Q https://h/)",
       R"(curl -H Authorization:\ Bearer\ [REDACTED] https://h/)", "tk16Q"},
      {"password\n:\npw17R", "password\n:\n[REDACTED]", "pw17R"},
      {"password\\n:\\npw18S", "password\\n:\\n[REDACTED]", "pw18S"},
      {R"(password: => "pw19T")", R"(password: => "[REDACTED]")", "pw19T"},
  };
  // Wraps the text as a string member and dumps the object, so each level escapes the form once
  // more. This has to match the number of rounds that json_escaped makes for the expected text.
  const auto in_json = [](std::string text, int levels) {
    for (int k = 0; k < levels; ++k) text = Json{{"note", text}, {"n", 1}}.dump();
    return text;
  };
  struct Placement {
    const char* name;
    std::function<std::string(const std::string&)> place;
    // Must agree with what `place` does, since the expected text is escaped this many times.
    int levels;  // of JSON around the form
  };
  // "sentence" shows that masking stops at the end of the value, and "repeated" that it does not
  // stop after the first hit, not even across a line break.
  const std::vector<Placement> placements = {
      {"bare", [](const std::string& f) { return f; }, 0},
      {"sentence", [](const std::string& f) { return "while connecting, " + f + " was sent; retrying"; }, 0},
      {"JSON", [&](const std::string& f) { return in_json(f, 1); }, 1},
      {"JSON in JSON", [&](const std::string& f) { return in_json(f, 2); }, 2},
      {"three levels", [&](const std::string& f) { return in_json(f, 3); }, 3},
      {"repeated", [](const std::string& f) { return f + " " + f + "\n" + f; }, 0},
  };
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  // Entry k belongs to line k of the file. The pointers stay valid because `forms` and
  // `placements` are const and outlive the loop.
  std::vector<std::pair<const Form*, const Placement*>> plants;
  for (const auto& form : forms) {
    for (const auto& placement : placements) {
      const std::string text = placement.place(form.text);
      // The same text goes in as message and as context value. The key "value" is not a sensitive
      // one, so the secret can be hidden by the text masking alone.
      ASSERT_TRUE(app_log_event(**writer, FrontendAppLogEntry{"info", "ui", "plant", text, Json{{"value", text}}}));
      plants.emplace_back(&form, &placement);
    }
  }
  const auto lines = read_lines(dir / "app.log");
  // 20 forms in 6 placements give 120 lines. Line breaks inside a text are escaped in the JSON, so
  // each entry takes one line, and the pairing by index holds.
  ASSERT_EQ(lines.size(), plants.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const auto& [form, placement] = plants[k];
    const Json line = parse(lines[k]);
    for (const std::string& written :
         {line["message"].get<std::string>(), line["context"]["value"].get<std::string>()}) {
      SCOPED_TRACE(std::string(placement->name) + ": " + form->text + " -> " + written);
      EXPECT_EQ(written.find(form->secret), std::string::npos);
      // Finding no secret is not enough, as dropping the whole text would also achieve that. The
      // masked form must stand there, escaped to the depth at which it was planted.
      EXPECT_NE(written.find(json_escaped(form->masked, placement->levels)), std::string::npos);
      // Without surroundings the result has to match exactly, so nothing may be added or lost
      // around the form. The string_view makes this a comparison of contents and not of pointers.
      if (std::string_view(placement->name) == "bare") {
        EXPECT_EQ(written, form->masked);
      }
    }
  }
}

// The chat session's id at the top of a model request line stays readable; the same name under
// another target, deeper in the context or spelled otherwise is masked. The page's test reads the
// same cases.
TEST(AppLogEntries, ATargetKeepsItsReadableMembers) {
  const Json cases = masking_cases()["targetContexts"];
  // Guards against an empty case list, with which both loops would pass unseen.
  ASSERT_FALSE(cases.empty());
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  for (const auto& c : cases)
    ASSERT_TRUE(log_frontend_event(**writer, FrontendAppLogEntry{"info", c["target"], c["event"], "m", c["context"]}));
  const auto lines = read_lines(dir / "app.log");
  ASSERT_EQ(lines.size(), cases.size());
  // `written` in the fixture is the whole context expected on disk, so a member masked too much
  // fails as surely as one masked too little.
  for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(parse(lines[k])["context"], cases[k]["written"]) << lines[k];
}

TEST(AppLogEntries, FrontendContextSecretsNeverReachTheFile) {
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  // The key names cover snake case, camel case, hyphenated headers, prefixes and a version suffix,
  // partly inside nested objects. "botId" shares its first word with masked keys and must stay
  // readable.
  const Json ctx = {{"bot_token", "s1-bot"},
                    {"botToken", "s2-bot"},
                    {"mcpToken", "s3-mcp"},
                    {"providerApiKey", "s4-key"},
                    {"request", {{"Session-Cookie", "s5-cookie"}, {"headers", {{"x-Authorization", "s6-auth"}}}}},
                    {"wrappedRootKey", "s7-root"},
                    {"device_envelope_v2", "s8-env"},
                    {"signingPrivateKeyPem", "s9-priv"},
                    {"botId", "bot-1"}};
  ASSERT_TRUE(log_frontend_event(**writer, FrontendAppLogEntry{"info", "ui", "bot-saved", "saved", ctx}));
  const std::string text = vf::testkit::read_text(dir / "app.log");
  for (const char* secret :
       {"s1-bot", "s2-bot", "s3-mcp", "s4-key", "s5-cookie", "s6-auth", "s7-root", "s8-env", "s9-priv"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The entry is the one line in the file, so the whole text parses as a single value. Comparing
  // all of it shows that keys and nesting survive and values alone are replaced.
  EXPECT_EQ(
      parse(text)["context"].dump(),
      R"({"botId":"bot-1","botToken":"[REDACTED]","bot_token":"[REDACTED]","device_envelope_v2":"[REDACTED]",)"
      R"("mcpToken":"[REDACTED]","providerApiKey":"[REDACTED]","request":{"Session-Cookie":"[REDACTED]",)"
      R"("headers":{"x-Authorization":"[REDACTED]"}},"signingPrivateKeyPem":"[REDACTED]","wrappedRootKey":"[REDACTED]"})");
}

// Parsing builds a value of any depth without recursing; the log must not recurse over it either.
Json nested_objects(std::size_t depth) {
  // Built as text and then parsed: depth 2 gives {"a":{"a":1}} and depth 0 just 1.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(depth, '}');
  return Json::parse(text);
}

TEST(AppLogEntries, DeepContextIsCutAtTheDepthLimit) {
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  // With 100,000 levels, a function that calls itself once per level could exhaust the stack, so
  // finishing at all is part of the test.
  ASSERT_TRUE(app_log_event(**writer, FrontendAppLogEntry{"info", "ui", "deep", "m", nested_objects(100'000)}));
  // The array is a level of its own, so it and kContextDepthLimit - 1 objects come to exactly the
  // limit.
  ASSERT_TRUE(log_native_event(**writer, "info", "t", "e", "m", Json::array({nested_objects(kContextDepthLimit - 1)})));
  auto lines = read_lines(dir / "app.log");
  ASSERT_EQ(lines.size(), 2u);
  // The kept levels, then the marker in place of the first level past the limit.
  Json kept = parse(lines[0])["context"];
  // Takes off one object per round. All levels up to the limit must be objects, and what is left
  // after the last one is the marker.
  for (std::size_t level = 0; level < kContextDepthLimit; ++level) {
    ASSERT_TRUE(kept.is_object()) << level;
    // The child lives inside `kept`, so it is copied out before `kept` is replaced.
    kept = Json(kept["a"]);
  }
  EXPECT_EQ(kept, kTooDeep);
  // A value exactly at the limit is kept whole.
  EXPECT_EQ(parse(lines[1])["context"], Json::array({nested_objects(kContextDepthLimit - 1)}));

  // Through the command layer the same payload is refused before decoding, and nothing is written.
  vf::ipc::AppHandle app;
  app.manage(*writer);
  vf::ipc::CommandTable table;
  register_commands(table);
  Json entry = {{"level", "info"}, {"target", "t"}, {"event", "e"}, {"message", "m"}};
  entry["context"] = nested_objects(100'000);
  Json payload = Json::object();
  // Moved, not copied: copying a JSON value recurses through its levels, and this one has 100,000
  // of them.
  payload["entry"] = std::move(entry);
  auto r = table.call("app_log_event", std::move(payload), app);
  EXPECT_EQ(r.kind, vf::ipc::Reply::Kind::Error);
  EXPECT_EQ(r.text, "command app_log_event has arguments nested deeper than 512 levels");
  // Still the two lines written directly above, so the refused command added none.
  EXPECT_EQ(read_lines(dir / "app.log").size(), 2u);
}

TEST(AppLogEntries, LevelNormalization) {
  // Case and surrounding blanks are ignored, including the Unicode em space in the last case.
  // Unknown and empty names fall back to INFO, and so does "trace", although a facade record at
  // that level is written as TRACE.
  const std::pair<const char*, const char*> cases[] = {
      {" Warning ", "WARN"}, {"warn", "WARN"},  {"debug", "DEBUG"},
      {"Error", "ERROR"},    {"trace", "INFO"}, {"critical", "INFO"},
      {"", "INFO"},          {"INFO", "INFO"},  {"\xE2\x80\x83warn\t", "WARN"}};
  for (auto [in, want] : cases) EXPECT_EQ(normalize_log_level(in), want) << in;
}

TEST(AppLogCommands, EntryDecodingAndPath) {
  ScratchDir dir;
  auto writer = open_app_log_writer(dir.path());
  ASSERT_TRUE(writer);
  vf::ipc::AppHandle app;
  vf::ipc::CommandTable table;
  register_commands(table);

  // State not registered yet: refused by the command layer.
  EXPECT_FALSE(table.call("app_get_log_path", Json::object(), app).ok());
  // The handle shares the writer, so the same table call that was refused above now finds it.
  app.manage(*writer);
  auto path = table.call("app_get_log_path", Json::object(), app);
  ASSERT_TRUE(path.ok()) << path.text;
  EXPECT_EQ(path.value(), (dir / "app.log").string());

  // Members are matched by name, so their order is free, and the context may be left out; it is
  // then written as null.
  auto ok = table.call("app_log_event",
                       Json{{"entry", {{"message", "m"}, {"event", "e"}, {"target", "t"}, {"level", "warning"}}}}, app);
  ASSERT_TRUE(ok.ok()) << ok.text;
  EXPECT_TRUE(ok.value().is_null());
  // An entry may also come as an array, read by position: level, target, event, message, context.
  auto arr = table.call("app_log_event", Json{{"entry", {"error", "t", "e", "m", {{"k", 1}}}}}, app);
  ASSERT_TRUE(arr.ok()) << arr.text;
  // Refused are an entry without its level, a level that is not a string, and an array that ends
  // before the message.
  for (const Json& bad : {Json{{"entry", {{"target", "t"}, {"event", "e"}, {"message", "m"}}}},
                          Json{{"entry", {{"level", 3}, {"target", "t"}, {"event", "e"}, {"message", "m"}}}},
                          Json{{"entry", {"info", "t", "e"}}}}) {
    auto r = table.call("app_log_event", bad, app);
    EXPECT_EQ(r.kind, vf::ipc::Reply::Kind::Error) << bad.dump();
  }
  auto lines = read_lines(dir / "app.log");
  ASSERT_EQ(lines.size(), 2u) << "refused entries write nothing";
  EXPECT_EQ(parse(lines[0])["level"], "WARN");
  EXPECT_TRUE(parse(lines[0])["context"].is_null());
  EXPECT_EQ(parse(lines[1])["context"], Json({{"k", 1}}));
}

TEST(AppLogInit, OpensOnceHandsOverTheFacadeAndFilters) {
  ScratchDir dir;
  vf::testkit::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  // Unset, so that a VF_LOG in the environment of the test run cannot change which facade lines
  // are written.
  vf::testkit::ScopedEnv filter("VF_LOG", std::nullopt);
  vf::log::set_filter(vf::log::Filter::defaults());
  // The log folder is derived from the profile, so the profile has to be initialised before
  // init_app_log.
  ASSERT_TRUE(vf::paths::initialize_brand_profile(vf::paths::application_identifier(vf::paths::BrandProfile::Release)));
  EXPECT_EQ(current_app_log(), nullptr);

  auto first = init_app_log();
  ASSERT_TRUE(first) << first.error();
  const fs::path file = dir / "Veldra Fenn/logs/app.log";
  EXPECT_EQ((*first)->path(), file);
  // The second call returns the same writer and adds no further opening lines, as the count of 4
  // below confirms.
  auto second = init_app_log();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(current_app_log(), *first);

  // The default filter drops debug lines from the facade, while the warning passes and lands in
  // the file, which shows that init_app_log connected the facade to the writer.
  VF_LOG_DEBUG("vf::test", "not written");
  VF_LOG_WARN("vf::test", "written {}", 1);
  ASSERT_TRUE(log_native_event(**first, "DEBUG", "vf::test", "ev", "debug events bypass the filter", nullptr));

  auto lines = read_lines(file);
  // Two opening lines, the warning and the event. A fifth would mean that the debug line got
  // through or that the second init wrote again.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(parse(lines[0])["message"], "[app-log] logging initialized at " + file.string());
  EXPECT_EQ(parse(lines[0])["target"], "rovodo_zozuv_oro::app_log");
  EXPECT_EQ(parse(lines[1])["message"], "[app-log] app version 0.14.1");
  EXPECT_EQ(parse(lines[2])["message"], "written 1");
  EXPECT_EQ(parse(lines[2])["level"], "WARN");
  EXPECT_EQ(parse(lines[3])["event"], "ev");
  // Disconnects the facade from this log, so that later tests in the same process do not write
  // into it.
  vf::log::set_sink(nullptr);
}
