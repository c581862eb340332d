// Loading and saving prompt_queues.json.
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "turns/internal/queue.hpp"

namespace vf::turns {
namespace stdfs = std::filesystem;
namespace {

ConversationMap merge_persisted(PersistedTurnQueues&& persisted) {
  ConversationMap map;
  for (auto& [id, items] : persisted.queues) {
    auto& state = map[id];
    state.queued.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Steers left from a turn that never finished go ahead of the queued prompts, oldest first.
  for (auto& [id, items] : persisted.pending_steers) {
    auto& state = map[id];
    state.queued.insert(state.queued.begin(), std::make_move_iterator(items.begin()),
                        std::make_move_iterator(items.end()));
  }
  return map;
}

}  // namespace

Result<std::string> encode_prompt_queues(const ConversationMap& conversations) {
  PersistedTurnQueues persisted;
  persisted.version = 1;
  for (const auto& [id, state] : conversations) {
    if (!state.queued.empty()) persisted.queues[id].assign(state.queued.begin(), state.queued.end());
    if (!state.pending_steers.empty())
      persisted.pending_steers[id].assign(state.pending_steers.begin(), state.pending_steers.end());
  }
  try {
    return json::to_text_pretty(persisted);
  } catch (const std::exception& e) {
    return failf("Failed to serialize prompt queues: {}", e.what());
  }
}

Status save_prompt_queues(const stdfs::path& path, const ConversationMap& conversations) {
  VF_TRY(const auto text, encode_prompt_queues(conversations));
  if (auto written = fs::atomic_write(path, text); !written)
    return failf("Failed to save prompt queues: {}", written.error());
  return {};
}

Result<TurnQueueStore> load_prompt_queues(const stdfs::path& data_dir) {
  if (auto made = fs::create_dirs(data_dir); !made)
    return failf("Failed to create app data directory: {}", made.error());
  TurnQueueStore store;
  store.path = data_dir / kPromptQueuesFile;
  // Saves cut short by a crash leave their temporary copies of the prompts behind; this process
  // is the only writer of the file, and it has not written yet.
  fs::remove_stale_temporaries(data_dir, kPromptQueuesFile);

  std::error_code ec;
  if (!stdfs::exists(store.path, ec) && !ec) return store;  // a dangling link counts as absent
  auto bytes = fs::read_file(store.path);
  if (!bytes) return failf("Failed to read prompt queues: {}", bytes.error());

  auto parsed = text::is_valid_utf8(*bytes) ? json::from_text<PersistedTurnQueues>(*bytes)
                                            : Result<PersistedTurnQueues>(fail("stream did not contain valid UTF-8"));
  if (parsed) {
    store.conversations = merge_persisted(std::move(*parsed));
    return store;
  }
  // Keep the unreadable bytes beside the file; the next save overwrites prompt_queues.json.
  const auto backup = data_dir / ("prompt_queues." + time::compact_utc_seconds(time::Clock::now()) + "." +
                                  ids::uuid_v4() + ".corrupt.json");
  if (auto written = fs::atomic_write(backup, *bytes); !written)
    return failf("Failed to back up corrupt prompt queue store after parse error ({}): {}", parsed.error(),
                 written.error());
  return store;
}

}  // namespace vf::turns
