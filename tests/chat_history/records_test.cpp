// Request decoding, the plan, the clauses, the ranking and the text shapers: no database.
#include <gtest/gtest.h>

#include <cmath>

#include "chat_history/internal/history.hpp"
#include "core/json/codec.hpp"

namespace vf::chat_history {
namespace {

using Json = nlohmann::json;

// Checks the search pipeline in memory, stage by stage: JSON text is decoded into a request,
// build_search_plan turns the request into a plan, and the plan drives the SQL clauses and the
// ranking of hand-made rows. The last tests turn a ranked row into its outgoing JSON and check how
// previews and long messages are cut. The decoding cases go through read_request and search its
// error text. The ranking and conversion cases start from row and add just the fields under test.
// No test leaves state behind for another.
Result<ChatHistorySearchRequest> read_request(const std::string& text) {
  return vf::json::from_text<ChatHistorySearchRequest>(text);
}

TEST(ChatHistoryRequest, ObjectAndArrayFormsAndStrictTypes) {
  // A null searchMode decodes like a missing one, and the plan then fills in hybrid. The unknown
  // key is ignored rather than refused, so decoding succeeds.
  auto only_query = read_request(R"({"query":"x","conversation_id":"c1","searchMode":null})");
  ASSERT_TRUE(only_query.has_value()) << only_query.error();
  auto plan = build_search_plan(*only_query);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->limit, 20u);
  // The plan asks for more candidates than hits, here 4 * 20 = 80, so that merging and ranking
  // have rows to choose from.
  EXPECT_EQ(plan->candidate_limit, 80u);
  EXPECT_EQ(plan->mode, SearchMode::hybrid);
  EXPECT_TRUE(plan->conversation_ids.empty());  // snake_case keys filter nothing
  EXPECT_FALSE(plan->include_content);

  // The array form is positional and needs all 17 slots, with null for an unset field. A field
  // added or moved in the struct shifts the meaning of the later slots.
  auto array = read_request(
      R"(["q", 3, "keyword", null, null, null, null, true, null, null, null, null, true, null, null, null, ["bot"]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->limit, 3);
  EXPECT_EQ(array->searchMode, SearchMode::keyword);
  EXPECT_EQ(array->pinnedOnly, true);
  EXPECT_EQ(array->sessionKinds, (std::vector<std::string>{"bot"}));

  struct Rejected {
    // needle is a fragment of the error text. An empty needle is found at position 0 of any
    // string, so such a case checks the refusal alone.
    std::string text;
    std::string needle;
  };
  // Numbers are not coerced: 5.0 is refused although it is whole, and 9223372036854775808 is one
  // more than a signed 64-bit integer holds. Mode names are case-sensitive, and the three bad
  // modes each look for a different valid name, which shows that the error lists the choices. The
  // two arrays at the end are too short and too long.
  for (const auto& c : std::vector<Rejected>{
           {R"({"limit":5})", "missing field `query`"},
           {R"({"query":"x","limit":5.0})", "invalid type"},
           {R"({"query":"x","limit":2.5})", "invalid type"},
           {R"({"query":"x","limit":9223372036854775808})", ""},
           {R"({"query":"x","searchMode":"fts"})", "hybrid"},
           {R"({"query":"x","searchMode":"Hybrid"})", "keyword"},
           {R"({"query":"x","searchMode":""})", "semantic"},
           {R"({"query":"x","pinnedOnly":"true"})", "invalid type"},
           {R"({"query":"x","roles":["user",1]})", "invalid type"},
           {R"(["q", 3])", "expected struct ChatHistorySearchRequest with 17 elements"},
           {R"(["q",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
            "fewer elements"},
       }) {
    auto r = read_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.text << " -> " << r.error();
  }
  // A negative limit is a valid request. Its range is dealt with later, when the plan raises it to
  // 1.
  EXPECT_TRUE(read_request(R"({"query":"x","limit":-1})").has_value());
}

TEST(ChatHistoryPlan, WorkedExampleTermsPatternsAndTokens) {
  // The outer spaces go but the final dot stays in query. For the terms, the hyphen splits
  // Deploy-Script in two and the dot is dropped, which leaves Deploy, Script and f*o.
  ChatHistorySearchRequest request{.query = "  Deploy-Script f*o."};
  auto plan = build_search_plan(request);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->query, "Deploy-Script f*o.");
  ASSERT_EQ(plan->terms.size(), 3u);
  EXPECT_EQ(plan->terms[0].like_pattern, "%Deploy%");
  EXPECT_EQ(plan->terms[1].like_pattern, "%Script%");
  EXPECT_EQ(plan->terms[2].like_pattern, "%f%o%");
  EXPECT_EQ(plan->terms[0].fts_token, "\"Deploy\"*");
  // A star inside a term cannot be written as an FTS prefix token, so f*o has just its LIKE
  // pattern, and fts_query joins the tokens of the other two terms.
  EXPECT_FALSE(plan->terms[2].fts_token);
  EXPECT_EQ(plan->fts_query, "\"Deploy\"* AND \"Script\"*");

