/*
 * Checks how bot settings are read from JSON and how the rule functions then normalise or refuse
 * them, calling both directly without an app or a container runtime. Reading is strict about types
 * and array lengths but leaves strings untouched; trimming, lower-casing and fallbacks belong to
 * the rules in the later tests. Most tests are tables whose rows hold an input and the expected
 * result.
 */
#include <gtest/gtest.h>

#include "bots/internal/rules.hpp"
#include "bots/records.hpp"

namespace vf::bots {
namespace {

using Json = json::Json;

// Folds the parse result into one string, "ok" or the error text, so a single table can hold
// accepted and refused inputs.
std::string read_error(const Json& v) {
  auto r = json::from_value<CreateBotParams>(v);
  return r ? "ok" : r.error();
}

std::string restore_error(const Json& v) {
  auto r = json::from_value<RestoreBotParams>(v);
  return r ? "ok" : r.error();
}

Json nulls(std::size_t n) {
  // Starting from an array keeps n = 0 an empty array; a default Json would stay null.
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(nullptr);
  return a;
}

// n elements, null except the directory list at `list_at`.
Json config_array(std::size_t n, std::size_t list_at = 1) {
  Json a = nulls(n);
  // The guard keeps the length at exactly n. Assigning past the end would pad the array with
  // nulls, so config_array(1) would grow to two elements.
  if (n > list_at) a[list_at] = Json::array();
  return a;
}

// The array form is positional. Null stands for an absent value in most places, but the directory
// list at index 1 must be a real array.
TEST(BotParams, ObjectAndArrayForms) {
  auto empty = json::from_value<CreateBotParams>(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, CreateBotParams{});

  Json full = nulls(21);
  full[1] = Json::array();
  auto from_array = json::from_value<CreateBotParams>(full);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, CreateBotParams{});

  struct Case {
    Json value;
    std::string expected;  // "ok" or a part of the message
  };
  // The length is right, so the error comes from the null at index 1 and not from the element
  // count.
  Json null_list = nulls(21);
  // The length in a message is not always the number of elements given: 20 elements report 20, but
  // 10 report 12. Unknown keys such as workspacePath are ignored whatever their type. The memory
  // limit takes non-negative integers, so 512 passes while -1 and 512.0 fail with different
  // messages.
  const std::vector<Case> cases = {
      {null_list, "invalid type: null, expected a sequence"},
      {config_array(20), "invalid length 20, expected struct CreateBotParams with 21 elements"},
      {config_array(10), "invalid length 12, expected struct CreateBotParams with 21 elements"},
      {config_array(22), "invalid length 22, expected fewer elements in array"},
      {"text", "expected struct CreateBotParams"},
      {{{"directory_access", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"shell_access_enabled", "true"}}, "expected a boolean"},
      {{{"shell_access_enabled", 1}}, "expected a boolean"},
      {{{"container_memory_limit_mb", 512}}, "ok"},
      {{{"container_memory_limit_mb", -1}}, "invalid value"},
      {{{"container_memory_limit_mb", 512.0}}, "invalid type"},
      {{{"container_cpu_limit", "2"}}, "invalid type"},
      {{{"container_environment", Json::array()}}, "ok"},
      {{{"container_environment", Json::array({Json::array(), Json::array(), nullptr, nullptr})}}, "fewer elements"},
      {{{"workspacePath", 5}, {"name", {1}}}, "ok"},
      {{{"directory_access", {{{"path", "/a"}}}}}, "missing field `access`"},
      // The member whose key sorts first is named: `approval_mode` before `model` and `runtime_id`.
      {{{"runtime_id", 1}, {"model", 2}, {"approval_mode", true}}, "invalid type: boolean `true`"},
      {{{"channel_binding", {"c", "p"}}}, "invalid length 2, expected struct ChannelBinding with 5 elements"},
  };
  for (const auto& c : cases) {
    const std::string got = read_error(c.value);
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.value.dump() << " -> " << got;
  }

