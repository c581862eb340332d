#include "context_scout/commands.hpp"

#include <boost/asio/post.hpp>

#include "context_scout/internal/scout.hpp"
#include "core/async/runtime.hpp"

namespace vf::context_scout {

namespace {

// The commands keep their calling-thread kind: the caller's thread only reads the arguments; the
// walk runs on the blocking pool, which answers the call, so the window stays responsive.
template <class F>
void answer_from_blocking_pool(ipc::Resolver& resolver, F work) {
  auto& rt = async::Runtime::get();
  boost::asio::post(rt.blocking_pool(),
                    [job = rt.blocking_job(), r = std::move(resolver), work = std::move(work)]() mutable {
                      try {
                        auto result = work();
                        if (!result) return r.reject(std::move(result.error()));
                        r.resolve(ipc::Answer::raw(json::to_text(*result)));
                      } catch (const std::exception& e) {
                        r.reject(std::string("Scout failed: ") + e.what());
                      }
                    });
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.calling_thread_deferred("context_scout_scan", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto input, a.arg<ContextScoutScanInput>("input"));
    answer_from_blocking_pool(resolver, [input = std::move(input)] { return context_scout_scan(input); });
    return {};
  });
  table.calling_thread_deferred("context_scout_collect_files", [](ipc::Args& a, ipc::Resolver& resolver) -> Status {
    VF_TRY(auto input, a.arg<ContextScoutCollectFilesInput>("input"));
    answer_from_blocking_pool(resolver, [input = std::move(input)] { return context_scout_collect_files(input); });
    return {};
  });
}

}  // namespace vf::context_scout