  struct Case {
    std::string query;
    std::vector<std::string> texts, patterns;
    std::optional<std::string> fts;
  };
  // Duplicates are found by term text without regard to case, even for accented letters, and the
  // first spelling is kept. foo and foo* differ as texts, so both stay although their patterns are
  // equal. A run of stars becomes a single %, and a trailing star still allows an FTS token where
  // a leading or inner one does not. With no token at all, fts_query is empty.
  for (const auto& c : std::vector<Case>{
           {"Foo foo FOO", {"Foo"}, {"%Foo%"}, "\"Foo\"*"},
           {"foo foo*", {"foo", "foo*"}, {"%foo%", "%foo%"}, "\"foo\"* AND \"foo\"*"},
           {"*foo a**b", {"*foo", "a**b"}, {"%foo%", "%a%b%"}, std::nullopt},
           {"alpha b*ta", {"alpha", "b*ta"}, {"%alpha%", "%b%ta%"}, "\"alpha\"*"},
           {"ÉCOLE école", {"ÉCOLE"}, {"%ÉCOLE%"}, "\"ÉCOLE\"*"},
       }) {
    auto p = build_search_plan(ChatHistorySearchRequest{.query = c.query});
    ASSERT_TRUE(p) << c.query;
    std::vector<std::string> texts, patterns;
    for (const auto& t : p->terms) {
      texts.push_back(t.text);
      patterns.push_back(t.like_pattern);
    }
    EXPECT_EQ(texts, c.texts) << c.query;
    EXPECT_EQ(patterns, c.patterns) << c.query;
    EXPECT_EQ(p->fts_query, c.fts) << c.query;
  }
  // Without a single term there is no plan, so callers must test the result before using it. Stars
  // alone do not make a term.
  for (const char* none : {"", "   ", "--- ...", "** *"}) EXPECT_FALSE(build_search_plan({.query = none})) << none;

  // The limit is brought into 1 to 500 first, and the candidates follow from that value: 0 becomes
  // 1 and gives 4, while 500 would give 2000 but stops at 500.
  for (auto [limit, hits, candidates] : std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>>{
           {0, 1, 4}, {-7, 1, 4}, {1000, 500, 500}, {100, 100, 400}}) {
    auto p = build_search_plan({.query = "x", .limit = limit});
    EXPECT_EQ(p->limit, hits);
    EXPECT_EQ(p->candidate_limit, candidates);
  }
}

TEST(ChatHistoryPlan, NormalizeSearchText) {
  // Punctuation turns into a space, runs of spaces shrink to one and the ends are trimmed, while
  // the star survives because it is the wildcard. The characters %, _, backslash and the double
  // quote all vanish, which matters because LIKE or FTS syntax gives them a meaning.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"   ", ""},
           {"alpha,  beta", "alpha beta"},
           {"*-word", "* word"},
           {"-a.b+c+", "a b c"},
           {"caf\u00e9 \u0663\u0664 x", "caf\u00e9 \u0663\u0664 x"},  // accented letter and Arabic-Indic digits stay
           {"100% _x_ \\ \"q\"", "100 x q"},
           {"\u2167 \u00bd", "\u2167 \u00bd"},  // Nl and No
       })
    EXPECT_EQ(normalize_search_text(in), out) << in;
  // A blank filter counts as not set, so an empty input box does not restrict the search to empty
  // values.
  EXPECT_EQ(normalize_optional_filter(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalize_optional_filter(std::string(" a ")), "a");
}

