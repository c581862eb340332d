/*
 * Packs sets of front-end files into a table and checks that each one is found, decoded and served
 * again under its key. pack_assets turns pairs of key and bytes into a package, and the package's
 * view gives the table used for lookups, script hashes and request paths. The tests build small
 * packages of their own, except the last, which reads the table embedded in the program.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto.hpp"
#include "desktop/internal/asset_pack.hpp"
#include "desktop/internal/assets.hpp"
#include "desktop/internal/phf.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::desktop {
namespace {

// Gives the bytes 0 to n - 1. With 200 of them the data holds a zero byte and values above 127, so
// it cannot pass through code that treats it as plain text.
std::string seq(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The three numbers of a key, as the table has always computed them (packed tables keep their layout).
TEST(AssetTable, PerfectHashKeepsItsNumbers) {
  struct Case {
    std::uint64_t key;
    std::string_view text;
    PhfHashes want;
  };
  // The same text under keys 1 and 999 must give different numbers. The empty text and a two-byte
  // UTF-8 character are covered too.
  const Case cases[] = {
      {1, "/index.html", {0x2ca2ece6, 0x8114f8e0, 0x3b5c9105}},
      {999, "/index.html", {0x45a487a9, 0x7777bb1c, 0x9e6a6692}},
      {7, "/assets/index-AAAAAAAA.js", {0xa0509dab, 0xf23120f7, 0x10e62935}},
      {7, "", {0xa8c1ff71, 0xec7b4b2f, 0x755e96ad}},
      {1, "/\xc3\xa9", {0x81d201ff, 0x0089ab52, 0x7f99dde3}},
  };
  for (const Case& c : cases) {
    const auto h = phf_hash(c.key, c.text);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->g, c.want.g) << c.text;
    EXPECT_EQ(h->f1, c.want.f1) << c.text;
    EXPECT_EQ(h->f2, c.want.f2) << c.text;
  }
}

// A package with a page (inline script), two scripts whose keys differ in case order, a style sheet and a PNG.
std::vector<PackInput> fixture() {
  std::vector<PackInput> in = {
      {"/index.html",
       "<html><head><script>window.x = 1;</script><script type=\"module\" src=\"/assets/index-AAAAAAAA.js\"></script></head></html>"},
      {"/assets/index-AAAAAAAA.js", "console.log('main');"},
      {"/assets/AgentsView-BBBBBBBB.js", "export const a = 1;"},
      {"/assets/agent-harness-CCCCCCCC.js", "export const b = 2;"},
      {"/assets/index-DDDDDDDD.css", "body{color:red}"},
      {"/assets/icon_512x512-EEEEEEEE.png", std::string("\x89PNG\r\n\x1a\n", 8) + seq(200)},
  };
  // Forty more modules bring the fixture to 46 files, 43 of them scripts; tests below rely on
  // these counts.
  for (int i = 0; i < 40; ++i)
    in.push_back({"/assets/mod" + std::to_string(i) + "-x.js", "export default " + std::to_string(i) + ";"});
  return in;
}

TEST(AssetTable, EveryKeyHasItsOwnSlotAndDecodesToItsBytes) {
  auto inputs = fixture();
  auto pkg = pack_assets(inputs);
  ASSERT_TRUE(pkg) << pkg.error();
  auto view = pkg->view();
  const AssetTable& t = view->table;
  // One displacement for every five keys, rounded up: (46 + 4) / 5 = 10.
  EXPECT_EQ(t.displacements().size(), (inputs.size() + 4) / 5);
  // Collects entry addresses, so two keys sharing a slot would leave this set smaller than the
  // input.
  std::set<const AssetEntry*> slots;
  for (const PackInput& in : inputs) {
    const AssetEntry* e = t.find(in.key);
    ASSERT_NE(e, nullptr) << in.key;
    slots.insert(e);
    EXPECT_EQ(t.get(in.key), in.plain) << in.key;
  }
  EXPECT_EQ(slots.size(), inputs.size());
  // A perfect hash can point an unknown key at an occupied slot, so find must also compare the key
  // itself, including its case and leading slash.
  for (std::string_view absent : {"/assets/index-ZZZZZZZZ.js", "index.html", "/INDEX.HTML", "", "/"}) {
    EXPECT_EQ(t.find(absent), nullptr) << absent;
  }
}

TEST(AssetTable, ScriptHashesAreSortedWithoutCaseAndMatchTheDecodedScripts) {
  auto inputs = fixture();
  auto pkg = pack_assets(inputs);
  ASSERT_TRUE(pkg) << pkg.error();
  auto view = pkg->view();
  // "AgentsView" sorts after "agent-harness" and before "index".
  ASSERT_EQ(pkg->script_hashes.size(), 43u);
  // In plain byte order "AgentsView" would come first, as capitals sort before small letters.
  // Ignoring case, "agent-" precedes "agents" because the hyphen sorts before s.
  EXPECT_EQ(pkg->script_hashes[0], csp_hash("export const b = 2;"));
  EXPECT_EQ(pkg->script_hashes[1], csp_hash("export const a = 1;"));
  EXPECT_EQ(pkg->script_hashes[2], csp_hash("console.log('main');"));
  // 8 characters for the opening quote and "sha256-", 44 for 32 bytes in base64, and 1 for the
  // closing quote make 53.
  for (const std::string& h : pkg->script_hashes) EXPECT_EQ(h.size(), 53u);
  // The page's inline script is hashed for its policy; module scripts with src are not.
  EXPECT_EQ(view->table.page_script_sources("/index.html"), csp_hash("window.x = 1;"));
  // The digest is a temporary, so the view over it may only be used within this statement.
  std::string digest_b64 = crypto::base64_encode(
      std::string_view(reinterpret_cast<const char*>(crypto::sha256("window.x = 1;").data()), 32));
  EXPECT_EQ(csp_hash("window.x = 1;"), "'sha256-" + digest_b64 + "'");
}

TEST(AssetTable, BrokenStreamsYieldNothing) {
  auto pkg = pack_assets({{"/index.html", "<p>page</p>"}, {"/a.js", std::string(5000, 'a')}});
  ASSERT_TRUE(pkg);
  std::string blob = pkg->blob;
  auto view = pkg->view();
  const AssetEntry* e = view->table.find("/a.js");
  ASSERT_NE(e, nullptr);
  std::string stored(view->table.stored(*e));
  EXPECT_FALSE(brotli_decode(stored.substr(0, stored.size() / 2), 10));  // truncated
  EXPECT_FALSE(brotli_decode(stored + "x", 10));                         // trailing bytes
  EXPECT_FALSE(brotli_decode("not brotli at all", 10));
  // The second argument does not limit the output: given 1, the decoder still returns all 5000
  // bytes.
  EXPECT_EQ(brotli_decode(stored, 1), std::string(5000, 'a'));
}

TEST(AssetTable, RequestPathsFollowTheFallbackChain) {
  auto pkg = pack_assets(
      {{"/index.html", "PAGE"}, {"/about.html", "ABOUT"}, {"/docs/index.html", "DOCS"}, {"/assets/a b.js", "SPACE"}});
  ASSERT_TRUE(pkg);
  auto view = pkg->view();
  // The fallback flag is true only where the main page stands in for a path that matched nothing.
  // "/" and the empty path get the same page with the flag false, and a malformed escape such as
  // "%zz" falls back instead of failing.
  struct Case {
    const char* path;
    const char* key;
    bool fallback;
  } cases[] = {
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/about", "/about.html", false},
      {"/docs/", "/docs/index.html", false},
      {"/assets/a%20b.js", "/assets/a b.js", false},
      {"/nowhere/deep", "/index.html", true},
      {"/%zz", "/index.html", true},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(view->table, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->fallback, c.fallback) << c.path;
  }
  EXPECT_EQ(asset_key_for_path("/x/"), "/x");
  EXPECT_EQ(mime_type_for("/assets/index-A.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/x.png"), "image/png");
  // The dot belongs to the folder name, so it must not be taken for a file extension.
  EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(AssetTable, CollectsAFolderAndRefusesAnEmptyOne) {
  testkit::ScratchDir dir;
  std::filesystem::create_directories(dir / "assets");
  testkit::write_text(dir / "index.html", "page");
  testkit::write_text(dir / "assets" / "m-12345678.js", "js");
  auto files = collect_folder(dir.path());
  ASSERT_TRUE(files);
  // A set, because the order in which the folder is read is not part of the check.
  std::set<std::string> keys;
  for (const auto& f : *files) keys.insert(f.key);
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/assets/m-12345678.js"}));
  EXPECT_FALSE(pack_assets({}));
  EXPECT_FALSE(collect_folder(dir / "missing"));
}

TEST(AssetTable, TheEmbeddedFrontEndHasItsPageAndModules) {
  const AssetTable& t = embedded_assets();
  auto page = t.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Veldra Fenn</title>"), std::string::npos);
  EXPECT_NE(page->find("id=\"boot-splash\""), std::string::npos);
  int scripts = 0;
  for (const AssetEntry& e : t.entries()) {
    auto bytes = t.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    if (e.key.ends_with(".js")) {
      ++scripts;
      // every script is referenced by its hash
      auto hashes = t.script_hashes();
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), csp_hash(*bytes)), hashes.end()) << e.key;
    }
  }
  // Without this the loop would also pass for a table holding no scripts.
  EXPECT_GE(scripts, 1);
  EXPECT_FALSE(t.page_script_sources("/index.html").empty());
  EXPECT_EQ(embedded_tray_icon().substr(0, 4), "\x89PNG");
}

}  // namespace
}  // namespace vf::desktop
