#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/validate.hpp"

using namespace vf::containers;

namespace {

std::string outcome(const vf::Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& n : *r) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::vector<std::string> numbered(std::size_t n, std::size_t distinct) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("pkg" + std::to_string(i % distinct));
  return out;
}

}  // namespace

TEST(PackageLists, NormaliseAndRefuse) {
  struct Case {
    std::vector<std::string> names;
    bool python;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{" Git ", "curl", "git", ""}, false, "curl,git"},
      {{"libc6-dev", "g++"}, false, "g++,libc6-dev"},
      {{"python3_pip"}, false, "error: Package 'python3_pip' has unsupported characters."},
      {{"python3_pip"}, true, "python3_pip"},
      {{"-foo"}, false, "error: Package '-foo' has unsupported characters."},
      {{"-foo"}, true, "error: Python package '-foo' has unsupported characters."},
      {{"Requests"}, true, "requests"},
      {{"numpy==1.26"}, true, "error: Python package 'numpy==1.26' has unsupported characters."},
      {numbered(49, 49), false, "error: Choose 48 packages or fewer."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(normalize_package_list(c.names, c.python)), c.expected);

  auto sixty = normalize_package_list(numbered(60, 48), false);
  ASSERT_TRUE(sixty);
  EXPECT_EQ(sixty->size(), 48u);
  EXPECT_TRUE(std::is_sorted(sixty->begin(), sixty->end()));
}

TEST(EnvironmentRecipe, ListsThenRebuildId) {
  // The system list is checked before the Python list.
  auto both_bad = validate_environment_recipe({{"a_b"}, {"c=d"}, std::nullopt});
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error(), "Package 'a_b' has unsupported characters.");

  auto blank = validate_environment_recipe({{}, {}, std::string("   ")});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->rebuild_id);

  EXPECT_TRUE(validate_environment_recipe({{}, {}, std::string(80, 'a')}));
  EXPECT_EQ(validate_environment_recipe({{}, {}, std::string(81, 'a')}).error(), "Rebuild id is too long.");
  EXPECT_EQ(validate_environment_recipe({{}, {}, std::string("a b")}).error(),
            "Rebuild id has unsupported characters.");
  EXPECT_EQ(*validate_environment_recipe({{}, {}, std::string(" Re-1.x_Z ")})->rebuild_id, "Re-1.x_Z");
}

TEST(ImageName, Checks) {
  struct Case {
    std::string name;
    std::string expected;  // accepted name, or the start of the message
  };
  const std::string chars =
      "error: Container image names can only use letters, numbers, dots, dashes, slashes, colons, plus signs, "
      "underscores, or @.";
  const std::vector<Case> cases = {
      {"  Ghcr.io/Owner/Img:1.0  ", "Ghcr.io/Owner/Img:1.0"},
      {" \t ", "error: Enter a container image name."},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), "error: Container image names must be 255 characters or fewer."},
      {"https://x y", "error: Use an image name like "},
      {"my image", chars},
      {"img@sha256:abc+d_e", "img@sha256:abc+d_e"},
      // A leading dash would reach the container tool as an option.
      {"--privileged", "error: Container image names cannot start with a dash."},
  };
  for (const auto& c : cases) {
    auto r = validate_image_name(c.name);
    const std::string got = r ? *r : "error: " + r.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << " -> " << got;
  }
}

TEST(Resources, RangesAndRounding) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string cpu = "CPU limit must be between 0.25 and 64 cores.";
  const std::string mem = "Memory limit must be between 256 MB and 262144 MB.";
  struct Case {
    std::optional<double> cpu;
    std::optional<std::uint64_t> mem;
    std::string expected;
  };
  auto show = [](const vf::Result<ContainerResources>& r) -> std::string {
    if (!r) return r.error();
    return (r->cpu_limit ? std::to_string(*r->cpu_limit) : "-") + "/" +
           (r->memory_limit_mb ? std::to_string(*r->memory_limit_mb) : "-");
  };
  const std::vector<Case> cases = {
      {0.25, 256, "0.250000/256"},
      {64, 262144, "64.000000/262144"},
      {0.24, {}, cpu},
      {64.01, {}, cpu},
      {inf, {}, cpu},
      {std::nan(""), {}, cpu},
      {{}, 255, mem},
      {{}, 262145, mem},
      {0.1, 1, cpu},
      {2.125, {}, "2.130000/-"},
      {63.999, {}, "64.000000/-"},
      {1.005, {}, "1.000000/-"},
      {{}, {}, "-/-"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(validate_container_resources("container", c.cpu, c.mem)), c.expected);
  // Any other runtime drops the limits without checking them.
  EXPECT_EQ(show(validate_container_resources("Container", 0.1, 1)), "-/-");
}