TEST(ChatHistoryPlan, FilterClausesInFixedOrderWithBoundValues) {
  // The fields are set out of order on purpose: the clauses must come out in the order of the
  // builder, not in that of the assignments.
  ChatHistorySearchRequest request{.query = "x"};
  request.updatedBefore = "2024-02-01";
  request.createdAfter = " 2024-01-01 ";
  // Role names are trimmed but matched by exact case, so User and bot are dropped. The second user
  // is a duplicate, which leaves user and assistant in order of first appearance.
  request.roles = std::vector<std::string>{"User", "bot", "user", " assistant", "user"};
  request.sourceKinds = std::vector<std::string>{"summary"};
  request.conversationId = "  ";
  request.conversationIds = std::vector<std::string>{"c1", "c2", "c1", ""};
  request.pinnedOnly = true;
  // Blank entries are dropped here too, but other is kept: session kinds are not held to a fixed
  // list as roles are.
  request.sessionKinds = std::vector<std::string>{"chat", " ", "other"};
  request.botId = "b";
  auto plan = build_search_plan(request);
  StatementBuilder b;
  push_search_filters(b, *plan);
  EXPECT_EQ(b.sql(),
            " AND docs.conversation_id IN (?, ?) AND docs.role IN (?, ?) AND docs.source_kind IN (?)"
            " AND docs.message_created_at >= ? AND conversations.updated_at <= ?"
            " AND conversations.pinned_at IS NOT NULL AND conversations.bot_id = ? AND sessions.kind IN (?, ?)");
  std::vector<std::string> values;
  // std::get throws if a value was bound as another type, so this also proves that each one is
  // text. The ten values match the ten placeholders in order; the pinned clause binds none.
  for (const auto& v : b.values()) values.push_back(std::get<std::string>(v));
  EXPECT_EQ(values, (std::vector<std::string>{"c1", "c2", "user", "assistant", "summary", "2024-01-01", "2024-02-01",
                                              "b", "chat", "other"}));

  StatementBuilder empty;
  push_search_filters(empty, *build_search_plan({.query = "x"}));
  EXPECT_EQ(empty.sql(), "");
  StatementBuilder like;
  push_content_like_clause(like, plan->terms[0]);
  EXPECT_EQ(like.sql(), " AND docs.content_text COLLATE NOCASE LIKE ? ESCAPE '\\'");
}

// Builds a hit without title, content or pin, so that it earns no bonus for them and a test's
// score comes from what the test sets itself.
SearchHitRow row(std::string message, std::string conversation, MatchKind kind, double rank = 0.0) {
  SearchHitRow r;
  r.messageId = std::move(message);
  r.conversationId = std::move(conversation);
  r.conversationUpdatedAt = "2024-01-01T00:00:00.000Z";
  r.messageCreatedAt = "2024-01-01T00:00:00.000Z";
  r.matchKind = kind;
  r.rank = rank;
  r.role = "user";
  r.sourceKind = "message";
  return r;
}

