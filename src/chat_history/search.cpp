/*
 * Answers a chat history search: a plan built from the request drives SQL statements, their rows
 * are gathered as candidates, ranked, and returned as JSON text. Outside semantic mode the
 * full-text statement runs first, the wildcard statement replaces it when it yields nothing, and
 * title matches are always added. Outside keyword mode, messages near the query in the vector
 * index are loaded as well. The substring index only narrows the wildcard and title statements; if
 * it can't serve, they run plainly with the same conditions. Database work runs on the blocking
 * pool, and the neighbour source is the one piece of shared state, guarded by a mutex.
 */
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "chat_history/internal/history.hpp"
#include "chat_history/substrings.hpp"
#include "core/json/codec.hpp"
#include "db/pool.hpp"
#include "semantic/services.hpp"

namespace vf::chat_history {

namespace {

// The select list shared by every hit statement; the snippet, rank and match kind columns differ.
std::string select_list(std::string_view snippet, std::string_view rank, std::string_view match_kind) {
  // The fragments bring their own commas: snippet and rank end with one, while match_kind normally
  // closes the list. title_statement adds a comma there because its row number follows, and its
  // outer SELECT repeats these columns in this order.
  std::string s =
      "SELECT\n"
      "  docs.conversation_id,\n"
      "  conversations.title AS conversation_title,\n"
      "  conversations.updated_at AS conversation_updated_at,\n"
      "  conversations.workspace_path,\n"
      "  conversations.folder_id,\n"
      "  conversations.bot_id,\n"
      "  conversations.pinned_at,\n"
      "  sessions.kind AS session_kind,\n"
      "  docs.message_id,\n"
      "  docs.role,\n"
      "  docs.source_kind,\n";
  s.append("  ").append(snippet).append("\n");
  s += "  docs.content_text,\n"
       "  docs.message_sequence,\n"
       "  docs.message_created_at,\n";
  s.append("  ").append(rank).append("\n");
  s.append("  ").append(match_kind).append("\n");
  return s;
}

// The inner join drops documents whose conversation row is absent; the left join keeps
// conversations without a session, with a null session_kind.
constexpr std::string_view kDocsFrom =
    "FROM chat_search_docs AS docs\n"
    "JOIN conversations\n"
    "  ON conversations.id = docs.conversation_id\n"
    "LEFT JOIN sessions\n"
    "  ON sessions.id = conversations.session_id\n";

// Passes the whole content through; to_search_hit later cuts it down to a preview.
constexpr std::string_view kPlainSnippet = "docs.content_text AS snippet,";

// Above this many candidates from the substring index the plain statements run instead.
constexpr std::int64_t kDenseDocuments = 20000;
// Lower than the document limit and counted in title_rows entries, of which a conversation has at
// most one.
constexpr std::int64_t kDenseTitles = 2000;

Result<std::vector<SearchHitRow>> run_hit_statement(db::Connection& conn, const StatementBuilder& b,
                                                    std::string_view failure_prefix) {
  return collect_rows(conn, b, failure_prefix, decode_search_hit_row);
}

// Guards g_source. The source is copied out under the lock and called after it is released.
std::mutex g_source_mutex;
SemanticNeighbourSource g_source;

// The default source, used while none has been set: it looks up history messages in the vector
// store and passes on each hit's source_id as the message id.
async::Task<semantic::SResult<std::vector<SemanticNeighbour>>> history_index_neighbours(std::string query,
                                                                                        std::int64_t limit) {
  std::vector<std::string> types{std::string("history_message")};
  auto hits = co_await semantic::search_vectors(std::move(query), std::move(types), std::vector<std::string>{},
                                                semantic::StoreKind::history(), limit);
  if (!hits) co_return std::unexpected(hits.error());
  std::vector<SemanticNeighbour> out;
  out.reserve(hits->size());
  for (auto& h : *hits) out.push_back({std::move(h.source_id), h.distance});
  co_return out;
}

// These failures make load_semantic_rows return no rows, so a search that also ran the keyword
// statements still returns their hits. Any other code fails the whole search.
bool tolerated(semantic::ErrorCode code) {
  switch (code) {
    case semantic::ErrorCode::NotInstalled:
    case semantic::ErrorCode::IndexNotReady:
    case semantic::ErrorCode::ModelLoadFailed:
    case semantic::ErrorCode::InferenceFailed:
    case semantic::ErrorCode::VectorStoreFailed: return true;
    default: return false;
  }
}

Result<db::PooledConnection> open_app_database() {
  db::PoolOptions options;
  options.create_if_missing = true;
  options.busy_timeout = std::chrono::seconds(10);
  return db::pooled_app_connection(options);
}

}  // namespace

// bm25 gives better matches smaller numbers, so ascending rank puts the best first and LIMIT cuts
// off the weakest. chat_history_search takes this path only when the plan has an fts_query.
StatementBuilder fts_statement(const ChatHistorySearchPlan& plan) {
  StatementBuilder b;
  b.push(select_list("snippet(chat_search_fts, 0, '', '', '...', 18) AS snippet,",
                     "bm25(chat_search_fts, 1.0) AS rank,", "'fts' AS match_kind"));
  b.push(
      "FROM chat_search_fts\n"
      "JOIN chat_search_docs AS docs\n"
      "  ON docs.id = chat_search_fts.rowid\n"
      "JOIN conversations\n"
      "  ON conversations.id = docs.conversation_id\n"
      "LEFT JOIN sessions\n"
      "  ON sessions.id = conversations.session_id\n"
      "WHERE chat_search_fts MATCH ");
  b.bind(plan.fts_query.value_or(""));
  push_search_filters(b, plan);
  // Terms with an fts_token are left to MATCH; the rest are tested against the content here, so a
  // row still has to satisfy them.
  for (const auto& term : plan.terms)
    if (!term.fts_token) push_content_like_clause(b, term);
  push_pulse_refresh_clause(b);
  b.push(" ORDER BY rank ASC, docs.message_created_at DESC LIMIT ")
      .bind(static_cast<std::int64_t>(plan.candidate_limit));
  return b;
}

// The index can narrow this in two ways: substrings is a match expression evaluated inside the
// statement, candidate_ids a JSON array of document ids read beforehand. With neither, the
// conditions below are tested without the index.
StatementBuilder wildcard_statement(const ChatHistorySearchPlan& plan, const std::optional<std::string>& substrings,
                                    const std::optional<std::string>& candidate_ids) {
  StatementBuilder b;
  b.push(select_list(kPlainSnippet, "1000.0 AS rank,", "'wildcard' AS match_kind"));
  // The constant condition lets each optional clause below begin with AND.
  b.push(kDocsFrom).push("WHERE 1 = 1");
  if (substrings) {
    b.push(" AND docs.id IN (SELECT rowid FROM chat_substrings.doc_substrings WHERE doc_substrings MATCH ")
        .bind(*substrings)
        .push(")");
  }
  if (candidate_ids) b.push(" AND docs.id IN (SELECT value FROM json_each(").bind(*candidate_ids).push("))");
  push_search_filters(b, plan);
  // Still needed after index narrowing, because the index only proves that three-character pieces
  // occur somewhere. For "abcd" it looks for "abc" and "bcd", which a text holding the two apart
  // also satisfies.
  for (const auto& term : plan.terms) push_content_like_clause(b, term);
  push_pulse_refresh_clause(b);
  // Ties in time keep the order of the time index (ids ascending), whichever way the rows are found.
  b.push(" ORDER BY docs.message_created_at DESC, docs.id ASC LIMIT ")
      .bind(static_cast<std::int64_t>(plan.candidate_limit));
  return b;
}

// Yields one row per matching conversation, so LIMIT counts conversations rather than documents.
// The filters sit inside the CTE and therefore apply before rows are numbered: the chosen document
// is the best of those that pass them.
StatementBuilder title_statement(const ChatHistorySearchPlan& plan, const std::optional<std::string>& substrings,
                                 const std::optional<std::string>& candidate_rows) {
  StatementBuilder b;
  b.push("WITH title_docs AS (\n");
  b.push(select_list(kPlainSnippet, "900.0 AS rank,", "'title' AS match_kind,"));
  // A summary wins over other documents, then the highest message_sequence: with messages 1 to 9
  // and a summary at 4 the summary is row 1, without it message 9 is.
  b.push(
      "  ROW_NUMBER() OVER (\n"
      "    PARTITION BY docs.conversation_id\n"
      "    ORDER BY\n"
      "      CASE docs.source_kind WHEN 'summary' THEN 0 ELSE 1 END,\n"
      "      docs.message_sequence DESC\n"
      "  ) AS title_row_number\n");
  // Conversations drive the join (CROSS JOIN fixes the loop order in SQLite): the title terms are
  // tested once per conversation and only the documents of matching conversations are read through
  // the (conversation_id, message_sequence) index. The rows are those of the plain inner join.
  b.push(
      "FROM conversations\n"
      "CROSS JOIN chat_search_docs AS docs\n"
      "  ON conversations.id = docs.conversation_id\n"
      "LEFT JOIN sessions\n"
      "  ON sessions.id = conversations.session_id\n"
      "WHERE 1 = 1");
  // The index knows titles by integer row, so title_rows translates those rows into conversation
  // ids.
  if (substrings) {
    b.push(
         " AND conversations.id IN (SELECT conversation_id FROM chat_substrings.title_rows WHERE row IN"
         " (SELECT rowid FROM chat_substrings.title_substrings WHERE title_substrings MATCH ")
        .bind(*substrings)
        .push("))");
  }
  if (candidate_rows) {
    b.push(
         " AND conversations.id IN (SELECT conversation_id FROM chat_substrings.title_rows WHERE row IN"
         " (SELECT value FROM json_each(")
        .bind(*candidate_rows)
        .push(")))");
  }
  push_search_filters(b, plan);
  for (const auto& term : plan.terms) push_title_like_clause(b, term);
  push_pulse_refresh_clause(b);
  // Keeps only the first document of each conversation and leaves out title_row_number, so the
  // result has the same columns as the other hit statements.
  b.push(
      "\n)\nSELECT\n"
      "  conversation_id,\n  conversation_title,\n  conversation_updated_at,\n  workspace_path,\n"
      "  folder_id,\n  bot_id,\n  pinned_at,\n  session_kind,\n  message_id,\n  role,\n  source_kind,\n"
      "  snippet,\n  content_text,\n  message_sequence,\n  message_created_at,\n  rank,\n  match_kind\n"
      "FROM title_docs\n"
      "WHERE title_row_number = 1\n"
      "ORDER BY conversation_updated_at DESC, conversation_id ASC\n"
      "LIMIT ");
  b.bind(static_cast<std::int64_t>(plan.candidate_limit));
  return b;
}

Result<std::vector<SearchHitRow>> search_fts_rows(const ChatHistorySearchPlan& plan, db::Connection& conn) {
  return run_hit_statement(conn, fts_statement(plan), "Failed to search chat history: ");
}

namespace {

// How a wildcard or title statement reads its rows: plainly, through the substring index's
// candidates (a JSON array of row ids), or not at all (the index has no candidate, so the plain
// statement has no row).
struct SubstringChoice {
  // Set only for one candidate up to the dense limit. Unset with no_rows false means the plain
  // statement, which also covers an index that is unusable or fails while being read.
  std::optional<std::string> ids;
  bool no_rows = false;
};

// The candidates of each table: a row id of the documents, a row of title_rows for titles.
constexpr std::string_view kDocumentCandidates =
    "SELECT rowid FROM chat_substrings.doc_substrings WHERE doc_substrings MATCH ?1 LIMIT ?2";
constexpr std::string_view kTitleCandidates =
    "SELECT rowid FROM chat_substrings.title_substrings WHERE title_substrings MATCH ?1 LIMIT ?2";

// Whether the index may serve this search: checked once per search, when first needed.
class IndexUse {
 public:
  // match_ starts out empty when no term has a run of three characters between its asterisks,
  // since the index holds nothing shorter; the index is then not checked at all.
  explicit IndexUse(const ChatHistorySearchPlan& plan) : match_(substring_match_query(plan)) {}
  // An unusable index clears match_, so later calls get nothing without checking again. Sharing
  // one IndexUse gives the wildcard and title steps of a search the same verdict. The reference
  // points into this object and must not outlive it.
  const std::optional<std::string>& match(db::Connection& conn) {
    if (match_ && !checked_) {
      checked_ = true;
      if (!substring_index_usable(conn)) match_.reset();
    }
    return match_;
  }

