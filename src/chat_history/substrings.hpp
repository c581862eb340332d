// The substring index of chat history: FTS5 trigram tables over the search documents' texts and
// the conversation titles, kept in their own file beside the application database, so the
// database's schema stays as it is.
//
// The file is attached to every connection opened to the application database as
// `chat_substrings` (a connection hook), and temporary triggers on that connection copy every
// insert, update and delete of `chat_search_docs` and of conversation titles into it in the same
// transaction. The index only picks candidate rows: the search still applies its LIKE clauses to
// them, so its results are those of the plain LIKE statements. A search reads the index only when
// it is known to be complete (its state row says "ready" and the first check of the process found
// it level with the documents); otherwise it takes the plain statements and a background rebuild
// starts. `chat_history_reindex` rebuilds the index in the same transaction as the documents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat_history/internal/plan.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vf::chat_history {

inline constexpr std::string_view kSubstringIndexFileName = "chat-search-substrings.sqlite";
inline constexpr std::string_view kSubstringSchema = "chat_substrings";

// Registers the hook that attaches the index to every connection the pool or connect_sqlite_file
// opens to `app_database` from now on. Once per file; later calls do nothing.
void install_substring_index(const std::filesystem::path& app_database);

// The hook body: attaches the index file beside the connection's main database, creates its
// tables when missing and the temporary triggers. A database without chat_search_docs (not yet
// migrated) is left alone. A failure leaves the connection usable and the index unused by this
// process.
Status attach_substring_index(db::Connection& conn);

// Whether searches on this connection may read the index now; starts a background rebuild when
// it is attached but not known to be complete.
bool substring_index_usable(db::Connection& conn);

// The FTS5 query that selects a superset of the rows whose text holds every term, as AND of
// three-character tokens; none when no term has a run of three characters between its stars.
std::optional<std::string> substring_match_query(const ChatHistorySearchPlan& plan);

// For a rebuild of the documents on the caller's open transaction: the temporary triggers are
// dropped first, then the index is emptied and filled from the documents and titles at once, the
// triggers are created again and the index is marked ready. Both leave an unattached connection
// alone.
Status drop_substring_triggers(db::Connection& conn);
Status refill_substring_index(db::Connection& conn);

// The rebuild outside any caller's transaction, in short steps that let writers in between
// (blocking). Answers the number of documents indexed.
Result<std::uint64_t> rebuild_substring_index(db::Connection& conn);

// Merges the index's segments into fewer, in steps of bounded work each in its own transaction
// (writers get in between): a lookup then reads one b-tree per token instead of one per segment.
// The rebuilds end with it; blocking.
Status compact_substring_index(db::Connection& conn);

// Merges the segments that writes have added since the last rebuild into few, leaving the large
// one alone (blocking). Searches start it in the background at the first search of the process
// and after every `documents` new documents (1,000 unless set: tests).
Status tidy_substring_index(db::Connection& conn);
void set_substring_tidy_interval(std::int64_t documents);

// Blocks until a background rebuild or merge this process started has finished.
void wait_for_substring_rebuild();

// Size in bytes of the index file of this application database (0 when absent).
std::uint64_t substring_index_file_size(const std::filesystem::path& app_database);

}  // namespace vf::chat_history
