#include "shell/registry.hpp"

#include <algorithm>

#include "shell/internal/powershell_discovery.hpp"

namespace vf::shell {

std::string host_session_key(std::string_view name) { return "host:" + std::string(name); }

std::string container_session_key(std::string_view bot_id, std::string_view session_id) {
  return "container:" + std::string(bot_id) + ":" + std::string(session_id);
}

ShellSessionRegistry::ShellSessionRegistry(SteadyClock clock, std::chrono::steady_clock::duration idle_timeout)
    : clock_(std::move(clock)), idle_timeout_(idle_timeout), powershell_(clock_, idle_timeout) {}

async::Task<Result<std::shared_ptr<ShellSession>>> ShellSessionRegistry::get_or_create(async::AsyncMutex& lock,
                                                                                       Map& map, std::string key,
                                                                                       Factory factory) {
  std::shared_ptr<ShellSession> stale;
  {
    auto guard = co_await lock.lock();
    if (auto it = map.find(key); it != map.end()) {
      if (!it->second->exited()) co_return it->second;
      stale = std::move(it->second);
      map.erase(it);
    }
  }
  if (stale) co_await stale->close();
  auto made = factory();
  if (!made) co_return fail(std::move(made.error()));
  {
    auto guard = co_await lock.lock();
    map[key] = *made;  // a racer's shell under the same key is displaced; run_in closes it
  }
  co_return *made;
}

async::Task<ShellOutcome<ShellCompletion>> ShellSessionRegistry::run_in(async::AsyncMutex& lock, Map& map,
                                                                        std::string key, Factory factory,
                                                                        std::string command,
                                                                        std::optional<std::string> cwd, EnvEntries env,
                                                                        std::chrono::milliseconds timeout,
                                                                        OutputCallback callback, Cancelled cancelled) {
  co_await prune_idle_shell_sessions();
  auto session = co_await get_or_create(lock, map, key, std::move(factory));
  if (!session) co_return fail(std::move(session.error()));
  if (cancelled && cancelled()) {
    co_await close_shell_session(key);
    co_return fail("command stopped before it started");
  }
  auto result = co_await (*session)->run(std::move(command), std::move(cwd), std::move(env), timeout,
                                         std::move(callback));
  if (!result) {
    co_await close_shell_session(key);
  } else {
    bool displaced = false;
    {
      auto guard = co_await lock.lock();
      const auto it = map.find(key);
      displaced = it == map.end() || it->second != *session;
    }
    // Two callers made a shell for the same new key at once: the one left out of the map
    // served only its own call.
    if (displaced) co_await (*session)->close();
  }
  co_return result;
}

async::Task<ShellOutcome<ShellCompletion>> ShellSessionRegistry::run_host_command(
    std::string name, std::string command, std::optional<std::string> cwd, EnvEntries env,
    std::chrono::milliseconds timeout, OutputCallback callback, Cancelled cancelled) {
  if (powershell_available()) {
    co_await prune_idle_shell_sessions();
    co_return co_await powershell_.run_powershell_command(std::move(name), std::move(command), std::move(cwd),
                                                          std::move(env), timeout, std::move(cancelled));
  }
  Factory factory = [cwd, clock = clock_] { return spawn_host_shell(cwd, clock); };
  auto key = host_session_key(name);  // named: no non-trivial temporary inside co_await (g++ 12)
  co_return co_await run_in(host_lock_, host_sessions_, std::move(key), std::move(factory), std::move(command),
                            std::move(cwd), std::move(env), timeout, std::move(callback), std::move(cancelled));
}

async::Task<ShellOutcome<ShellCompletion>> ShellSessionRegistry::run_container_command(
    std::string bot_id, std::string session_id, std::string runtime, std::string container, std::string command,
    std::string workdir, std::chrono::milliseconds timeout, OutputCallback callback, Cancelled cancelled) {
  Factory factory = [runtime, container, workdir, clock = clock_] {
    return spawn_container_shell(runtime, container, workdir, clock);
  };
  auto key = container_session_key(bot_id, session_id);
  co_return co_await run_in(container_lock_, container_sessions_, std::move(key), std::move(factory),
                            std::move(command), workdir, {}, timeout, std::move(callback), std::move(cancelled));
}

async::Task<void> ShellSessionRegistry::close_shell_session(std::string key) {
  co_await powershell_.close_worker(key);
  std::vector<std::shared_ptr<ShellSession>> removed;
  {
    auto guard = co_await host_lock_.lock();
    if (auto node = host_sessions_.extract(key)) removed.push_back(std::move(node.mapped()));
  }
  {
    auto guard = co_await container_lock_.lock();
    if (auto node = container_sessions_.extract(key)) removed.push_back(std::move(node.mapped()));
  }
  for (auto& session : removed) co_await session->close();
}

async::Task<void> ShellSessionRegistry::close_host_session(std::string name) {
  auto key = host_session_key(name);
  co_await close_shell_session(std::move(key));
}

async::Task<void> ShellSessionRegistry::close_container_sessions(std::string bot_id) {
  const auto prefix = "container:" + bot_id + ":";
  co_await powershell_.close_workers_with_prefix(prefix);
  std::vector<std::string> keys;
  for (auto [lock, map] :
       {std::pair{&host_lock_, &host_sessions_}, std::pair{&container_lock_, &container_sessions_}}) {
    auto guard = co_await lock->lock();
    for (const auto& [key, session] : *map) {
      if (key.starts_with(prefix)) keys.push_back(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (auto& key : keys) co_await close_shell_session(key);
}

async::Task<void> ShellSessionRegistry::prune_idle_shell_sessions() {
  co_await powershell_.prune_idle();
  std::vector<std::string> stale;
  const auto now = clock_();
  for (auto [lock, map] :
       {std::pair{&host_lock_, &host_sessions_}, std::pair{&container_lock_, &container_sessions_}}) {
    std::vector<std::pair<std::string, std::shared_ptr<ShellSession>>> copy;
    {
      auto guard = co_await lock->lock();
      copy.assign(map->begin(), map->end());
    }
    for (const auto& [key, session] : copy) {
      if (session->exited()) {
        stale.push_back(key);
        continue;
      }
      if (session->busy()) continue;  // a long command is not idleness
      const auto used = session->last_used();
      const auto idle = now > used ? now - used : std::chrono::steady_clock::duration::zero();
      if (idle > idle_timeout_) stale.push_back(key);
    }
  }
  for (auto& key : stale) co_await close_shell_session(key);
}

async::Task<std::vector<std::string>> ShellSessionRegistry::session_keys() {
  auto keys = co_await powershell_.keys();
  for (auto [lock, map] :
       {std::pair{&host_lock_, &host_sessions_}, std::pair{&container_lock_, &container_sessions_}}) {
    auto guard = co_await lock->lock();
    for (const auto& [key, session] : *map) keys.push_back(key);
  }
  co_return keys;
}

}  // namespace vf::shell