TEST(ChatHistoryRanking, WorkedExampleAndMerging) {
  auto plan = *build_search_plan({.query = "Deploy Script"});
  // m1 has the phrase in title and content and is pinned. m2 and m3 are there to bring the
  // conversation to three hits, which adds chat_hits:3. The phrases match although the query is
  // written with capitals.
  auto a = row("m1", "c1", MatchKind::fts, -2.0);
  a.conversationTitle = "Deploy script notes";
  a.content = "run the deploy script now";
  a.pinnedAt = "2024-01-01";
  auto b = row("m2", "c1", MatchKind::wildcard, 1000.0);
  auto c = row("m3", "c1", MatchKind::wildcard, 1000.0);
  auto ranked = rank_search_rows(plan, {a, b, c});
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].row.messageId, "m1");
  EXPECT_EQ(ranked[0].score, 121.0);
  EXPECT_EQ(ranked[0].matchReasons,
            (std::vector<std::string>{"fts", "title_phrase", "content_phrase", "pinned", "chat_hits:3"}));

  // A message found by FTS and semantically with distance 0.1: the semantic row wins.
  auto fts = row("m1", "c1", MatchKind::fts, -1.0);
  auto sem = row("m1", "c1", MatchKind::semantic, static_cast<double>(0.1f));
  // Both rows are one message, so a single hit remains. It has the reasons of the winning row
  // alone and no chat_hits entry, since hits are counted by message after merging.
  auto merged = rank_search_rows(plan, {fts, sem});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].row.matchKind, MatchKind::semantic);
  EXPECT_NEAR(merged[0].score, 44 + 32 * 0.9, 1e-5);
  EXPECT_EQ(merged[0].matchReasons, (std::vector<std::string>{"semantic"}));

  // Semantic base clamps; equal scores order by rank; the title test prefers an exact title.
  EXPECT_EQ(rank_search_rows(plan, {row("x", "c", MatchKind::semantic, 1.5)})[0].score, 28.0);
  // The base is 44 + 32 * (1 - distance). Distance 1.5 gives 44 - 16 = 28; distance 2.5 would give
  // -4, but the result stops at 12, which is 44 - 32.
  EXPECT_EQ(rank_search_rows(plan, {row("x", "c", MatchKind::semantic, 2.5)})[0].score, 12.0);
  auto exact = row("t", "c", MatchKind::title, 900.0);
  // The hyphen does not prevent an exact match with the query Deploy Script, and title_exact then
  // stands in place of title_phrase.
  exact.conversationTitle = "Deploy-Script";
  exact.sourceKind = "summary";
  exact.pinnedAt = "p";
  auto e = rank_search_rows(plan, {exact});
  EXPECT_EQ(e[0].matchReasons, (std::vector<std::string>{"title", "title_exact", "summary", "pinned"}));
  EXPECT_EQ(e[0].score, 52 + 42 + 4 + 8 + 4);

  std::vector<SearchHitRow> many;
  for (int i = 0; i < 7; ++i) many.push_back(row("m" + std::to_string(i), "c9", MatchKind::wildcard, 1000.0));
  auto seven = rank_search_rows(plan, many);
  EXPECT_EQ(seven[0].matchReasons.back(), "chat_hits:7");
  // 38 is the base of a wildcard hit and 8 is what seven hits in one conversation add.
  EXPECT_EQ(seven[0].score, 38 + 8);

  // Each row has its own conversation, so the scores are equal and the smaller rank goes first:
  // -3, 0, 900, 1000. The two survivors come last in the input, which shows that the limit cuts
  // after sorting.
  auto one_term = *build_search_plan({.query = "x", .limit = 2});
  auto tie = rank_search_rows(one_term,
                              {row("w", "a", MatchKind::wildcard, 1000.0), row("t", "b", MatchKind::wildcard, 900.0),
                               row("s", "d", MatchKind::wildcard, 0.0), row("f", "e", MatchKind::wildcard, -3.0)});
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0].row.messageId, "f");
  EXPECT_EQ(tie[1].row.messageId, "s");
}

