/*
 * Registers the commands for memory search, chat-history freshness and extension collections on
 * the command table. Each handler reads the arguments it needs, awaits the matching index function
 * and turns the result into ordered JSON. A bad argument ends the handler before that function is
 * started. Failures are answered as text that starts with the error code, except in the history
 * freshness command, which answers the message alone.
 */
#include "semantic/commands.hpp"

#include <limits>

#include "ipc/args.hpp"
#include "semantic/indexes.hpp"

namespace vf::semantic {
namespace {

using Ordered = nlohmann::ordered_json;

// The memory and extension commands answer "{code}: {message}".
template <class T>
Result<T> coded(SResult<T> r) {
  if (!r) return std::unexpected(r.error().to_text());
  return std::move(*r);
}

// Narrows the unsigned limit without letting it wrap to a negative number: 2^63 becomes
// 9223372036854775807, while 5 stays 5. An absent limit stays absent, so the search functions
// apply their own default of 20.
std::optional<std::int64_t> limit_of(const std::optional<std::uint64_t>& limit) {
  if (!limit) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("semantic_memory_search", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto query, a.arg<std::string>("query"));
    VF_CO_TRY(auto limit, a.opt<std::uint64_t>("limit"));
    co_return coded(co_await semantic_memory_search(std::move(query), limit_of(limit)));
  });
  table.runtime("semantic_memory_search_reindex", [](ipc::Args&) -> async::Task<Result<Ordered>> {
    // Passing false makes this run ignore the stop flag of a search update, so cancelling an
    // update does not end it.
    auto counts = co_await index_memory_packs(false);
    if (!counts) co_return std::unexpected(counts.error().to_text());
    co_return counts->to_json();
  });
  table.runtime("semantic_history_search_freshness", [](ipc::Args&) -> async::Task<Result<Ordered>> {
    auto status = co_await semantic_history_search_freshness();
    if (!status) co_return std::unexpected(status.error().message);
    co_return std::move(*status);
  });
  table.runtime("extension_semantic_search_upsert", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto ext, a.arg<std::string>("extensionId"));
    VF_CO_TRY(auto collection, a.arg<std::string>("collection"));
    VF_CO_TRY(auto items, a.arg<nlohmann::json>("items"));
    // The argument is read as arbitrary JSON, so its shape has to be checked here.
    // extension_upsert repeats the check, but its answer would start with invalid_request; this
    // one reads as an argument error.
    if (!items.is_array())
      co_return std::unexpected(
          std::string("invalid args `items` for command `extension_semantic_search_upsert`: expected a sequence"));
    auto summary = co_await extension_upsert(std::move(ext), std::move(collection), std::move(items));
    if (!summary) co_return std::unexpected(summary.error().to_text());
    co_return summary->to_json();
  });
  table.runtime("extension_semantic_search_search", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto ext, a.arg<std::string>("extensionId"));
    VF_CO_TRY(auto collection, a.arg<std::string>("collection"));
    VF_CO_TRY(auto query, a.arg<std::string>("query"));
    VF_CO_TRY(auto limit, a.opt<std::uint64_t>("limit"));
    co_return coded(
        co_await extension_search(std::move(ext), std::move(collection), std::move(query), limit_of(limit)));
  });
  table.runtime("extension_semantic_search_delete_extension", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto ext, a.arg<std::string>("extensionId"));
    auto done = co_await extension_delete_extension(std::move(ext));
    if (!done) co_return std::unexpected(done.error().to_text());
    // Success carries no value of its own, so the answer is JSON null.
    co_return Ordered(nullptr);
  });
  table.runtime("extension_semantic_search_clear", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto ext, a.arg<std::string>("extensionId"));
    VF_CO_TRY(auto collection, a.arg<std::string>("collection"));
    auto n = co_await extension_clear(std::move(ext), std::move(collection));
    if (!n) co_return std::unexpected(n.error().to_text());
    // The nested braces build an object rather than an array, so three removed entries answer
    // {"deleted":3}.
    co_return Ordered{{"deleted", *n}};
  });
  table.runtime("extension_semantic_search_delete", [](ipc::Args& a) -> async::Task<Result<Ordered>> {
    VF_CO_TRY(auto ext, a.arg<std::string>("extensionId"));
    VF_CO_TRY(auto collection, a.arg<std::string>("collection"));
    VF_CO_TRY(auto ids, a.arg<std::vector<std::string>>("ids"));
    auto n = co_await extension_delete(std::move(ext), std::move(collection), std::move(ids));
    if (!n) co_return std::unexpected(n.error().to_text());
    co_return Ordered{{"deleted", *n}};
  });
}

}  // namespace vf::semantic
