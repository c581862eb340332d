/*
 * Checks how local model files are found, matched against a user's reference and removed, on small
 * placeholder files in a scratch folder. Scanning yields ids relative to the models folder,
 * matching compares such an id with a reference or a hub link, and removal joins the two: it
 * deletes only when exactly one model matches. The hub address is passed in by the caller, so a
 * made-up one serves here and no network is needed.
 */
#include "local_ai/internal/catalogue.hpp"

#include <gtest/gtest.h>

#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::local_ai;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kHub = "https://hub.example";

void touch(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  testkit::write_text(p, "x");
}

// Keeps the order of the scan, so comparisons with this list check the sorting too.
std::vector<std::string> ids(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& m : scan_local_models(dir)) out.push_back(m.id);
  return out;
}

}  // namespace

TEST(LocalAiCatalogue, ScanKeepsModelFilesFirstSplitPartsAndNoProjectors) {
  testkit::ScratchDir dir;
  const auto root = dir / "models-llamacpp";
  for (const auto* name : {"a/split-00001-of-00002.gguf", "a/split-00002-of-00002.gguf", "b/only-00002-of-00002.gguf",
                           "c/best-of-both.gguf", "d/MODEL.GGUF", "d/Model-00001-OF-00004.GGUF", "e/mmproj-f16.gguf",
                           "e/vision.gguf", "e/mmproj-model-q8.gguf", ".gguf", "gguf", "f/old.ggml", "f/readme.md",
                           "B/m.gguf", "1/2/3/4/5/6/7/deep.gguf", "1/2/3/4/5/6/7/8/deeper.gguf"})
    touch(root / name);
  // A folder with a model's name and links to a file or folder must not show up; following them
  // would list e/vision.gguf twice.
  stdfs::create_directories(root / "x.gguf");
  stdfs::create_symlink(root / "e/vision.gguf", root / "link.gguf");
  stdfs::create_directory_symlink(root / "e", root / "linked-folder");
  // The order is by byte value, so "B/" comes before "a/". Of a split model only part 00001 is
  // listed, and best-of-both is left out although it has no part number. A file seven folders deep
  // is found, one eight deep is not.
  EXPECT_EQ(ids(root),
            (std::vector<std::string>{".gguf", "1/2/3/4/5/6/7/deep.gguf", "B/m.gguf", "a/split-00001-of-00002.gguf",
                                      "d/MODEL.GGUF", "d/Model-00001-OF-00004.GGUF", "e/vision.gguf", "f/old.ggml"}));
  EXPECT_EQ(scan_local_models(root).front().path, root / ".gguf");
  EXPECT_TRUE(scan_local_models(dir / "missing").empty());
}

TEST(LocalAiCatalogue, ReferencesMatchByIdFileNameOrTrailingPart) {
  const stdfs::path path = "/m/owner/repo/sub/model.gguf";
  const std::string id = "owner/repo/sub/model.gguf";
  // Trims white space and the closing slash, turns backslashes into slashes and lowers the case.
  EXPECT_EQ(normalize_model_reference("  Owner\\Repo/Model.GGUF/ "), "owner/repo/model.gguf");
  struct Case {
    std::string reference;
    bool matches;
  };
  // A reference matches the whole id or a tail of it that starts at a slash, so "model.gguf"
  // matches and "odel.gguf" does not. " / " is empty once normalised and matches nothing. Links
  // need a lower-case scheme, "/resolve/" and a file path.
  for (const auto& c : std::vector<Case>{
           {"  Owner/Repo/Sub/Model.GGUF/ ", true},
           {"owner\\repo\\sub\\model.gguf", true},
           {"sub/model.gguf", true},
           {"model.gguf", true},
           {"/owner/repo/sub/model.gguf/", true},
           {"odel.gguf", false},   // no substring match
           {"owner/repo", false},  // no prefix match
           {" / ", false},
           {"https://hub.example/owner/repo/resolve/main/sub/model.gguf", true},
           {"http://hub.example/owner/repo/resolve/main/sub/model.gguf", true},
           {"https://hub.example/owner/repo/blob/main/sub/model.gguf", false},
           {"https://hub.example/owner/repo/resolve/main/", false},
           {"HTTPS://hub.example/owner/repo/resolve/main/sub/model.gguf", false},
       })
    EXPECT_EQ(local_model_matches(id, path, c.reference, kHub), c.matches) << c.reference;
}

TEST(LocalAiCatalogue, RemovalDeletesOneModelAndPrunesEmptiedFolders) {
  testkit::ScratchDir dir;
  const auto root = dir / "models-llamacpp";
  touch(root / "owner/repo/model.gguf");
  touch(root / "owner/other/model.gguf");
  touch(root / "solo/r/only.gguf");
  touch(root / "exact.gguf");
  touch(root / "x/exact.gguf");

  EXPECT_EQ(remove_local_gguf_model(root, " model.gguf", kHub).error(),
            "More than one local model matches ' model.gguf'. Use the full model id.");
  // An exact id has no priority over an id ending in "/" + the reference.
  EXPECT_EQ(remove_local_gguf_model(root, "exact.gguf", kHub).error(),
            "More than one local model matches 'exact.gguf'. Use the full model id.");
  // A blank reference or one without a match gives false, a normal result and not an error.
  EXPECT_EQ(remove_local_gguf_model(root, "  ", kHub), false);
  EXPECT_EQ(remove_local_gguf_model(root, "absent.gguf", kHub), false);

  EXPECT_EQ(remove_local_gguf_model(root, "owner/repo/model.gguf", kHub), true);
  // Pruning climbs only through emptied folders: owner/repo goes, but owner stays because it still
  // holds other/model.gguf.
  EXPECT_FALSE(stdfs::exists(root / "owner/repo"));
  EXPECT_TRUE(stdfs::exists(root / "owner/other/model.gguf"));
  EXPECT_EQ(remove_local_gguf_model(root, "https://hub.example/solo/r/resolve/main/only.gguf", kHub), true);
  EXPECT_FALSE(stdfs::exists(root / "solo"));
  EXPECT_TRUE(stdfs::is_directory(root));

  // A model split into parts goes with all its parts (and its emptied folder); other files stay.
  for (const auto* name : {"s/r/Big-00001-of-00003.gguf", "s/r/big-00002-of-00003.gguf", "s/r/big-00003-of-00003.gguf",
                           "k/r/big-00002-of-00003.gguf", "k/r/keep.gguf"})
    touch(root / name);
  touch(root / "k/r/big-00001-of-00003.gguf");
  // Part 1 is stored as "Big-…" and the others as "big-…", so the parts are gathered without
  // regard to case.
  EXPECT_EQ(remove_local_gguf_model(root, "s/r/big-00001-of-00003.gguf", kHub), true);
  EXPECT_FALSE(stdfs::exists(root / "s"));
  EXPECT_EQ(remove_local_gguf_model(root, "k/r/big-00001-of-00003.gguf", kHub), true);
  EXPECT_FALSE(stdfs::exists(root / "k/r/big-00002-of-00003.gguf"));
  EXPECT_TRUE(stdfs::exists(root / "k/r/keep.gguf"));
}
