#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "secrets/internal/mcp_oauth_store.hpp"
#include "secrets/secrets_testkit.hpp"

namespace vf::secrets {
namespace {

using testkit::Harness;
using Op = MemoryBackend::Op;

// Runs on the memory backend and on the real keyring.
class McpOAuthStore : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "keyring") {
      if (!testkit::session_bus_present()) GTEST_SKIP() << "no session bus: run under the test command";
      h = Harness::keyring_store();
    } else {
      h = Harness::memory_store();
    }
  }
  void TearDown() override {
    if (h && !std::string(GetParam()).empty() && h->profile) {
      for (const char* server : {"srv", "files"}) {
        (void)oauth::delete_chunked_credentials(*h->backend, h->service(), server);
        (void)oauth::delete_chunked_credentials(*h->backend, h->legacy_service(), server);
        (void)h->backend->remove(h->service(), oauth::base_account(server) + std::string(kLegacyDisabledSuffix));
      }
    }
  }

  std::optional<std::string> base(const std::string& server = "srv") {
    return h->backend->read_text(h->service(), oauth::base_account(server)).value();
  }
  oauth::Manifest manifest(const std::string& server = "srv") {
    auto text = base(server);
    EXPECT_TRUE(text);
    auto m = oauth::decode_manifest(text.value_or(""));
    EXPECT_TRUE(m) << m.error();
    return m.value_or(oauth::Manifest{});
  }
  bool chunk_exists(std::string_view slot, std::size_t i, const std::string& server = "srv") {
    return h->backend->read_bytes(h->service(), oauth::chunk_account(server, slot, i)).value().has_value();
  }

  std::unique_ptr<Harness> h;
};

TEST_P(McpOAuthStore, PayloadSizesRoundTripInChunksOf2048) {
  struct Case {
    std::size_t size;
    std::uint64_t chunks;
  };
  for (const Case c : {Case{0, 1}, Case{2048, 1}, Case{2049, 2}, Case{524288, 256}}) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'p');
    for (std::size_t i = 0; i < payload.size(); i += 97) payload[i] = static_cast<char>('a' + i % 26);
    VF_ASSERT_OK(h->store.save_mcp_oauth("srv", payload));
    auto loaded = h->store.load_mcp_oauth("  srv\t");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->value(), payload);
    const auto m = manifest();
    ASSERT_TRUE(m.active);
    EXPECT_EQ(m.active->chunks, c.chunks);
    EXPECT_EQ(m.active->sha256, crypto::sha256_base64url(payload));
    EXPECT_TRUE(chunk_exists(m.active->slot, c.chunks - 1));
    EXPECT_FALSE(chunk_exists(m.active->slot, c.chunks));
    if (c.size == 2049) {
      EXPECT_EQ(h->backend->read_bytes(h->service(), oauth::chunk_account("srv", m.active->slot, 1)).value()->size(),
                1u);
    }
    if (c.size == 0) {
      EXPECT_EQ(m.active->sha256, "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
    }
  }
}

TEST_P(McpOAuthStore, OversizedPayloadIsRefusedWithNothingWritten) {
  auto saved = h->store.save_mcp_oauth("srv", std::string(524289, 'x'));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The sign-in credential payload is too large (maximum 524288 bytes).");
  EXPECT_FALSE(base());
  EXPECT_FALSE(chunk_exists("a", 0));
}

TEST_P(McpOAuthStore, MultiByteCharacterAcrossChunksAndSlotAlternation) {
  const std::string payload = std::string(2047, 'x') + "\xE2\x82\xAC" + "{\"token\":\"\xF0\x9F\x94\x91\"}";
  std::vector<std::string> slots;
  for (int round = 0; round < 3; ++round) {
    VF_ASSERT_OK(h->store.save_mcp_oauth("srv", payload + std::to_string(round)));
    const auto m = manifest();
    ASSERT_TRUE(m.active);
    EXPECT_FALSE(m.staging);
    EXPECT_TRUE(m.obsolete.empty());
    slots.push_back(m.active->slot);
    const std::string other = m.active->slot == "a" ? "b" : "a";
    EXPECT_FALSE(chunk_exists(other, 0)) << "the previous copy's chunks are removed";
    EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), payload + std::to_string(round));
  }
  EXPECT_EQ(slots, (std::vector<std::string>{"a", "b", "a"}));
}

