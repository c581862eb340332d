#include "db/changes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "db/pool.hpp"

namespace vf::db {

namespace {

// SQLite's own default for the checkpoint its WAL hook starts (SQLITE_DEFAULT_WAL_AUTOCHECKPOINT).
constexpr int kAutoCheckpointFrames = 1000;

struct Watcher {
  std::uint64_t id;
  std::string file;
  std::string table;
  std::function<void()> on_change;
};

struct Watchers {
  // Shared while callbacks run, so that dropping a watch waits for a call in progress.
  std::shared_mutex mu;
  std::vector<Watcher> list;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<std::size_t> count{0};
};

// Never destroyed: connections may still commit while the process exits.
Watchers& watchers() {
  static auto* w = new Watchers;
  return *w;
}

// The tables one connection changed in its open transaction.
struct Tracker {
  std::string file;
  std::vector<std::string> tables;  // lower case
};

void on_update(void* arg, int, const char* database, const char* table, sqlite3_int64) {
  auto* t = static_cast<Tracker*>(arg);
  if (std::strcmp(database, "main") != 0) return;
  if (!t->tables.empty() && text::iequals_ascii(t->tables.back(), table))
    return;  // the common case: the same table again
  for (const auto& known : t->tables)
    if (text::iequals_ascii(known, table)) return;
  t->tables.push_back(text::ascii_lower(table));
}

void on_rollback(void* arg) { static_cast<Tracker*>(arg)->tables.clear(); }

void publish(const Tracker& t) {
  auto& w = watchers();
  if (w.count.load(std::memory_order_acquire) == 0) return;
  std::shared_lock lock(w.mu);
  for (const auto& watcher : w.list) {
    if (watcher.file != t.file) continue;
    if (std::find(t.tables.begin(), t.tables.end(), watcher.table) != t.tables.end()) watcher.on_change();
  }
}

// Called after a commit in WAL mode, with the write lock released.
int on_wal_commit(void* arg, sqlite3* db, const char* database, int frames) {
  auto* t = static_cast<Tracker*>(arg);
  if (!t->tables.empty()) {
    publish(*t);
    t->tables.clear();
  }
  if (frames >= kAutoCheckpointFrames) (void)sqlite3_wal_checkpoint(db, database);
  return SQLITE_OK;
}

}  // namespace

TableWatch::~TableWatch() {
  if (id_ == 0) return;
  auto& w = watchers();
  std::unique_lock lock(w.mu);
  std::erase_if(w.list, [this](const Watcher& x) { return x.id == id_; });
  w.count.store(w.list.size(), std::memory_order_release);
}

TableWatch& TableWatch::operator=(TableWatch&& other) noexcept {
  if (this != &other) {
    TableWatch dropped(std::exchange(id_, std::exchange(other.id_, 0)));
    (void)dropped;
  }
  return *this;
}

TableWatch watch_table(const std::filesystem::path& file, std::string_view table, std::function<void()> on_change) {
  auto& w = watchers();
  const std::uint64_t id = ++w.next_id;
  Watcher watcher{id, pool_key_path(file).native(), text::ascii_lower(table), std::move(on_change)};
  std::unique_lock lock(w.mu);
  w.list.push_back(std::move(watcher));
  w.count.store(w.list.size(), std::memory_order_release);
  return TableWatch(id);
}

namespace detail {

void track_changes(sqlite3* db, const std::filesystem::path& file) {
  auto* t = new Tracker{pool_key_path(file).native(), {}};
  sqlite3_update_hook(db, on_update, t);
  sqlite3_rollback_hook(db, on_rollback, t);
  sqlite3_wal_hook(db, on_wal_commit, t);
}

void untrack_changes(sqlite3* db) noexcept {
  if (db == nullptr) return;
  void* t = sqlite3_update_hook(db, nullptr, nullptr);
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_wal_hook(db, nullptr, nullptr);
  delete static_cast<Tracker*>(t);
}

}  // namespace detail

}  // namespace vf::db
