#include "local_ai/internal/release.hpp"

#include <gtest/gtest.h>

#include "local_ai/install_testkit.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::local_ai {

namespace {

std::string release(std::string tag, bool draft = false, bool prerelease = false, std::string assets = "[]") {
  return fmt::format(R"({{"id": 1, "tag_name": "{}", "draft": {}, "prerelease": {}, "body": null, "assets": {}}})", tag,
                     draft, prerelease, assets);
}

}  // namespace

TEST(LocalAiRelease, TheFirstPlainReleaseTaggedBIsChosen) {
  struct Case {
    std::string body;
    std::string chosen;  // tag, or the error text
  };
  const auto unreadable = "Failed to read Local AI release information: ";
  for (const auto& c : std::vector<Case>{
           {"[" + release("b100", true) + "," + release("b99") + "]", "b99"},
           {"[" + release("B7") + "," + release("7") + "," + release("") + "," + release("b6", false, true) + "," +
                release("b5") + "]",
            "b5"},
           {"[]", "Could not find a compatible Local AI release."},
           {"[" + release("B1") + "]", "Could not find a compatible Local AI release."},
           {R"([{"tag_name":"b1","draft":false,"prerelease":false}, )" + release("b2") + "]", unreadable},
           {R"([{"tag_name":"b1","tag_name":"b2","draft":false,"prerelease":false,"assets":[]}])", unreadable},
           {R"([{"tag_name":null,"draft":false,"prerelease":false,"assets":[]}])", unreadable},
           {"[" + release("b1") + "] x", unreadable},
           {"{}", unreadable},
       }) {
    const auto r = choose_llamacpp_release(c.body);
    const auto got = r ? r->tag_name : r.error();
    EXPECT_TRUE(got.starts_with(c.chosen)) << c.body << "\n -> " << got;
  }
}

TEST(LocalAiRelease, TheArchiveIsChosenByItsExactName) {
  LocalAiInstallSettings settings;
  settings.llamacpp_asset_pattern = "llama-b{build}-bin-ubuntu-x64.zip";
  GitHubRelease r{
      "b4242", false, false, {{"llama-b4242-bin-UBUNTU-x64.zip", "u1"}, {"llama-b4242-bin-ubuntu-x64.zip", "u2"}}};
  const auto chosen = select_llamacpp_release_asset(r, settings);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->download_url, "u2");
  EXPECT_EQ(chosen->archive_name, "llama-b4242-bin-ubuntu-x64.zip");
  EXPECT_EQ(chosen->variant, RuntimeArchiveKind::Zip);
  r.assets.pop_back();
  EXPECT_EQ(select_llamacpp_release_asset(r, settings).error(),
            "Could not find a compatible Local AI release archive for this machine.");
  r.tag_name = "B4242";
  EXPECT_EQ(select_llamacpp_release_asset(r, settings).error(), "Local AI release tag has an unexpected format.");
  EXPECT_EQ(archive_kind_of("ollama-linux-amd64.tgz"), RuntimeArchiveKind::TarGz);
  EXPECT_EQ(archive_kind_of("ollama-linux-amd64.tar.zst"), RuntimeArchiveKind::TarZst);
}

TEST(LocalAiRelease, LookupAgainstTheReleaseHost) {
  testkit::Profile profile;
  const std::string path = "/repos/ggml-org/llama.cpp/releases?per_page=20";
  testkit::ScriptedHost host(profile.dir.path(), {{path, {{"status", 403}, {"body", "rate limited"}}}});
  auto settings = LocalAiInstallSettings::from_env();
  settings.release_api_base = host.base();
  EXPECT_EQ(async::block_on(fetch_llamacpp_release(settings)).error(),
            "Failed to check for Local AI updates: 403 Forbidden");

  // The user agent names the application and its version.
  host.route(path, {{"body", "[" + release("b1", false, true) + "," + release("b2") + "]"},
                    {"require_headers", {{"User-Agent", "VeldraFenn/0.14.1"}}}});
  const auto found = async::block_on(fetch_llamacpp_release(settings));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->tag_name, "b2");

  const testkit::HeldPort refused_port;  // bound, never listening
  settings.release_api_base = refused_port.base();
  const auto refused = async::block_on(fetch_llamacpp_release(settings));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to check for Local AI updates: ")) << refused.error();
}

}  // namespace vf::local_ai