  // An integer is accepted for the CPU limit and becomes 2.0. Spaces and empty strings survive
  // reading, so code that uses these members must do its own trimming.
  auto cpu = json::from_value<CreateBotParams>(
      Json{{"container_cpu_limit", 2}, {"workspace_path", " /w "}, {"model", ""}});
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->container_cpu_limit, 2.0);
  EXPECT_EQ(cpu->workspace_path, " /w ");
  EXPECT_EQ(cpu->model, "");
}

TEST(BotParams, RestoreForm) {
  // An absent id and a null id are both refused, with different messages.
  EXPECT_NE(restore_error(Json::object()).find("missing field `id`"), std::string::npos);
  EXPECT_NE(restore_error({{"id", nullptr}}).find("invalid type: null"), std::string::npos);
  // A malformed member is reported before the missing id.
  EXPECT_NE(restore_error({{"model", 1}}).find("expected a string"), std::string::npos);
  EXPECT_EQ(restore_error({{"id", "a"}, {"status", "error"}}), "ok");
  EXPECT_NE(restore_error({{"id", "a"}, {"status", "paused"}}).find("unknown variant `paused`"), std::string::npos);
  // In this form the directory list sits at index 3. The id is filled in so that the length, 24
  // instead of 25, is the first thing to fail.
  Json short_array = config_array(24, 3);
  short_array[0] = "x";
  EXPECT_NE(restore_error(short_array).find("invalid length 24, expected struct RestoreBotParams with 25 elements"),
            std::string::npos);
  Json arr = nulls(25);
  arr[0] = "id-1";
  arr[3] = Json::array();
  auto r = json::from_value<RestoreBotParams>(arr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "id-1");
}

// Backslashes become slashes and trailing slashes go. With workspace C:/Work/proj, both its child
// src and its parent C:/Work are dropped, while c:/work/proj stays because letter case counts.
// D:/data appears twice and the first entry wins, so it is read_only. Access is trimmed but
// compared with case, and anything unrecognised, such as READ_ONLY or readonly, becomes
// read_write. Blank paths are dropped.
TEST(BotRules, DirectoryAccess) {
  const std::vector<DirectoryAccessEntry> in = {
      {"C:\\Work\\proj\\src", "read_only"},
      {"C:\\Work", "read_only"},
      {"c:\\work\\proj", "READ_ONLY"},
      {"D:\\data\\", " read_only "},
      {"D:/data/", "read_write"},
      {"   ", "read_only"},
      {"E:/x", "readonly"},
  };
  const std::vector<DirectoryAccessEntry> expected = {
      {"c:/work/proj", "read_write"}, {"D:/data", "read_only"}, {"E:/x", "read_write"}};
  EXPECT_EQ(normalize_directory_access(in, "C:\\Work\\proj\\"), expected);
  // Without a workspace nothing is dropped for containment; a workspace of slashes covers every
  // absolute path.
  EXPECT_EQ(normalize_directory_access({{"/a/", "x"}}, std::nullopt),
            (std::vector<DirectoryAccessEntry>{{"/a", "read_write"}}));
  EXPECT_TRUE(normalize_directory_access({{"/a", "x"}}, "///").empty());
}

