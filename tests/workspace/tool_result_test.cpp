/*
 * Checks the exact JSON text made from tool results: field order, escaping, optional metadata and
 * the error for text that is not UTF-8.
 */
#include <gtest/gtest.h>

#include "workspace/tool_result.hpp"

using namespace vf::workspace;

TEST(ToolResult, CompactJsonInFieldOrder) {
  EXPECT_EQ(tool_result_json(tool_success("")).value(), R"({"success":true,"output":""})");
  EXPECT_EQ(tool_result_json(tool_failure("a\nb\t\"c\\ /\x01 \xC3\xA9\xE2\x80\xA6")).value(),
            "{\"success\":false,\"output\":\"a\\nb\\t\\\"c\\\\ /\\u0001 \xC3\xA9\xE2\x80\xA6\"}");
  EXPECT_EQ(tool_result_json(tool_success("x", nlohmann::json(nullptr))).value(),
            R"({"success":true,"output":"x","metadata":null})");
  // Plain nlohmann::json objects sort their keys, so b, set first, still prints after a.
  nlohmann::json meta;
  meta["b"] = 1;
  meta["a"] = {{"z", true}, {"y", "v"}};
  EXPECT_EQ(tool_result_json(tool_success("x", meta)).value(),
            R"({"success":true,"output":"x","metadata":{"a":{"y":"v","z":true},"b":1}})");
  // The byte 0xFF cannot occur in UTF-8.
  auto bad = tool_result_json(tool_success("\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos);
}