TEST_P(McpOAuthStore, SingleEntryFormIsReadAndConvertedOnSave) {
  for (std::string legacy_text : {"plain token text", R"({"format":"other","access_token":"x"})"}) {
    SCOPED_TRACE(legacy_text);
    VF_ASSERT_OK(h->backend->write_text(h->service(), oauth::base_account("srv"), legacy_text));
    EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), legacy_text);
    VF_ASSERT_OK(h->store.save_mcp_oauth("srv", "new payload"));
    const auto m = manifest();
    ASSERT_TRUE(m.active);
    EXPECT_EQ(m.active->slot, "a");
    EXPECT_TRUE(m.obsolete.empty());
    EXPECT_FALSE(chunk_exists("b", 0)) << "the converted copy in slot b was released";
    EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "new payload");
    VF_ASSERT_OK(h->store.delete_mcp_oauth("srv"));
    VF_ASSERT_OK(h->backend->remove(h->service(), oauth::base_account("srv") + std::string(kLegacyDisabledSuffix)));
  }
}

TEST_P(McpOAuthStore, TamperedOrMissingChunkFailsTheLoad) {
  const std::string payload(5000, 'q');
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", payload));
  const auto slot = manifest().active->slot;
  const auto chunk1 = oauth::chunk_account("srv", slot, 1);

  std::string tampered = h->backend->read_bytes(h->service(), chunk1).value().value();
  tampered[100] = 'r';
  VF_ASSERT_OK(h->backend->write_bytes(h->service(), chunk1, tampered));
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), "The stored sign-in credentials failed their integrity check.");

  VF_ASSERT_OK(h->backend->write_bytes(h->service(), chunk1, std::string(2049, 'q')));
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), "Sign-in credential chunk 1 is too large.");

  VF_ASSERT_OK(h->backend->remove(h->service(), chunk1));
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), "Sign-in credential chunk 1 is missing.");
}

TEST_P(McpOAuthStore, TakeoverDeleteMarkerAndNextSave) {
  // The predecessor service holds chunked credentials.
  VF_ASSERT_OK(oauth::write_chunked_credentials(*h->backend, h->legacy_service(), "srv", "legacy creds"));
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "legacy creds");
  EXPECT_TRUE(base().has_value()) << "taken over into the current service";
  EXPECT_EQ(testkit::shown(oauth::read_chunked_credentials(*h->backend, h->legacy_service(), "srv")), "legacy creds");

  VF_ASSERT_OK(h->store.delete_mcp_oauth("srv"));
  EXPECT_FALSE(base());
  EXPECT_FALSE(chunk_exists("a", 0));
  EXPECT_EQ(h->store.load_mcp_oauth("srv").value(), std::nullopt) << "the marker stops a second takeover";

  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", "fresh"));
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "fresh");
  EXPECT_FALSE(h->backend->read_text(h->service(), "srv:oauth" + std::string(kLegacyDisabledSuffix)).value());
}

