/*
 * Tests the SQLite vector store directly, with hand-made vectors in place of a model, and the text
 * splitter that prepares chunks. The store functions take a path and model description and open
 * the file themselves, so state passes between calls through the file alone. The tests look behind
 * them with raw connections to check metadata and row ids, or to damage them on purpose. One test
 * asks the sqlite3 command line for the same neighbours as an outside check.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "semantic/internal/store.hpp"
#include "semantic/internal/text.hpp"
#include "semantic/semantic_testkit.hpp"

namespace vf::semantic {
namespace {

using testkit::SemanticFixture;

// A vector along one axis, so results can be worked out by hand: the same axis gives distance 0
// and the opposite sign gives 2.
Vector axis(std::size_t i, float sign = 1.0f) {
  Vector v(384, 0.0f);
  v[i] = sign;
  return v;
}

// Type, id and index identify a chunk in these tests; the remaining fields keep their defaults.
SemanticChunk chunk(std::string type, std::string id, std::int64_t index, std::string text) {
  SemanticChunk c;
  c.source_type = std::move(type);
  c.source_id = std::move(id);
  c.chunk_index = index;
  c.text = std::move(text);
  return c;
}

class IndexStore : public SemanticFixture {
 protected:
  // Just a description: nothing is opened here. The idx folder does not exist yet, so the first
  // store call that creates the file must create the folder too.
  SemanticIndexStore store() const { return {dir_.path() / "idx" / "index.sqlite", embedding_model_spec()}; }
  // Uses a raw connection, because opening through the store functions would compare the metadata
  // and rewrite some of it before it could be read.
  std::map<std::string, std::string> meta() {
    auto conn = db::Connection::open(store().path, db::default_open_options(5, false));
    EXPECT_TRUE(conn.has_value());
    auto m = read_index_meta(*conn);
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  // Changes an existing entry to imitate a file written under other settings. A key that is not in
  // the table changes nothing and raises no failure.
  void set_meta(const std::string& key, const std::string& value) {
    auto conn = db::Connection::open(store().path, db::default_open_options(5, false));
    ASSERT_TRUE(conn->execute("UPDATE semantic_meta SET value = ?1 WHERE key = ?2", value, key).has_value());
  }
  // Row ids in ascending order. Comparing them before and after a call tells whether a row was
  // kept or replaced.
  std::vector<std::int64_t> ids() {
    auto conn = db::Connection::open(store().path, db::default_open_options(5, false));
    auto st = conn->prepare("SELECT vector_id FROM semantic_items ORDER BY vector_id");
    std::vector<std::int64_t> out;
    while (*st->step()) out.push_back(st->column_int64(0));
    return out;
  }
};

TEST_F(IndexStore, MetadataIsWrittenOnceAndComparedOnEveryOpen) {
  // Even a count creates a missing store and fills in its metadata, which the checks below rely
  // on.
  auto counts = count_indexed_chunks(store(), "memory_pack");
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(counts->indexed_chunks, 0u);
  EXPECT_FALSE(counts->last_indexed_at.has_value());
  auto m = meta();
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m["created_at"], m["updated_at"]);
  EXPECT_EQ(m["dimensions"], "384");
  EXPECT_EQ(m["model_variant"], "onnx-fp32");
  EXPECT_TRUE(m["created_at"].ends_with("+00:00")) << m["created_at"];
  const auto created = m["created_at"];
  ASSERT_TRUE(read_vec_version(store()).has_value());
  EXPECT_EQ(meta()["created_at"], created);
  // Not strictly greater, since both opens may fall on the same clock reading.
  EXPECT_GE(meta()["updated_at"], created);

  // Ignored keys are overwritten; compared keys refuse the file and stay as they were, the
  // first key in comparison order named.
  set_meta("model_variant", "other");
  ASSERT_TRUE(read_vec_version(store()).has_value());
  EXPECT_EQ(meta()["model_variant"], "onnx-fp32");
  set_meta("model_revision", "abc");
  auto refused = count_indexed_chunks(store(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (SemanticError{"Semantic index metadata mismatch for model_revision.", ErrorCode::IndexNotReady}));
  EXPECT_EQ(meta()["model_revision"], "abc");
  // Three keys are now wrong. The schema version is the one named although it was changed last, so
  // the order of comparison decides, not the order of the edits.
  set_meta("model_id", "other/model");
  set_meta("schema_version", "2");
  EXPECT_EQ(count_indexed_chunks(store(), "x").error().message, "Semantic index metadata mismatch for schema_version.");

  // An empty path has no parent folder to create, so opening fails before a database is involved.
  auto orphan = open_semantic_index({"", embedding_model_spec()});
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().message, "Could not resolve parent directory for ");
}

TEST_F(IndexStore, UpsertSkipsReplacesAndRollsBack) {
  auto a = chunk("t", "a", 0, "héllo");
  a.title = "first";
  auto r = upsert_chunks(store(), {{a, axis(0)}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->inserted, 1u);
  const auto first_ids = ids();
  // Title and vector both change but the text does not, so the chunk is skipped. The stored title
  // and row id stay as they were, because a change is recognised by the text's hash.
  a.title = "changed";
  EXPECT_EQ(upsert_chunks(store(), {{a, axis(1)}})->skipped, 1u);
  EXPECT_EQ(ids(), first_ids);
  {
    auto conn = db::Connection::open(store().path, db::default_open_options(5, false));
    auto st = conn->prepare("SELECT title, content_chars, content_hash, metadata_json FROM semantic_items");
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_string(0), "first");
    // Length is counted in characters, not bytes: the accented letter takes two bytes, so the text
    // has 5 characters in 6 bytes.
    EXPECT_EQ(st->column_int64(1), 5);
    EXPECT_EQ(st->column_string(2), crypto::sha256_hex("h\xC3\xA9llo"));
    EXPECT_EQ(st->column_string(3), "null");
  }
  // New text replaces the row instead of editing it: there is still one row, but its id is higher
  // than before.
  a.text = "changed text";
  EXPECT_EQ(upsert_chunks(store(), {{a, axis(1)}})->updated, 1u);
  ASSERT_EQ(ids().size(), 1u);
  EXPECT_GT(ids()[0], first_ids[0]);

  struct Bad {
    Vector v;
    std::string message;
  } bad[] = {{Vector(383, 0.1f), "Semantic vector has 383 dimensions, expected 384."},
             {[] {
                auto v = axis(2);
                v[5] = NAN;
                return v;
              }(),
              "Semantic vector contains a non-finite value."},
             {[] {
                auto v = axis(2);
                v[5] = -INFINITY;
                return v;
              }(),
              "Semantic vector contains a non-finite value."}};
  // The bad vector comes third, so two valid rows precede it. The single row from earlier must be
  // all that remains, which shows that a batch is stored whole or not at all.
  for (const auto& b : bad) {
    auto fail = upsert_chunks(store(), {{chunk("t", "b", 0, "one"), axis(3)},
                                        {chunk("t", "c", 0, "two"), axis(4)},
                                        {chunk("t", "d", 0, "three"), b.v}});
    ASSERT_FALSE(fail.has_value());
    EXPECT_EQ(fail.error(), (SemanticError{b.message, ErrorCode::InvalidRequest}));
    EXPECT_EQ(ids().size(), 1u);  // the first two of the batch were rolled back
  }
  // An empty batch still creates the store file, unlike the delete and search calls, which leave a
  // missing file missing.
  auto empty = upsert_chunks({dir_.path() / "fresh.sqlite", embedding_model_spec()}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "fresh.sqlite"));
}

TEST_F(IndexStore, DeletionsKeepOtherTypesAndModels) {
  // The id "a" occurs under both types, so a deletion that ignored the type would also remove the
  // "u" row.
  std::vector<std::pair<SemanticChunk, Vector>> rows = {{chunk("t", "a", 0, "a0"), axis(0)},
                                                        {chunk("t", "a", 1, "a1"), axis(1)},
                                                        {chunk("t", "b", 0, "b0"), axis(2)},
                                                        {chunk("u", "a", 0, "u0"), axis(3)}};
  ASSERT_TRUE(upsert_chunks(store(), rows).has_value());
  EXPECT_EQ(*delete_sources({dir_.path() / "missing.sqlite", embedding_model_spec()}, "t", {}), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing.sqlite"));
  // Keeps just chunk 0 of "a" within type "t", so a1 and b0 go and the count is 2. Type "u" is
  // untouched.
  EXPECT_EQ(*retain_chunks(store(), "t", {{"a", 0}}), 2u);
  // The answers follow the order of the input: a0 is stored with the same text, a1 was just
  // removed, and the "u" chunk is stored with different text.
  EXPECT_EQ(*unchanged_chunk_flags(store(),
                                   {chunk("t", "a", 0, "a0"), chunk("t", "a", 1, "a1"), chunk("u", "a", 0, "other")}),
            (std::vector<bool>{true, false, false}));
  // The unknown id matches nothing and the repeated one counts once, which leaves type "t" empty.
  EXPECT_EQ(*delete_sources(store(), "t", {"zzz", "a", "a"}), 1u);
  // An empty keep list would remove each remaining source of the type, but none are left. The "u"
  // row still survives, as the next check shows.
  EXPECT_EQ(*retain_sources(store(), "t", {}), 0u);
  EXPECT_EQ(count_indexed_chunks(store(), "u")->indexed_chunks, 1u);
  EXPECT_TRUE(unchanged_chunk_flags(store(), {})->empty());
}

TEST_F(IndexStore, NearestNeighboursWithScoresAndFilters) {
  auto p = chunk("t", "near", 0, "n");
  p.parent_id = "conv";
  p.metadata = {{"k", 1}};
  // Seen from the query axis, "near" points the same way, "mid" is 45 degrees off and "far" points
  // the opposite way, which fixes the order of the hits. Rows are stored in a different order, so
  // the ranking cannot come from insertion.
  ASSERT_TRUE(upsert_chunks(store(), {{p, axis(0)},
                                      {chunk("t", "far", 0, "f"), axis(0, -1.0f)},
                                      {chunk("u", "mid", 0, "m"),
                                       [] {
                                         auto v = axis(0);
                                         v[1] = 1;
                                         return v;
                                       }()}})
                  .has_value());
  auto hits = search_nearest(store(), axis(0), 5, {});
  ASSERT_TRUE(hits.has_value()) << hits.error().message;
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].source_id, "near");
  EXPECT_NEAR((*hits)[0].distance, 0.0f, 1e-6);
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-6);
  EXPECT_EQ((*hits)[0].metadata, (nlohmann::json{{"k", 1}}));
  EXPECT_EQ((*hits)[1].source_id, "mid");
  EXPECT_EQ((*hits)[2].source_id, "far");
  // The score is 1 minus the distance, so an opposite vector gives 1 - 2 = -1 and scores can be
  // negative.
  EXPECT_NEAR((*hits)[2].distance, 2.0f, 1e-6);
  EXPECT_NEAR((*hits)[2].score, -1.0f, 1e-6);

  // The filter's first list holds source types and the second parent ids; an empty list does not
  // restrict the search.
  EXPECT_EQ(search_nearest(store(), axis(0), 5, {{"u"}, {}})->size(), 1u);
  auto by_parent = search_nearest(store(), axis(0), 5, {{}, {"conv"}});
  ASSERT_EQ(by_parent->size(), 1u);
  EXPECT_EQ((*by_parent)[0].parent_id, "conv");

  const VectorSearchFilter filtered{{"t"}, {}};
  // Without a filter the limit is used as it is. With one it is multiplied by four and capped at
  // 500: 10 gives 40, 125 just reaches 500, and 200 would give 800 but stays at 500.
  EXPECT_EQ(candidate_count(5, {}), 5u);
  EXPECT_EQ(candidate_count(10, filtered), 40u);
  EXPECT_EQ(candidate_count(125, filtered), 500u);
  EXPECT_EQ(candidate_count(200, filtered), 500u);

  {
    auto conn = db::Connection::open(store().path, db::default_open_options(5, false));
    ASSERT_TRUE(conn->exec("UPDATE semantic_items SET metadata_json = '{broken' WHERE source_id = 'near'").has_value());
  }
  // Metadata that does not parse as JSON becomes null, so one damaged row does not make the whole
  // search fail.
  EXPECT_TRUE(search_nearest(store(), axis(0), 1, {})->front().metadata.is_null());

  // The query's size is checked before the file is touched, so the error is about dimensions and
  // no file is created.
  const SemanticIndexStore missing{dir_.path() / "none.sqlite", embedding_model_spec()};
  EXPECT_EQ(search_nearest(missing, Vector(383, 0.0f), 5, {}).error().message,
            "Semantic vector has 383 dimensions, expected 384.");
  EXPECT_FALSE(std::filesystem::exists(missing.path));
}

// Debian's sqlite3 with sqlite-vec loaded reads our file and finds the same neighbours.
TEST_F(IndexStore, SqliteCliFindsTheSameNeighbours) {
  std::vector<std::pair<SemanticChunk, Vector>> rows;
  for (int i = 0; i < 20; ++i) {
    Vector v(384);
    // Sine values over a running index give 20 different, repeatable vectors without a random
    // generator.
    for (int d = 0; d < 384; ++d) v[d] = std::sin(static_cast<float>(i * 384 + d));
    rows.emplace_back(chunk("t", "s" + std::to_string(i), 0, "text " + std::to_string(i)), v);
  }
  ASSERT_TRUE(upsert_chunks(store(), rows).has_value());
  auto ours = search_nearest(store(), rows[7].second, 5, {});
  ASSERT_TRUE(ours.has_value());
  std::string json = "[";
  // The default float format prints the shortest text that reads back as the same value, so the
  // command line gets the same query vector.
  for (int d = 0; d < 384; ++d) json += (d ? "," : "") + fmt::format("{}", rows[7].second[d]);
  json += "]";
  const auto sql = fmt::format(
      ".load {}\nSELECT items.source_id FROM semantic_vectors JOIN semantic_items AS items ON items.vector_id = "
      "semantic_vectors.rowid WHERE embedding MATCH '{}' AND k = 5 ORDER BY distance;\n",
      vec0_library_path().string(), json);
  const auto script = dir_.path() / "q.sql";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before sqlite3 reads it.
  std::ofstream(script) << sql;
  const auto out = inference::testkit::run_capture("sqlite3 " + store().path.string() + " < " + script.string());
  std::string expected;
  for (const auto& h : *ours) expected += h.source_id + "\n";
  EXPECT_EQ(out, expected);
  // The query is row 7's own vector, so that row must come first.
  EXPECT_EQ((*ours)[0].source_id, "s7");
}

// Shows how words are packed. Runs of whitespace become one space, and blank text, even with a
// non-breaking space, gives no chunks. At limit 10, "aaaa bbbb" takes 9 characters and another
// word would make 14, so "cccc" starts a new chunk. A word longer than the limit is kept whole in
// a chunk of its own.
TEST(TextChunks, PackingTable) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::string> chunks;
  } cases[] = {
      {"", 1400, {}},
      {" \n\t\u00a0", 1400, {}},
      {"a  b\n\nc", 1400, {"a b c"}},
      {"aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
      {"x " + std::string(20, 'w') + " y", 10, {"x", std::string(20, 'w'), "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text, c.limit), c.chunks) << c.text;
  std::string cyr;
  // The text is 2,800 bytes long but 1,400 characters, with no space to split at, and stays one
  // chunk.
  for (int i = 0; i < 1400; ++i) cyr += "\xD0\x96";
  EXPECT_EQ(chunk_text(cyr, 1400).size(), 1u);
  std::string exact(1399, 'a');
  // The joining space counts: 1399 + 1 + 1 = 1401 is one too many, while 700 + 1 + 699 = 1400
  // below just fits.
  EXPECT_EQ(chunk_text(exact + " b", 1400).size(), 2u);
  EXPECT_EQ(chunk_text(std::string(700, 'a') + " " + std::string(699, 'b'), 1400).size(), 1u);
}

}  // namespace
}  // namespace vf::semantic