TEST(BotRules, StylesModesAndNetwork) {
  // Built-in names are trimmed and lower-cased, and "default" means no style. The custom_ prefix
  // must be lower case. The whole name may have 128 characters: 7 for the prefix plus 121 passes,
  // plus 122 does not.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> styles = {
      {" Careful ", "careful"},
      {"DEFAULT", std::nullopt},
      {"custom_my-style_2", "custom_my-style_2"},
      {"Custom_x", std::nullopt},
      {"custom_", "custom_"},
      {"custom_a b", std::nullopt},
      {std::nullopt, std::nullopt},
      {"custom_" + std::string(122, 'a'), std::nullopt},
      {"custom_" + std::string(121, 'a'), "custom_" + std::string(121, 'a')},
  };
  for (const auto& [in, out] : styles) EXPECT_EQ(normalize_working_style(in), out) << in.value_or("<none>");

  // A missing or unknown mode falls back to balanced instead of failing.
  EXPECT_EQ(normalize_approval_mode(std::nullopt), "balanced");
  EXPECT_EQ(normalize_approval_mode(" FULL "), "full");
  EXPECT_EQ(normalize_approval_mode("Guided"), "guided");
  EXPECT_EQ(normalize_approval_mode("wild"), "balanced");

  using M = ContainerNetworkMode;
  struct Case {
    std::string runtime;
    std::optional<std::string> text;
    std::optional<bool> enabled;
    M fallback;
    M expected;
  };
  // The order of precedence is runtime, text, flag, fallback. A runtime other than exactly
  // "container" gives off. A recognised text beats the flag, so "online" with false is direct.
  // Unknown or empty text defers to the flag: false gives off, true turns an off fallback into
  // direct but leaves proxy_enforced alone. With neither text nor flag the fallback stands.
  const std::vector<Case> cases = {
      {"host", "direct", true, M::direct, M::off},
      {"Container", "direct", true, M::direct, M::off},
      {"container", "  PROXY-ENFORCED ", false, M::off, M::proxy_enforced},
      {"container", "Airlock", std::nullopt, M::off, M::proxy_enforced},
      {"container", "online", false, M::off, M::direct},
      {"container", "blocked", true, M::direct, M::off},
      {"container", "sideways", true, M::off, M::direct},
      {"container", "sideways", true, M::proxy_enforced, M::proxy_enforced},
      {"container", std::nullopt, false, M::proxy_enforced, M::off},
      {"container", std::nullopt, std::nullopt, M::proxy_enforced, M::proxy_enforced},
      {"container", "", true, M::off, M::direct},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_container_network_mode(c.runtime, c.text, c.enabled, c.fallback), c.expected)
        << c.runtime << " " << c.text.value_or("<none>");
}

TEST(BotRules, ImageEnvironmentAndIds) {
  // The first star unwraps the success and the second the optional image, so a blank name is a
  // success without an image. On the host even a malformed name is dropped unchecked.
  EXPECT_EQ(*resolve_container_image("container", std::string("   ")), std::nullopt);
  EXPECT_EQ(*resolve_container_image("host", std::string("bad name")), std::nullopt);
  EXPECT_EQ(**resolve_container_image("container", std::string(" alpine:3 ")), "alpine:3");
  EXPECT_FALSE(resolve_container_image("container", std::string("-x")));

  const ContainerEnvironmentSpec tools{{"git"}, {}, std::nullopt};
  // The host gets an empty environment whatever is passed. In a container a missing request falls
  // back to the third argument.
  EXPECT_EQ(*resolve_container_environment("host", tools, tools), ContainerEnvironmentSpec{});
  EXPECT_EQ(resolve_container_environment("container", std::nullopt, tools)->apt_packages,
            std::vector<std::string>{"git"});
  EXPECT_EQ(check_image_or_tools(std::string("img"), tools).error(), std::string(kImageOrTools));
  // An image conflicts with package lists, not with an environment that has just its last member
  // set.
  EXPECT_TRUE(check_image_or_tools(std::string("img"), {{}, {}, std::string("r1")}));

  // The explicit length keeps the embedded NUL; built from the literal alone, the view would end
  // after "a".
  for (std::string_view bad :
       std::vector<std::string_view>{"", ".", "..", "../x", "a/b", "a\\b", "C:", std::string_view("a\0b", 3)})
    EXPECT_FALSE(is_safe_bot_id(bad)) << bad;
  EXPECT_TRUE(is_safe_bot_id("3f1c2a9e-0000-4000-8000-000000000000"));
  // Dots are refused as a whole id, not inside one.
  EXPECT_TRUE(is_safe_bot_id("a..b"));
}

}  // namespace
}  // namespace vf::bots