TEST_P(McpOAuthStore, UnsupportedManifestFailsLoadButDeleteRemovesBothSlots) {
  const std::string sha = crypto::sha256_base64url("x");
  VF_ASSERT_OK(h->backend->write_text(
      h->service(), "srv:oauth",
      R"({"format":"veldra-oauth-credential-chunks","version":2,"active":{"slot":"a","chunks":1,"sha256":")" + sha +
          R"("}})"));
  for (std::size_t i : {0u, 7u, 255u}) {
    VF_ASSERT_OK(h->backend->write_bytes(h->service(), oauth::chunk_account("srv", "a", i), "x"));
    VF_ASSERT_OK(h->backend->write_bytes(h->service(), oauth::chunk_account("srv", "b", i), "x"));
  }
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), "The sign-in credential manifest version is not supported.");
  EXPECT_EQ(h->store.save_mcp_oauth("srv", "p").error(), "The sign-in credential manifest version is not supported.");
  VF_ASSERT_OK(h->store.delete_mcp_oauth("srv"));
  EXPECT_FALSE(base());
  for (std::size_t i : {0u, 7u, 255u}) {
    EXPECT_FALSE(chunk_exists("a", i));
    EXPECT_FALSE(chunk_exists("b", i));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, McpOAuthStore, ::testing::Values("memory", "keyring"),
                         [](const auto& info) { return std::string(info.param); });

// Manifest rules and failure paths, on the memory backend.

TEST(McpOAuthManifest, EncodesCompactInDeclaredOrder) {
  oauth::Manifest m;
  m.active = oauth::ChunkSet{"b", 2, crypto::sha256_base64url("x")};
  EXPECT_EQ(oauth::encode_manifest(m).value(),
            R"({"format":"veldra-oauth-credential-chunks","version":1,"active":{"slot":"b","chunks":2,"sha256":")" +
                crypto::sha256_base64url("x") + R"("},"staging":null,"obsolete":[]})");
  EXPECT_EQ(oauth::decode_manifest(oauth::encode_manifest(m).value()).value(), m);
}

TEST(McpOAuthManifest, InvariantViolationsHaveTheirMessages) {
  const std::string sha = crypto::sha256_base64url("x");
  const auto set = [&](std::string slot, std::uint64_t chunks = 1, std::string digest = "") {
    return oauth::ChunkSet{std::move(slot), chunks, digest.empty() ? sha : std::move(digest)};
  };
  struct Case {
    oauth::Manifest m;
    const char* message;
  };
  std::vector<Case> cases;
  auto add = [&](auto edit, const char* message) {
    oauth::Manifest m;
    m.active = set("a");
    edit(m);
    cases.push_back({m, message});
  };
  add([](auto& m) { m.version = 2; }, "The sign-in credential manifest version is not supported.");
  add([](auto& m) { m.format = "other"; }, "The sign-in credential manifest version is not supported.");
  add(
      [&](auto& m) {
        m.obsolete = {set("b"), set("b")};
      },
      "The sign-in credential manifest has too many obsolete entries.");
  add([&](auto& m) { m.staging = set("c"); }, "The sign-in credential manifest has an invalid slot.");
  add([&](auto& m) { m.active = set("ab"); }, "The sign-in credential manifest has an invalid slot.");
  add([&](auto& m) { m.active = set("a", 0); }, "The sign-in credential manifest has an invalid chunk count.");
  add([&](auto& m) { m.active = set("a", 257); }, "The sign-in credential manifest has an invalid chunk count.");
  add([&](auto& m) { m.active = set("a", 1, sha + "="); }, "The sign-in credential manifest has an invalid checksum.");
  add([&](auto& m) { m.active = set("a", 1, crypto::base64_encode(std::string(32, '\xff')).substr(0, 43)); },
      "The sign-in credential manifest has an invalid checksum.");
  add([&](auto& m) { m.active = set("a", 1, sha.substr(0, 42) + "B"); },  // non-zero trailing bits
      "The sign-in credential manifest has an invalid checksum.");
  add([&](auto& m) { m.obsolete = {set("a")}; }, "The sign-in credential manifest reuses a storage slot.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(oauth::check_manifest(c.m).error(), c.message);
    EXPECT_EQ(oauth::encode_manifest(c.m).error(), c.message);
  }
}

