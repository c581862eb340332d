/*
 * Keeps the search indexes for memory packs, chat history and extension collections in step with
 * their sources, and answers searches and freshness questions about them. Source rows are read
 * from the application database on a blocking thread, cut into chunks and handed to the vector
 * store. The memory and chat runs first sync the chunks and then delete vectors whose source and
 * chunk number no longer occur. Extension items come from the caller, so they are validated and
 * trimmed before a store is touched. A missing model is no error for the index runs or the
 * freshness report; they answer zero counts.
 */
#include "semantic/indexes.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/pool.hpp"
#include "semantic/internal/text.hpp"

namespace vf::semantic {
namespace {

// Shared by memory packs and chats. A new value moves the chunk boundaries, so a given chunk
// number then covers different text than the one already stored.
constexpr std::size_t kChunkChars = 1400;
// These names are written into chunks and used again to filter searches, deletions and statistics,
// so writer and reader must use the same constant.
constexpr const char* kMemoryType = "memory_pack";
constexpr const char* kHistoryType = "history_message";

// Blocking work on the application database; a thrown failure becomes `prefix` + its text.
template <class F>
auto app_db_task(std::string prefix, F fn) -> async::Task<std::invoke_result_t<F&>> {
  std::string failure;
  try {
    // An error that fn returns passes through unchanged and without the prefix; only an exception
    // is turned into a VectorStoreFailed error here.
    co_return co_await async::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return semantic_error(ErrorCode::VectorStoreFailed, prefix + failure);
}

// The pool reports plain text; this adds the code so that callers can pass the error on with
// VF_TRY.
SResult<db::PooledConnection> open_app_db() {
  auto conn = db::pooled_app_connection();
  if (!conn) return semantic_error(ErrorCode::VectorStoreFailed, conn.error());
  return std::move(*conn);
}

// Opens (and creates when missing) the application database once, so its failure comes first.
SStatus open_app_database() {
  VF_TRY(auto conn, open_app_db());
  return {};
}

}  // namespace

// ---- memory packs ----

std::vector<SemanticChunk> memory_pack_chunks(const MemorySearchDocument& doc) {
  // Blank parts are skipped together with their separator, so they leave no run of empty lines.
  // Title "A", a blank summary, tags "[]" and content "B" join as A, [] and B with one blank line
  // between neighbours.
  std::string joined;
  for (const auto* part : {&doc.title, &doc.summary, &doc.tags_json, &doc.content_text}) {
    if (is_blank_unicode(*part)) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += *part;
  }
  std::vector<SemanticChunk> out;
  std::int64_t index = 0;
  // Chunks are numbered from 0 within the pack. The pack id and this number together identify a
  // chunk when stale vectors are deleted, so the numbering must follow text order without gaps.
  for (auto& text : chunk_text(joined, kChunkChars)) {
    SemanticChunk c;
    c.source_type = kMemoryType;
    c.source_id = doc.pack_id;
    c.chunk_index = index++;
    c.text = std::move(text);
    c.title = doc.title;
    c.source_created_at = doc.revision_created_at;
    c.source_updated_at = doc.updated_at;
    // The revision is kept in the metadata because the chunk's source id names only the pack.
    c.metadata = nlohmann::json{{"packId", doc.pack_id}, {"revisionId", doc.revision_id}};
    out.push_back(std::move(c));
  }
  return out;
}

// Columns are read by position, so the SELECT list, kNames and the fields array must keep the same
// order and the same length of eight.
SResult<std::vector<MemorySearchDocument>> read_memory_search_documents(db::Connection& conn) {
  auto st = conn.prepare(
      "SELECT docs.pack_id, docs.revision_id, docs.title, docs.summary, docs.tags_json, docs.content_text, "
      "docs.updated_at, revisions.created_at AS revision_created_at FROM memory_pack_search_docs AS docs "
      "JOIN memory_pack_revisions AS revisions ON revisions.id = docs.revision_id");
  if (!st) return semantic_error(ErrorCode::VectorStoreFailed, "Could not read memory search documents: " + st.error());
  static const char* const kNames[] = {"pack_id",   "revision_id",  "title",      "summary",
                                       "tags_json", "content_text", "updated_at", "revision_created_at"};
  std::vector<MemorySearchDocument> docs;
  for (;;) {
    // A step has three outcomes: an error, false when no rows are left, and true for a row to
    // read.
    auto row = st->step();
    if (!row)
      return semantic_error(ErrorCode::VectorStoreFailed, "Could not read memory search documents: " + row.error());
    if (!*row) break;
    MemorySearchDocument d;
    std::string* fields[] = {&d.pack_id,   &d.revision_id,  &d.title,      &d.summary,
                             &d.tags_json, &d.content_text, &d.updated_at, &d.revision_created_at};
    for (int i = 0; i < 8; ++i) {
      // Checked strictly: a NULL or a number in any of the eight columns fails the whole read, and
      // no partial list is returned.
      if (st->column_type(i) != db::ValueType::Text) {
        return semantic_error(ErrorCode::VectorStoreFailed,
                              fmt::format("Could not read memory search column {}: the value is not text", kNames[i]));
      }
      *fields[i] = st->column_string(i);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

namespace {

// The application database opens and the embedding model's files check out: true. A model that
// is not installed: false (nothing to index or search). Anything else is an error.
async::Task<SResult<bool>> embedding_model_ready() {
  auto opened = co_await app_db_task("", open_app_database);
  if (!opened) co_return std::unexpected(opened.error());
  auto verify_work = [] { return verify_semantic_model_files(embedding_model_dir()); };
  auto verified = co_await async::run_blocking(std::move(verify_work));
  if (verified) co_return true;
  // Only NotInstalled counts as a normal state. Other verification failures stay errors, so they
  // are not mistaken for a model that was never installed.
  if (verified.error().code == ErrorCode::NotInstalled) co_return false;
  co_return std::unexpected(verified.error());
}

}  // namespace

// Brings the memory store in line with the database. With observe_cancellation set, the stop flag
// is looked at between steps and ends the run with a Cancelled error instead of counts. Chunks
// that were already synced are not rolled back here.
async::Task<SResult<MemoryIndexCounts>> index_memory_packs(bool observe_cancellation) {
  auto check = [observe_cancellation]() -> SStatus {
    return observe_cancellation ? check_search_update_cancelled() : SStatus{};
  };
  MemoryIndexCounts counts;
  auto ready = co_await embedding_model_ready();
  if (!ready) co_return std::unexpected(ready.error());
  // All counts are still zero at this point, and the store has not been touched.
  if (!*ready) co_return counts;
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  if (auto e = co_await ensure_semantic_store(StoreKind::memory()); !e) co_return std::unexpected(e.error());
  auto read_work = []() -> SResult<std::vector<MemorySearchDocument>> {
    VF_TRY(auto conn, open_app_db());
    return read_memory_search_documents(*conn);
  };
  auto docs = co_await app_db_task("Could not read memory search documents: ", std::move(read_work));
  if (!docs) co_return std::unexpected(docs.error());
  counts.reviewed = docs->size();
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  std::vector<SemanticChunk> chunks;
  // The (source id, chunk index) pairs that should survive. If pack p shrinks from three chunks to
  // two, keep holds (p, 0) and (p, 1), which leaves the old (p, 2) to be deleted. It is filled
  // before the chunks are moved into the sync.
  std::set<std::pair<std::string, std::int64_t>> keep;
  for (const auto& d : *docs) {
    if (auto c = check(); !c) co_return std::unexpected(c.error());
    for (auto& chunk : memory_pack_chunks(d)) {
      keep.emplace(chunk.source_id, chunk.chunk_index);
      chunks.push_back(std::move(chunk));
    }
  }
  // With nothing to sync, the deletion below still runs with an empty keep set, so vectors of
  // packs that are gone do not linger.
  if (!chunks.empty()) {
    auto synced = co_await sync_semantic_chunks(StoreKind::memory(), std::move(chunks), observe_cancellation);
    if (!synced) co_return std::unexpected(synced.error());
    counts.indexed = synced->inserted;
    counts.updated = synced->updated;
    counts.skipped = synced->skipped;
  }
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  // Comes after the sync, and only after it succeeded, so a failed sync does not cost existing
  // vectors. The source type limits the deletion to memory pack entries.
  auto deleted = co_await delete_source_vectors(StoreKind::memory(), kMemoryType, std::move(keep));
  if (!deleted) co_return std::unexpected(deleted.error());
  counts.deleted = *deleted;
  co_return counts;
}

async::Task<SResult<nlohmann::ordered_json>> semantic_memory_search(std::string query,
                                                                    std::optional<std::int64_t> limit) {
  std::vector<std::string> types{kMemoryType};
  // Searches only memory pack entries and asks for 20 hits when the caller gave no limit.
  auto hits = co_await search_vectors(std::move(query), std::move(types), {}, StoreKind::memory(), limit.value_or(20));
  if (!hits) co_return std::unexpected(hits.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : *hits) out.push_back({{"packId", h.source_id}, {"score", h.score}, {"distance", h.distance}});
  co_return out;
}

// ---- chat history ----

async::Task<SResult<std::vector<HistoryChatDocument>>> read_chat_documents() {
  auto work = []() -> SResult<std::vector<HistoryChatDocument>> {
    // Gives errors that are returned inside the task the same wording that app_db_task gives to
    // exceptions.
    auto fail = [](const std::string& e) {
      return semantic_error(ErrorCode::VectorStoreFailed, "Could not read chats for Semantic Search: " + e);
    };
    VF_TRY(auto conn, open_app_db());
    // The inner join leaves out documents whose conversation row is gone, and the WHERE clause
    // drops empty texts. Conversations come with the most recently updated first, and their
    // messages in sequence order.
    auto st = conn->prepare(
        "SELECT docs.message_id, docs.conversation_id, docs.role, docs.source_kind, docs.content_text, "
        "docs.message_sequence, docs.message_created_at, docs.conversation_updated_at, "
        "conversations.title AS conversation_title FROM chat_search_docs AS docs JOIN conversations "
        "ON conversations.id = docs.conversation_id WHERE trim(docs.content_text) <> '' "
        "ORDER BY docs.conversation_updated_at DESC, docs.message_sequence ASC");
    if (!st) return fail(st.error());
    std::vector<HistoryChatDocument> docs;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // Looks a column up by name, so unlike the memory reader this one does not depend on the
      // order of the SELECT list. A missing column or a value that is not text becomes an error.
      auto text = [&](const char* name) -> Result<std::string> {
        const auto col = st->column_index(name);
        if (!col) return std::unexpected(fmt::format("no column {}", name));
        if (st->column_type(*col) != db::ValueType::Text)
          return std::unexpected(fmt::format("column {} is not text", name));
        return st->column_string(*col);
      };
      HistoryChatDocument d;
      // Pairs each required text field with its column; the first one that fails ends the whole
      // read.
      for (auto [field, name] : {std::pair<std::string*, const char*>{&d.message_id, "message_id"},
                                 {&d.conversation_id, "conversation_id"},
                                 {&d.role, "role"},
                                 {&d.source_kind, "source_kind"},
                                 {&d.content_text, "content_text"},
                                 {&d.message_created_at, "message_created_at"},
                                 {&d.conversation_updated_at, "conversation_updated_at"}}) {
        auto v = text(name);
        if (!v) return fail(v.error());
        *field = std::move(*v);
      }
      const auto seq = st->column_index("message_sequence");
      if (!seq || st->column_type(*seq) != db::ValueType::Integer)
        return fail("column message_sequence is not an integer");
      d.message_sequence = st->column_int64(*seq);
      const auto title = st->column_index("conversation_title");
      // The title is the one optional column: a NULL leaves it unset instead of failing the read.
      if (title && !st->is_null(*title)) d.conversation_title = st->column_string(*title);
      docs.push_back(std::move(d));
    }
    return docs;
  };
  co_return co_await app_db_task("Could not read chats for Semantic Search: ", std::move(work));
}

std::vector<SemanticChunk> build_history_chunk_records(const std::vector<HistoryChatDocument>& docs) {
  std::vector<SemanticChunk> out;
  for (const auto& d : docs) {
    // Numbering restarts for each message, so a two-chunk message m1 followed by m2 gives (m1, 0),
    // (m1, 1), (m2, 0). The conversation goes into parent_id, which the freshness report uses to
    // count pending conversations.
    std::int64_t index = 0;
    for (auto& text : chunk_text(d.content_text, kChunkChars)) {
      SemanticChunk c;
      c.source_type = kHistoryType;
      c.source_id = d.message_id;
      c.parent_id = d.conversation_id;
      c.chunk_index = index++;
      c.text = std::move(text);
      c.title = d.conversation_title;
      c.source_created_at = d.message_created_at;
      c.source_updated_at = d.conversation_updated_at;
      c.metadata = nlohmann::json{{"conversationId", d.conversation_id},
                                  {"messageCreatedAt", d.message_created_at},
                                  {"messageId", d.message_id},
                                  {"messageSequence", d.message_sequence},
                                  {"role", d.role},
                                  {"sourceKind", d.source_kind}};
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {
// Builds the report in a fixed key order, which ordered_json preserves. Indexed conversations and
// messages are not counted directly but derived as total minus pending.
nlohmann::ordered_json freshness_json(bool installed, bool ready, std::uint64_t total_conv, std::uint64_t pending_conv,
                                      std::uint64_t total_msg, std::uint64_t pending_msg, std::uint64_t total_chunks,
                                      std::uint64_t indexed_chunks, std::uint64_t pending_chunks,
                                      const IndexCounts& counts, const std::optional<std::string>& last_source) {
  // Subtracts without wrapping: 5 minus 7 gives 0, where plain unsigned arithmetic would give a
  // huge number.
  auto sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  return {{"installed", installed},
          {"indexReady", ready},
          {"totalConversations", total_conv},
          {"indexedConversations", sub(total_conv, pending_conv)},
          {"pendingConversations", pending_conv},
          {"totalMessages", total_msg},
          {"indexedMessages", sub(total_msg, pending_msg)},
          {"pendingMessages", pending_msg},
          {"totalChunks", total_chunks},
          {"indexedChunks", indexed_chunks},
          {"pendingChunks", pending_chunks},
          {"storedChunks", counts.indexed_chunks},
          {"storedSources", counts.indexed_sources},
          {"lastIndexedAt", counts.last_indexed_at ? nlohmann::ordered_json(*counts.last_indexed_at) : nullptr},
          {"lastSourceUpdatedAt", last_source ? nlohmann::ordered_json(*last_source) : nullptr}};
}
}  // namespace

// Compares the chunks the chats should have with what the store reports. flags[i] must belong to
// records[i]. One pending chunk makes its whole message and conversation pending: if m1 has flags
// true, false and m2 has true in the same conversation, the report shows 2 indexed chunks, 1
// indexed message and 0 indexed conversations.
nlohmann::ordered_json compute_history_freshness(const std::vector<HistoryChatDocument>& docs,
                                                 const std::vector<SemanticChunk>& records,
                                                 const std::vector<bool>& flags, const IndexCounts& counts) {
  // Sets, because a conversation recurs for each of its messages and a message for each of its
  // pending chunks.
  std::unordered_set<std::string> conversations, messages, pending_conv, pending_msg;
  std::optional<std::string> last;
  for (const auto& d : docs) {
    conversations.insert(d.conversation_id);
    messages.insert(d.message_id);
    // Timestamps are compared as text, so the result is the latest one only while they share a
    // format whose text order is time order; as plain text, "9" sorts after "10".
    if (!is_blank_unicode(d.conversation_updated_at) && (!last || d.conversation_updated_at > *last)) {
      last = d.conversation_updated_at;
    }
  }
  std::uint64_t indexed = 0, pending = 0;
  for (std::size_t i = 0; i < records.size() && i < flags.size(); ++i) {
    if (flags[i]) {
      ++indexed;
    } else {
      ++pending;
      pending_msg.insert(records[i].source_id);
      if (records[i].parent_id) pending_conv.insert(*records[i].parent_id);
    }
  }
  // Ready means that something is stored or that there is nothing to store. Pending chunks do not
  // make it false, so the index can be ready and out of date at once.
  return freshness_json(true, counts.indexed_chunks > 0 || docs.empty(), conversations.size(), pending_conv.size(),
                        messages.size(), pending_msg.size(), records.size(), indexed, pending, counts, last);
}

async::Task<SResult<nlohmann::ordered_json>> semantic_history_search_freshness() {
  auto ready = co_await embedding_model_ready();
  if (!ready) co_return std::unexpected(ready.error());
  if (!*ready) co_return freshness_json(false, false, 0, 0, 0, 0, 0, 0, 0, IndexCounts{}, std::nullopt);
  auto docs = co_await read_chat_documents();
  if (!docs) co_return std::unexpected(docs.error());
  auto records = build_history_chunk_records(*docs);
  std::vector<bool> flags;
  // Without records there is nothing to ask the store; flags stays empty and the counting loop
  // never runs.
  if (!records.empty()) {
    auto f = co_await indexed_chunk_flags(StoreKind::history(), records);
    if (!f) co_return std::unexpected(f.error());
    flags = std::move(*f);
  }
  auto counts = co_await source_type_index_stats(StoreKind::history(), kHistoryType);
  if (!counts) co_return std::unexpected(counts.error());
  co_return compute_history_freshness(*docs, records, flags, *counts);
}

// Does for chats what index_memory_packs does for packs, with progress reports. The optional
// handle also decides about cancellation: a run without one neither reports progress nor looks at
// the stop flag.
async::Task<SResult<MemoryIndexCounts>> index_chats_for_semantic_search(std::optional<ipc::AppHandle> progress) {
  const bool observe = progress.has_value();
  auto check = [observe]() -> SStatus { return observe ? check_search_update_cancelled() : SStatus{}; };
  auto report = [&progress](double f, std::string_view m) {
    if (progress) emit_search_update_progress(*progress, "index", f, m);
  };
  MemoryIndexCounts summary;
  auto ready = co_await embedding_model_ready();
  if (!ready) co_return std::unexpected(ready.error());
  // Returns before the first report, so a missing model yields zero counts and no progress events
  // from this function.
  if (!*ready) co_return summary;
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  report(0.02, "Reviewing chats");
  auto docs = co_await read_chat_documents();
  if (!docs) co_return std::unexpected(docs.error());
  summary.reviewed = docs->size();
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  auto chunks = build_history_chunk_records(*docs);
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  std::set<std::pair<std::string, std::int64_t>> keep;
  // Must be filled here, because the chunks are moved into the sync below.
  for (const auto& c : chunks) keep.emplace(c.source_id, c.chunk_index);
  report(0.12, "Reviewing chats");
  if (!chunks.empty()) {
    // Maps the sync onto the range from 0.12 to 0.9: 50 of 200 done reports 0.12 + 0.78 * 0.25 =
    // 0.315. A total of 0 reports 0.9 instead of dividing by zero. The callback refers to the
    // local report, which stays alive because the sync is awaited in this block.
    BatchProgress on_batch = [&report](std::size_t done, std::size_t total) {
      report(total == 0 ? 0.9 : 0.12 + 0.78 * static_cast<double>(done) / static_cast<double>(total),
             "Reviewing chats");
    };
    auto synced = co_await sync_semantic_chunks(StoreKind::history(), std::move(chunks), observe, std::move(on_batch));
    if (!synced) co_return std::unexpected(synced.error());
    summary.indexed = synced->inserted;
    summary.updated = synced->updated;
    summary.skipped = synced->skipped;
  }
  if (auto c = check(); !c) co_return std::unexpected(c.error());
  report(0.94, "Refreshing chats");
  auto deleted = co_await delete_source_vectors(StoreKind::history(), kHistoryType, std::move(keep));
  if (!deleted) co_return std::unexpected(deleted.error());
  summary.deleted = *deleted;
  // Reported only after the deletion succeeded; an error or a stop leaves the progress at an
  // earlier value.
  report(1.0, "Search is ready");
  co_return summary;
}

// ---- extension collections ----

SResult<std::string> validate_collection_id(std::string_view raw) {
  // Outer whitespace is removed before anything is measured, and callers must go on with the
  // returned string: " notes.v2 " is accepted as "notes.v2". The length limit counts characters.
  const auto c = trim_unicode(raw);
  const auto n = count_chars(c);
  if (n == 0 || n > 128)
    return semantic_error(ErrorCode::InvalidRequest, "Collection id is not valid for Semantic Search.");
  for (char ch : c) {
    const auto b = static_cast<unsigned char>(ch);
    // The range test keeps the check to ASCII whatever the locale, so a letter such as é is
    // refused. The cast to unsigned char is needed because isalnum is undefined for negative
    // values.
    if (!(b < 0x80 && (std::isalnum(b) || ch == '-' || ch == '.' || ch == '_'))) {
      return semantic_error(ErrorCode::InvalidRequest,
                            "Collection id may use letters, numbers, dots, dashes, and underscores.");
    }
  }
  return std::string(c);
}

// Unlike a collection id, an item id may hold any characters once trimmed; only its length of 1 to
// 256 characters is checked.
SResult<std::string> validate_item_id(std::string_view raw) {
  const auto id = trim_unicode(raw);
  const auto n = count_chars(id);
  if (n == 0 || n > 256) return semantic_error(ErrorCode::InvalidRequest, "Item id is not valid for Semantic Search.");
  return std::string(id);
}

SResult<std::string> validate_item_text(std::string_view raw) {
  const auto text = trim_unicode(raw);
  if (text.empty()) return semantic_error(ErrorCode::InvalidRequest, "Semantic Search items need text.");
  // The limit counts characters after trimming, so multi-byte text is not cut short by its byte
  // size. An item is stored as one chunk, without passing through chunk_text.
  if (count_chars(text) > 16000)
    return semantic_error(ErrorCode::InvalidRequest, "Semantic Search item text is too long.");
  return std::string(text);
}

// Missing and null metadata both become JSON null. Other values are serialized only to prove that
// they can be encoded and to measure them; the value itself is returned, not the text.
SResult<nlohmann::json> encode_item_metadata(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || metadata->is_null()) return nlohmann::json(nullptr);
  std::string text;
  try {
    // Strict handling throws on invalid UTF-8, which becomes an InvalidRequest here rather than a
    // failure later on.
    text = metadata->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return semantic_error(ErrorCode::InvalidRequest,
                          std::string("Semantic Search metadata could not be encoded: ") + e.what());
  }
  // Measured in bytes of the compact form: 16384 passes, 16385 does not.
  if (text.size() > 16384) return semantic_error(ErrorCode::InvalidRequest, "Semantic Search metadata is too large.");
  return *metadata;
}

namespace {

// One item in object or six-element array form; optional keys may be absent or null.
SResult<SemanticChunk> read_item(const nlohmann::json& item, const std::string& collection) {
  auto bad = [](const std::string& why) { return semantic_error(ErrorCode::InvalidRequest, "invalid item: " + why); };
  nlohmann::json id, text, title, metadata, created, updated;
  if (item.is_array()) {
    if (item.size() != 6) return bad(fmt::format("invalid length {}, expected 6 elements", item.size()));
    // The array form is positional: id, text, title, metadata, created, updated. All six must be
    // present, with null for those left out.
    id = item[0], text = item[1], title = item[2], metadata = item[3], created = item[4], updated = item[5];
  } else if (item.is_object()) {
    if (!item.contains("id")) return bad("missing field `id`");
    if (!item.contains("text")) return bad("missing field `text`");
    id = item["id"], text = item["text"];
    // A missing key yields null, so the checks below treat absent and null alike and serve both
    // forms.
    title = item.value("title", nlohmann::json());
    metadata = item.value("metadata", nlohmann::json());
    created = item.value("createdAt", nlohmann::json());
    updated = item.value("updatedAt", nlohmann::json());
  } else {
    return bad("expected an object or an array");
  }
  if (!id.is_string()) return bad("`id` must be a string");
  if (!text.is_string()) return bad("`text` must be a string");
  for (const auto* opt : {&title, &created, &updated})
    if (!opt->is_null() && !opt->is_string()) return bad("optional texts must be strings or null");
  SemanticChunk c;
  VF_TRY(c.source_id, validate_item_id(id.get<std::string>()));
  VF_TRY(c.text, validate_item_text(text.get<std::string>()));
  VF_TRY(c.metadata, encode_item_metadata(metadata.is_null() ? std::nullopt : std::optional(metadata)));
  // A blank title counts as no title, while a real one is stored trimmed.
  if (title.is_string() && !is_blank_unicode(title.get<std::string>()))
    c.title = std::string(trim_unicode(title.get<std::string>()));
  // The times are taken over as given; they are neither trimmed nor parsed.
  if (created.is_string()) c.source_created_at = created.get<std::string>();
  if (updated.is_string()) c.source_updated_at = updated.get<std::string>();
  c.source_type = collection;
  // Each item is exactly one chunk, so its id alone tells it apart within the collection.
  c.chunk_index = 0;
  return c;
}

}  // namespace

// Validates the whole request before storing anything: one bad item among 256 refuses the batch,
// and the error is that of the first bad item.
async::Task<SResult<UpsertSummary>> extension_upsert(std::string extension_id, std::string collection,
                                                     nlohmann::json items) {
  if (auto v = is_valid_search_identifier(extension_id); !v) co_return std::unexpected(v.error());
  // The trimmed id selects the store. The other extension functions trim it the same way, so an id
  // with stray spaces reaches the same store.
  const std::string ext(trim_unicode(extension_id));
  auto coll = validate_collection_id(collection);
  if (!coll) co_return std::unexpected(coll.error());
  if (!items.is_array()) co_return semantic_error(ErrorCode::InvalidRequest, "items must be an array");
  if (items.size() > 256)
    co_return semantic_error(ErrorCode::InvalidRequest, "Too many Semantic Search items were sent at once.");
  std::vector<SemanticChunk> chunks;
  for (const auto& item : items) {
    auto c = read_item(item, *coll);
    if (!c) co_return std::unexpected(c.error());
    chunks.push_back(std::move(*c));
  }
  co_return co_await sync_semantic_chunks(StoreKind::extension(ext), std::move(chunks), false);
}

async::Task<SResult<nlohmann::ordered_json>> extension_search(std::string extension_id, std::string collection,
                                                              std::string query, std::optional<std::int64_t> limit) {
  if (auto v = is_valid_search_identifier(extension_id); !v) co_return std::unexpected(v.error());
  const std::string ext(trim_unicode(extension_id));
  auto coll = validate_collection_id(collection);
  if (!coll) co_return std::unexpected(coll.error());
  // The collection serves as the source type, which read_item also sets, so hits stay within this
  // collection.
  std::vector<std::string> types{*coll};
  auto hits = co_await search_vectors(std::move(query), std::move(types), {}, StoreKind::extension(ext),
                                      limit.value_or(20));
  if (!hits) co_return std::unexpected(hits.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& h : *hits) {
    out.push_back({{"id", h.source_id},
                   {"collection", *coll},
                   {"title", h.title ? nlohmann::ordered_json(*h.title) : nullptr},
                   {"score", h.score},
                   {"distance", h.distance},
                   {"metadata", nlohmann::ordered_json::parse(h.metadata.dump())}});
  }
  co_return out;
}

// Removes the extension's store files as a whole, so every collection in that store goes at once.
async::Task<SStatus> extension_delete_extension(std::string extension_id) {
  if (auto v = is_valid_search_identifier(extension_id); !v) co_return std::unexpected(v.error());
  co_return co_await remove_semantic_store_files(StoreKind::extension(std::string(trim_unicode(extension_id))));
}

async::Task<SResult<std::uint64_t>> extension_clear(std::string extension_id, std::string collection) {
  if (auto v = is_valid_search_identifier(extension_id); !v) co_return std::unexpected(v.error());
  const std::string ext(trim_unicode(extension_id));
  auto coll = validate_collection_id(collection);
  if (!coll) co_return std::unexpected(coll.error());
  auto path = semantic_search_store_paths(StoreKind::extension(ext));
  if (!path) co_return std::unexpected(path.error());
  // An empty set of sources to retain means that nothing in the collection is kept. The store
  // description and the collection are captured by value, because the work runs on another thread.
  auto work = [s = SemanticIndexStore{*path, embedding_model_spec()}, c = *coll]() { return retain_sources(s, c, {}); };
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return semantic_error(ErrorCode::VectorStoreFailed, "Semantic Search cleanup failed: " + failure);
}

async::Task<SResult<std::uint64_t>> extension_delete(std::string extension_id, std::string collection,
                                                     std::vector<std::string> ids) {
  if (auto v = is_valid_search_identifier(extension_id); !v) co_return std::unexpected(v.error());
  const std::string ext(trim_unicode(extension_id));
  auto coll = validate_collection_id(collection);
  if (!coll) co_return std::unexpected(coll.error());
  if (ids.size() > 1000)
    co_return semantic_error(ErrorCode::InvalidRequest, "Too many Semantic Search item ids were sent at once.");
  std::vector<std::string> trimmed;
  // Ids go through the same trimming as in read_item, so " a " finds the item stored as "a". One
  // invalid id refuses the request before anything is deleted.
  for (const auto& id : ids) {
    auto t = validate_item_id(id);
    if (!t) co_return std::unexpected(t.error());
    trimmed.push_back(std::move(*t));
  }
  auto path = semantic_search_store_paths(StoreKind::extension(ext));
  if (!path) co_return std::unexpected(path.error());
  auto work = [s = SemanticIndexStore{*path, embedding_model_spec()}, c = *coll, t = std::move(trimmed)]() {
    return delete_sources(s, c, t);
  };
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return semantic_error(ErrorCode::VectorStoreFailed, "Semantic Search cleanup failed: " + failure);
}

}  // namespace vf::semantic
