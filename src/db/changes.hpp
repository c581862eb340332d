// Wake-ups on committed table changes, for tasks that would otherwise poll a table.
//
// Every connection opened by Connection::open reports, after each committed transaction, which
// tables of its main database it changed (SQLite's update, rollback and WAL hooks; the WAL hook
// also runs the automatic checkpoint it replaces). Only WAL-mode commits are reported, which is
// every connection of the application; changes made by other processes are not seen, nor (as
// SQLite's update hook skips them) changes of WITHOUT ROWID tables and rows deleted by the truncate
// optimisation or a REPLACE conflict.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

struct sqlite3;

namespace vf::db {

// A registered change callback; unregistered when destroyed. Destruction waits for a call in
// progress, so the callback never runs after it.
class TableWatch {
 public:
  TableWatch() = default;
  explicit TableWatch(std::uint64_t id) : id_(id) {}
  ~TableWatch();
  TableWatch(TableWatch&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  TableWatch& operator=(TableWatch&& other) noexcept;
  TableWatch(const TableWatch&) = delete;
  TableWatch& operator=(const TableWatch&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Calls `on_change` after every committed transaction that changed a row of `table` (letter case
// ignored) in `file` (compared as the pool compares paths). It runs on the committing thread once
// the commit is done and no lock of the database is held: it must only wake something (notify a
// signal), never block, touch a database or drop a watch.
[[nodiscard]] TableWatch watch_table(const std::filesystem::path& file, std::string_view table,
                                     std::function<void()> on_change);

namespace detail {
// Connection::open and close: start and stop reporting a connection's changes.
void track_changes(sqlite3* db, const std::filesystem::path& file);
void untrack_changes(sqlite3* db) noexcept;
}  // namespace detail

}  // namespace vf::db