TEST(ChatHistoryRecords, HitConversionAndJson) {
  // JSON has no NaN, so this rank must be written as null.
  RankedHitRow r{row("m", "c", MatchKind::fts, std::nan("")), 1000.0, {"fts"}};
  r.row.conversationTitle = "   ";
  r.row.content =
      "a\xF0\x9F\x98\x80"
      "b";
  r.row.snippet = " \n ";
  auto hit = to_search_hit(r, false);
  EXPECT_EQ(hit.conversationTitle, "New Conversation");
  // Lengths count UTF-16 units: a and b take one each and the emoji two, which makes 4.
  EXPECT_EQ(hit.contentLength, 4u);
  // The stored snippet is only white space, so the preview is made from the content instead.
  EXPECT_EQ(hit.snippet,
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(
      vf::json::to_text(hit),
      R"({"conversationId":"c","conversationTitle":"New Conversation","conversationUpdatedAt":"2024-01-01T00:00:00.000Z",)"
      R"("workspacePath":null,"folderId":null,"botId":null,"sessionKind":null,"pinnedAt":null,"messageId":"m","role":"user",)"
      R"("sourceKind":"message","snippet":"a😀b","contentLength":4,"messageSequence":0,)"
      R"("messageCreatedAt":"2024-01-01T00:00:00.000Z","rank":null,"score":1000.0,"matchKind":"fts","matchReasons":["fts"]})");
  r.row.content = "a\n\n  b";
  r.row.snippet.reset();
  // A missing snippet falls back to the content as a blank one does. White space is collapsed in
  // the preview only; the content itself keeps its line breaks.
  auto with_content = to_search_hit(r, true);
  EXPECT_EQ(with_content.snippet, "a b");
  EXPECT_EQ(with_content.content, "a\n\n  b");
  // Kind names are matched by exact case, and an unknown name becomes wildcard instead of an
  // error.
  EXPECT_EQ(match_kind_from_text("FTS"), MatchKind::wildcard);
}

TEST(ChatHistoryRecords, PreviewAndTruncation) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {" \t\n", ""},
           {"  a\tb\n\nc  ", "a b c"},
           {"a\u00a0b\u3000c\u200bd", "a b c\u200bd"},
       })
    EXPECT_EQ(normalize_search_preview(in), out);
  EXPECT_EQ(normalize_search_preview(std::string(300, 'x')), std::string(240, 'x'));
  // White space is collapsed before the cut and the ends are not trimmed again afterwards: 239
  // letters, one space and y make 241 characters, so the cut at 240 leaves the space at the end.
  EXPECT_EQ(normalize_search_preview(std::string(239, 'x') + "   y"), std::string(239, 'x') + " ");
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\u00e9";
  // The limit counts characters, not bytes: 240 letters of two bytes each are 480 bytes.
  EXPECT_EQ(normalize_search_preview(wide).size(), 480u);

  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string content;
    std::uint64_t length;
    bool truncated;
  };
  // limit counts whole characters while length counts the UTF-16 units of the full text. A lone
  // emoji therefore fits limit 1 with length 2 and is not truncated, so comparing length with
  // limit would give the wrong flag.
  for (const auto& c : std::vector<Case>{
           {"abc", 3, "abc", 3, false},
           {"abcd", 3, "abc", 4, true},
           {"abc", 0, "", 3, true},
           {"", 0, "", 0, false},
           {"\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80", 2, false},
           {"a\xF0\x9F\x98\x80", 1, "a", 3, true},
           {"\u00e9\u4e2d\u00e9", 2, "\u00e9\u4e2d", 3, true},
       }) {
    auto m = truncate_history_message_content(SearchMessageRow{.messageId = "m", .content = c.text}, c.limit);
    EXPECT_EQ(m.content, c.content) << c.text;
    EXPECT_EQ(m.contentLength, c.length) << c.text;
    EXPECT_EQ(m.truncated, c.truncated) << c.text;
  }
}

}  // namespace
}  // namespace vf::chat_history