 private:
  std::optional<std::string> match_;
  bool checked_ = false;
};

// Asks for one row more than dense, so that a count of dense + 1 reveals the overflow without
// reading every candidate: with 20000, row 20001 selects the plain statement. Ids 4 and 9 come
// back as "[4,9]". Errors are not passed on; they also select the plain statement.
SubstringChoice choose_substrings(IndexUse& use, db::Connection& conn, std::string_view candidates_sql,
                                  std::int64_t dense) {
  const auto& match = use.match(conn);
  if (!match) return {};
  auto st = conn.cached(candidates_sql);
  if (!st) return {};
  (*st)->bind(1, std::string_view(*match)).bind(2, dense + 1);
  // Candidates by the thousand mean the matches are dense too: the plain statement, walking the
  // time order, stops after the first few of them sooner than the candidates could be sorted.
  std::string ids = "[";
  std::int64_t count = 0;
  for (;;) {
    auto row = (*st)->step();
    // The statement belongs to the connection's cache, so both ways out of the loop reset it; a
    // SQLite statement left mid-read would keep its read transaction open.
    if (!row) {
      (*st)->reset();
      return {};
    }
    if (!*row) break;
    if (count++ != 0) ids += ',';
    ids += std::to_string((*st)->column_int64(0));
  }
  (*st)->reset();
  if (count == 0) return {.ids = std::nullopt, .no_rows = true};
  if (count > dense) return {};
  ids += ']';
  return {.ids = std::move(ids), .no_rows = false};
}

Result<std::vector<SearchHitRow>> wildcard_rows(const ChatHistorySearchPlan& plan, db::Connection& conn,
                                                IndexUse& use) {
  auto choice = choose_substrings(use, conn, kDocumentCandidates, kDenseDocuments);
  if (choice.no_rows) return std::vector<SearchHitRow>{};
  return run_hit_statement(conn, wildcard_statement(plan, std::nullopt, choice.ids),
                           "Failed to search chat history fallback: ");
}

Result<std::vector<SearchHitRow>> title_rows(const ChatHistorySearchPlan& plan, db::Connection& conn, IndexUse& use) {
  auto choice = choose_substrings(use, conn, kTitleCandidates, kDenseTitles);
  if (choice.no_rows) return std::vector<SearchHitRow>{};
  return run_hit_statement(conn, title_statement(plan, std::nullopt, choice.ids),
                           "Failed to search chat history titles: ");
}

}  // namespace

// Makes its own index check. chat_history_search calls wildcard_rows and title_rows directly so
// that both share one.
Result<std::vector<SearchHitRow>> search_wildcard_rows(const ChatHistorySearchPlan& plan, db::Connection& conn) {
  IndexUse use(plan);
  return wildcard_rows(plan, conn, use);
}

Result<std::vector<SearchHitRow>> search_title_rows(const ChatHistorySearchPlan& plan, db::Connection& conn) {
  IndexUse use(plan);
  return title_rows(plan, conn, use);
}

// Passing an empty source brings back the default. A search that has already copied the previous
// source carries on with it.
void set_semantic_neighbour_source(SemanticNeighbourSource source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

// plan is held by reference across suspensions, so the caller must keep it alive until the task
// ends; chat_history_search holds it in its own frame.
async::Task<Result<std::vector<SearchHitRow>>> load_semantic_rows(const ChatHistorySearchPlan& plan) {
  SemanticNeighbourSource source;
  {
    // The copy lets the lock end before the first co_await; a mutex held across one could be
    // released on a different thread.
    std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  if (!source) source = history_index_neighbours;
  // The source receives only the query text, and the plan's filters drop rows afterwards, so at
  // least 200 neighbours are requested: a candidate_limit of 20 becomes 200, one of 5000 becomes
  // 500.
  const auto limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(plan.candidate_limit, 200, 500));
  auto matches = co_await source(plan.query, limit);
  if (!matches) {
    if (tolerated(matches.error().code)) co_return std::vector<SearchHitRow>{};
    co_return std::unexpected(matches.error().message);
  }
  // Past this point there is at least one id, so the IN list below is never empty.
  if (matches->empty()) co_return std::vector<SearchHitRow>{};

  std::vector<std::string> ids;
  // Holds the smallest distance per message, while ids lists each message once: m1 at 0.4 and
  // again at 0.3 gives one id with 0.3.
  std::unordered_map<std::string, float> best;
  for (const auto& m : *matches) {
    auto [it, inserted] = best.emplace(m.message_id, m.distance);
    if (inserted) ids.push_back(m.message_id);
    else if (m.distance < it->second) it->second = m.distance;
  }
  StatementBuilder b;
  b.push(select_list(kPlainSnippet, "0.0 AS rank,", "'semantic' AS match_kind"));
  b.push(kDocsFrom).push("WHERE docs.message_id IN (").bind_list(ids).push(")");
  push_search_filters(b, plan);
  push_pulse_refresh_clause(b);

  // The statement moves into the closure, and the connection is opened on the blocking thread that
  // uses it.
  auto work = [b = std::move(b)]() -> Result<std::vector<SearchHitRow>> {
    VF_TRY(auto conn, open_app_database());
    return run_hit_statement(*conn, b, "Failed to load semantic chat history matches: ");
  };
  auto rows = co_await async::run_blocking(std::move(work));
  if (!rows) co_return std::unexpected(rows.error());
  for (auto& row : *rows) {
    auto it = best.find(row.messageId);
    // Replaces the 0.0 selected as rank with the vector distance, where smaller means nearer. The
    // statement has no ORDER BY, so its row order carries no meaning.
    row.rank = it == best.end() ? 0.0 : static_cast<double>(it->second);
  }
  co_return rows;
}

async::Task<Result<std::string>> chat_history_search(ChatHistorySearchRequest request) {
  auto plan = build_search_plan(request);
  // A request that yields no plan gives an empty JSON array, not an error, and the database isn't
  // opened.
  if (!plan) co_return std::string("[]");

  std::vector<SearchHitRow> candidates;
  if (plan->mode != SearchMode::semantic) {
    // plan can be captured by reference because it lives in this coroutine's frame, which stays
    // suspended until the work has finished.
    auto work = [&plan]() -> Result<std::vector<SearchHitRow>> {
      VF_TRY(auto conn, open_app_database());
      std::vector<SearchHitRow> rows;
      if (plan->fts_query) {
        VF_TRY(rows, search_fts_rows(*plan, *conn));
      }
      IndexUse use(*plan);
      // True both when the plan has no fts_query and when the full-text statement found nothing.
      if (rows.empty()) {
        VF_TRY(rows, wildcard_rows(*plan, *conn, use));
      }
      // Runs even when content matched, so a message can be among the candidates twice, once for
      // its content and once for the title.
      VF_TRY(auto titles, title_rows(*plan, *conn, use));
      std::move(titles.begin(), titles.end(), std::back_inserter(rows));
      return rows;
    };
    auto rows = co_await async::run_blocking(std::move(work));
    if (!rows) co_return std::unexpected(rows.error());
    candidates = std::move(*rows);
  } else {
    // Opening the database comes first in every mode, so its failure is reported the same way.
    auto opened = co_await async::run_blocking([]() -> Status {
      VF_TRY(auto conn, open_app_database());
      return {};
    });
    if (!opened) co_return std::unexpected(opened.error());
  }
  // A mode that is neither keyword nor semantic passes through both branches, with the semantic
  // rows appended after the keyword ones.
  if (plan->mode != SearchMode::keyword) {
    auto rows = co_await load_semantic_rows(*plan);
    if (!rows) co_return std::unexpected(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(candidates));
  }

  auto ranked = rank_search_rows(*plan, std::move(candidates));
  std::vector<ChatHistorySearchHit> hits;
  hits.reserve(ranked.size());
  for (auto& r : ranked) hits.push_back(to_search_hit(std::move(r), plan->include_content));
  co_return json::to_text(hits);
}

}  // namespace vf::chat_history
