#include "db/sessions.hpp"

#include <boost/asio/post.hpp>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/connect.hpp"
#include "db/pool.hpp"

namespace vf::db {

namespace {
constexpr std::string_view kTarget = "sqlite.session";
}  // namespace

namespace stdfs = std::filesystem;

bool same_session_path(const stdfs::path& a, const stdfs::path& b) {
  const auto parts = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p)
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  return parts(a) == parts(b);
}

namespace {

std::string not_found(const std::string& id) { return fmt::format("SQLite session {} not found", id); }

// Awaits work started with a completion callback; the task resumes on its own executor.
template <class T, class Start>
async::Task<Result<T>> await_done(Start start) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<T>)>(
      [&start](auto handler) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        start([handler = std::move(handler), work = std::move(work)](Result<T> r) mutable {
          auto ex = work.get_executor();
          boost::asio::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
            std::move(handler)(std::move(r));
          });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace

SqliteSessionManager::SqliteSessionManager(DirProvider app_db_dir) : app_db_dir_(std::move(app_db_dir)) {}

Result<std::string> SqliteSessionManager::open_blocking(const std::string& path_text,
                                                        const std::optional<std::string>& replacement_key) {
  VF_TRY(auto dir, app_db_dir_());
  VF_TRY(auto path, resolve_sqlite_path(path_text, dir));
  // The session's serial worker keeps its connection to one thread at a time.
  VF_TRY(auto conn, connect_sqlite_file(path, default_open_options(5, true), Threading::OwnerOnly));
  VF_TRY_VOID(run_connection_hooks(path, conn));

  auto session = std::make_shared<SqliteSession>(SqliteSession{
      std::move(path), replacement_key, boost::asio::make_strand(async::Runtime::get().blocking_pool().get_executor()),
      std::move(conn), StatementCache()});
  std::string id = ids::uuid_v4();

  std::vector<std::shared_ptr<SqliteSession>> removed;  // closed after the lock is released
  {
    std::unique_lock guard(lock_);
    if (replacement_key) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = *it->second;
        if (s.replacement_key == replacement_key && same_session_path(s.path, session->path)) {
          removed.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    sessions_.emplace(id, std::move(session));
  }
  if (!removed.empty())
    VF_LOG_WARN(kTarget, "Closed {} stale SQLite frontend session(s) for reopened database.", removed.size());
  for (auto& stale : removed) {
    auto strand = stale->strand;
    // Closes after the work already submitted to it.
    boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), stale = std::move(stale)] {});
  }
  return id;
}

void SqliteSessionManager::submit_open(std::string path_text, std::optional<std::string> replacement_key,
                                       Done<std::string> done) {
  auto& rt = async::Runtime::get();
  boost::asio::post(rt.blocking_pool(),
                    [job = rt.blocking_job(), this, path_text = std::move(path_text), key = std::move(replacement_key),
                     done = std::move(done)]() mutable { done(open_blocking(path_text, key)); });
}

std::shared_ptr<SqliteSession> SqliteSessionManager::find_now(const std::string& id) const {
  std::shared_lock guard(lock_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SqliteSessionManager::close_now(const std::string& id) {
  std::shared_ptr<SqliteSession> removed;
  {
    std::unique_lock guard(lock_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
  }
  if (removed) {
    auto strand = removed->strand;
    boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), removed = std::move(removed)] {});
  }
}

template <class T, class F>
void SqliteSessionManager::submit(const std::string& id, Done<T> done, F work) {
  auto session = find_now(id);
  if (!session) {
    done(fail(not_found(id)));
    return;
  }
  auto strand = session->strand;
  boost::asio::post(strand, [job = async::Runtime::get().blocking_job(), session = std::move(session), done = std::move(done), work = std::move(work)]() mutable {
    done(work(*session));
  });
}

void SqliteSessionManager::submit_select(const std::string& id, std::string sql, json::Json values,
                                         Done<std::string> done) {
  submit<std::string>(id, std::move(done), [sql = std::move(sql), values = std::move(values)](SqliteSession& s) {
    return select_json_rows(s.connection, s.cache, sql, values);
  });
}

void SqliteSessionManager::submit_execute(const std::string& id, std::string sql, json::Json values,
                                          Done<ExecuteResult> done) {
  submit<ExecuteResult>(id, std::move(done), [sql = std::move(sql), values = std::move(values)](SqliteSession& s) {
    return execute_json_statement(s.connection, s.cache, sql, values);
  });
}

async::Task<Result<std::string>> SqliteSessionManager::open(std::string path_text,
                                                            std::optional<std::string> replacement_key) {
  auto start = [&](Done<std::string> done) {
    submit_open(std::move(path_text), std::move(replacement_key), std::move(done));
  };
  co_return co_await await_done<std::string>(std::move(start));
}

async::Task<std::shared_ptr<SqliteSession>> SqliteSessionManager::find(std::string id) { co_return find_now(id); }

async::Task<void> SqliteSessionManager::close(std::string id) {
  close_now(id);
  co_return;
}

async::Task<std::size_t> SqliteSessionManager::size() {
  std::size_t n = 0;
  {
    std::shared_lock guard(lock_);
    n = sessions_.size();
  }
  co_return n;
}

async::Task<Result<std::string>> SqliteSessionManager::select(std::string id, std::string sql, json::Json values) {
  auto start = [&](Done<std::string> done) { submit_select(id, std::move(sql), std::move(values), std::move(done)); };
  co_return co_await await_done<std::string>(std::move(start));
}

async::Task<Result<ExecuteResult>> SqliteSessionManager::execute(std::string id, std::string sql, json::Json values) {
  auto start = [&](Done<ExecuteResult> done) {
    submit_execute(id, std::move(sql), std::move(values), std::move(done));
  };
  co_return co_await await_done<ExecuteResult>(std::move(start));
}

}  // namespace vf::db