TEST(McpOAuthManifest, UndecodableManifestAndInvalidDeleteFailures) {
  auto h = Harness::memory_store();
  const auto svc = h->service();
  for (auto [text, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"format":"veldra-oauth-credential-chunks","version":1,"version":1})", "duplicate field `version`"},
           {R"({"format":"veldra-oauth-credential-chunks","version":1,"active":{"slot":"a"}})",
            "missing field `chunks`"},
           {R"({"format":"veldra-oauth-credential-chunks"})", "missing field `version`"}}) {
    h->memory->put(svc, "srv:oauth", text);
    const auto loaded = h->store.load_mcp_oauth("srv");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with("The sign-in credential manifest is invalid: " + message)) << loaded.error();
  }
  h->memory->put(svc, "srv:oauth:chunk:b:004", "x", true);
  h->memory->set_fault_hook([](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    if (op == Op::Remove &&
        (account == "srv:oauth:chunk:a:001" || account == "srv:oauth:chunk:a:002" || account == "srv:oauth"))
      return "denied " + std::string(account.substr(account.size() - 3));
    return std::nullopt;
  });
  EXPECT_EQ(h->store.delete_mcp_oauth("srv").error(),
            "Some invalid stored sign-in data could not be removed: slot a: denied 001; denied 002; manifest: denied "
            "uth");
  EXPECT_FALSE(h->memory->entries().contains({svc, "srv:oauth:chunk:b:004"}));
}

TEST(McpOAuthFailures, FailedPieceWriteRestoresTheManifest) {
  auto h = Harness::memory_store();
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", "first"));
  const auto before = h->memory->entries();
  h->memory->set_fault_hook([](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    if (op == Op::WriteBytes && account == "srv:oauth:chunk:b:001") return "store full";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.save_mcp_oauth("srv", std::string(3000, 's')).error(), "store full");
  EXPECT_EQ(h->memory->entries(), before) << "the stored state is as before the save";
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "first");
}

TEST(McpOAuthFailures, FailedCommitKeepsPreviousCopyUntilNextSave) {
  auto h = Harness::memory_store();
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", "first"));
  int manifest_writes = 0;
  h->memory->set_fault_hook([&](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    if (op == Op::WriteText && account == "srv:oauth" && ++manifest_writes == 2) return "commit lost";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.save_mcp_oauth("srv", "second").error(), "commit lost");
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "first");
  h->memory->set_fault_hook(nullptr);
  VF_ASSERT_OK(h->store.save_mcp_oauth("srv", "third"));  // clears the staged leftovers first
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "third");
  std::vector<std::string> chunks;
  for (const auto& [key, entry] : h->memory->entries())
    if (key.second.starts_with("srv:oauth:chunk:")) chunks.push_back(key.second);
  EXPECT_EQ(chunks, std::vector<std::string>{"srv:oauth:chunk:b:000"}) << "only the new copy is left";
}

TEST(McpOAuthFailures, FailedCleanUpsAreAppended) {
  auto h = Harness::memory_store();
  h->memory->put(h->service(), "srv:oauth", "single entry payload");
  h->memory->set_fault_hook([](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    if (op == Op::WriteText && account == "srv:oauth") return "write refused";
    if (op == Op::Remove && account.starts_with("srv:oauth:chunk:b:")) return "remove refused";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.save_mcp_oauth("srv", "x").error(),
            "write refused; failed to clean staged credentials: remove refused");
  EXPECT_EQ(testkit::shown(h->store.load_mcp_oauth("srv")), "single entry payload");
}

TEST(McpOAuthFailures, BlankServerIdAndOpenFailure) {
  auto h = Harness::memory_store();
  EXPECT_EQ(h->store.save_mcp_oauth(" \n", "p").error(), "MCP server id is required");
  EXPECT_EQ(h->store.delete_mcp_oauth("").error(), "MCP server id is required");
  h->memory->set_fault_hook([](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    if (op == Op::Open && account == "srv:oauth") return "locked";
    return std::nullopt;
  });
  EXPECT_EQ(h->store.load_mcp_oauth("srv").error(), "Failed to open secure storage entry: locked");
}

}  // namespace
}  // namespace vf::secrets
