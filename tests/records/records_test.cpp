/*
 * Fixes the exact behaviour of the JSON readers and writers for small records: accepted shapes,
 * error wording, defaults and output format. One table drives most of the reading checks through
 * two helpers, one for values that are already parsed and one for raw text. Later tests look at
 * the values that were read and at the written text, where field order and number format count.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "records/email.hpp"
#include "records/file_inputs.hpp"
#include "records/network_guard.hpp"
#include "records/progress.hpp"
#include "records/workspace.hpp"

using namespace vf::records;
using vf::json::Json;

namespace {

// The reader's message for a parsed value (command argument path), or "ok".
template <class T>
std::string value_error(const char* text) {
  // Parsing happens first, so the reader gets a finished value: its messages carry no line or
  // column, and repeated keys are already merged.
  auto r = vf::json::from_value<T>(Json::parse(text));
  return r ? "ok" : r.error();
}

// The reader's message for JSON text (file path), or "ok".
template <class T>
std::string text_error(const char* text) {
  // Reading straight from text keeps the position, so messages end in "at line L column C" and a
  // repeated key is an error.
  auto r = vf::json::from_text<T>(text);
  return r ? "ok" : r.error();
}

}  // namespace

TEST(Records, ReadingMessages) {
  // The reader is stored as a std::function so that rows for different record types fit in one
  // table.
  struct Case {
    std::function<std::string(const char*)> read;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // File edits.
      {value_error<TextEdit>, R"({"old_text":"a","new_text":"b"})", "ok"},
      {value_error<TextEdit>, R"(["a","b",true])", "ok"},
      {value_error<TextEdit>, R"({"old_text":"a","new_text":"b","replace_all":null})",
       "invalid type: null, expected a boolean"},
      {value_error<TextEdit>, R"(["a"])", "invalid length 1, expected struct TextEdit with 3 elements"},
      {value_error<TextEdit>, R"(["a","b",false,1])", "invalid length 4, expected fewer elements in array"},
      {value_error<TextEdit>, R"({"oldText":"a","newText":"b","replaceAll":true})", "missing field `old_text`"},
      {value_error<TextEdit>, "5", "invalid type: integer `5`, expected struct TextEdit"},
      {value_error<TextEdit>, R"({"old_text":null,"new_text":"b"})", "invalid type: null, expected a string"},
      {value_error<std::vector<TextEdit>>, R"([{"old_text":"a","new_text":"b"},["x"]])",
       "invalid length 1, expected struct TextEdit with 3 elements"},
      {value_error<SkillBundleFileInput>, R"({"path":"a.md","content":"","x":1})", "ok"},
      {value_error<SkillBundleFileInput>, R"(["a.md"])",
       "invalid length 1, expected struct SkillBundleFileInput with 2 elements"},
      {value_error<SkillBundleFileInput>, R"({})", "missing field `path`"},
      {value_error<SkillBundleInput>, R"({"skillName":"s","files":[["a","b"]]})", "ok"},
      {value_error<SkillBundleInput>, R"({"skill_name":"s","files":[]})", "missing field `skillName`"},
      // Network guard bundle metadata, from a file and from an argument.
      {text_error<NetworkGuardBundleMetadata>, R"({"revision":"r","updated_at":"t","source":"s","more":[]})", "ok"},
      {text_error<NetworkGuardBundleMetadata>, R"({"revision":"r","updated_at":"t"})",
       "missing field `source` at line 1 column 33"},
      {value_error<NetworkGuardBundleMetadata>, R"({"updated_at":"t"})", "missing field `revision`"},
      {text_error<NetworkGuardBundleMetadata>, R"(["r","t"])",
       "invalid length 2, expected struct NetworkGuardBundleMetadata with 3 elements at line 1 column 9"},
      {text_error<NetworkGuardBundleMetadata>, "{\n  \"revision\": 7,\n  \"updated_at\": \"t\"}",
       "invalid type: integer `7`, expected a string at line 2 column 15"},
      {text_error<NetworkGuardBundleMetadata>, "{\"revision\":\"a\",\n \"source\":\"s\",\n \"revision\":\"b\"}",
       "duplicate field `revision` at line 3 column 11"},
      {value_error<NetworkGuardBundleMetadata>, R"("r")",
       "invalid type: string \"r\", expected struct NetworkGuardBundleMetadata"},
      // E-mail.
      {value_error<EmailAttachmentInput>, R"(["/a",null])", "ok"},
      {value_error<EmailAttachmentInput>, R"(["/a"])",
       "invalid length 1, expected struct EmailAttachmentInput with 2 elements"},
      {value_error<EmailAttachmentInput>, R"(["/a","n","x"])", "invalid length 3, expected fewer elements in array"},
      {value_error<EmailAttachmentInput>, R"({"name":"n"})", "missing field `path`"},
      {value_error<EmailAttachmentInput>, R"({"path":"/a","name":3})", "invalid type: integer `3`, expected a string"},
      {value_error<EmailProvider>, R"("Google")",
       "unknown variant `Google`, expected one of `google`, `microsoft`, `fastmail`, `other`"},
      {value_error<EmailCapability>, R"("write")", "unknown variant `write`, expected one of `send`, `read`, `watch`"},
      {value_error<EmailCapability>, R"({"send":null})", "ok"},
      {value_error<EmailCapability>, R"({"send":true})", "invalid type: boolean `true`, expected unit"},
      {value_error<EmailCapability>, R"(1)", "invalid type: integer `1`, expected string or map"},
      // Workspace access roots.
      {value_error<WorkspaceAccessRootPayload>, R"({"path":"/w","read_write":false,"x":0})", "ok"},
      {value_error<WorkspaceAccessRootPayload>, R"({"path":"/w","read_write":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {value_error<WorkspaceAccessRootPayload>, R"({"path":"/w","read_write":null})",
       "invalid type: null, expected a boolean"},
      {value_error<WorkspaceAccessRootPayload>, R"({"path":"/w"})", "missing field `read_write`"},
      {value_error<WorkspaceAccessRootPayload>, R"(["/w"])",
       "invalid length 1, expected struct WorkspaceAccessRootPayload with 2 elements"},
      {value_error<std::optional<std::vector<WorkspaceAccessRootPayload>>>, "null", "ok"},
  };
  for (const auto& c : cases) {
    // Messages repeat across rows, so a failure has to print its input to show which row it came
    // from.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

TEST(Records, ReadValues) {
  auto e = vf::json::from_value<std::vector<TextEdit>>(Json::parse(R"([["a","b"],["c","d",true]])"));
  ASSERT_TRUE(e.has_value());
  // The first edit has two elements, so replace_all falls back to false; the second sets it in
  // third place.
  EXPECT_FALSE((*e)[0].replace_all);
  EXPECT_TRUE((*e)[1].replace_all);
  EXPECT_EQ((*e)[1].old_text, "c");

  // A repeated key in an already parsed argument keeps its last value.
  auto m = vf::json::from_value<NetworkGuardBundleMetadata>(
      Json::parse(R"({"revision":"a","updated_at":"t","source":"s","revision":"b"})"));
  // The text reader refuses the same repetition with "duplicate field", as the table above shows,
  // so the two routes differ on purpose-built input like this.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->revision, "b");

  auto caps = vf::json::from_value<std::vector<EmailCapability>>(Json::parse(R"(["watch","watch",{"send":null}])"));
  ASSERT_TRUE(caps.has_value());
  // The list is not treated as a set: order and repeats are kept. The map form {"send":null} gives
  // the same value as the plain string "send".
  EXPECT_EQ(*caps,
            (std::vector<EmailCapability>{EmailCapability::watch, EmailCapability::watch, EmailCapability::send}));

  auto att = vf::json::from_value<EmailAttachmentInput>(Json::parse(R"({"path":"/a","name":""})"));
  ASSERT_TRUE(att.has_value());
  // An empty name stays a present, empty string and is not turned into "no name".
  EXPECT_EQ(att->name, std::optional<std::string>(""));
}

TEST(Records, Writing) {
  // JSON has no way to write NaN, so it comes out as null below, just like a progress that is not
  // set.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A whole number in a floating-point field keeps its ".0", so 1.0 is not shortened to 1.
  EXPECT_EQ(vf::json::to_text(BotStartupProgress{"b1", "ready", 1.0, "Ready", "completed"}),
            R"({"bot_id":"b1","stage":"ready","progress":1.0,"message":"Ready","status":"completed"})");
  EXPECT_EQ(vf::json::to_text(BotStartupProgress{"b1", "pull-image", std::nullopt, "Pulling", "running"}),
            R"({"bot_id":"b1","stage":"pull-image","progress":null,"message":"Pulling","status":"running"})");
  // Fractions use the shortest text that reads back as the same double: 0.45, without trailing
  // digits from the binary value.
  EXPECT_EQ(vf::json::to_text(BotStartupProgress{"b1", "build-image", 0.45, "m", "running"}),
            R"({"bot_id":"b1","stage":"build-image","progress":0.45,"message":"m","status":"running"})");
  EXPECT_EQ(vf::json::to_text(ContextSaverProgress{"download", nan, "Downloading"}),
            R"({"stage":"download","progress":null,"message":"Downloading"})");
  EXPECT_EQ(vf::json::to_text(ContextSaverProgress{"checking", 0.05, "c"}),
            R"({"stage":"checking","progress":0.05,"message":"c"})");

  // Extra keys are dropped on the way back out; keys keep field order.
  auto m = vf::json::from_text<NetworkGuardBundleMetadata>(R"({"source":"s","x":1,"updated_at":"t","revision":"r"})");
  ASSERT_TRUE(m.has_value());
  // The input had source, updated_at, revision; the output follows the order of the struct's
  // fields instead.
  EXPECT_EQ(vf::json::to_text(*m), R"({"revision":"r","updated_at":"t","source":"s"})");
  EXPECT_EQ(vf::json::to_text(std::vector<EmailCapability>{EmailCapability::read}), R"(["read"])");
  // An unset name is still written, as null, so readers find the key either way.
  EXPECT_EQ(vf::json::to_text(EmailAttachmentInput{"/a", std::nullopt}), R"({"path":"/a","name":null})");
}
