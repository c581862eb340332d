/*
 * Binds command names to the functions that do the work: each handler parses its arguments, moves
 * the work to the blocking pool and turns the result into JSON. Handlers given to table.runtime
 * are coroutines that await the pool and return the answer. Those given to
 * table.calling_thread_deferred return a Status first and answer later through the Resolver, by
 * way of answer_from_pool. An argument that fails to parse ends the handler before any work is
 * queued. Settings are read from the environment anew by each command that uses them, so nothing
 * is cached here between calls.
 */
#include "skills_catalog/commands.hpp"

#include "core/async/runtime.hpp"
#include "core/text.hpp"
#include "ipc/args.hpp"
#include "ipc/table.hpp"
#include "secrets/secure_storage.hpp"
#include "skills_catalog/files.hpp"
#include "skills_catalog/installed.hpp"
#include "skills_catalog/internal/detail.hpp"
#include "skills_catalog/internal/install.hpp"
#include "skills_catalog/internal/listing.hpp"
#include "skills_catalog/internal/provider_keys.hpp"
#include "skills_catalog/internal/repositories.hpp"
#include "skills_catalog/internal/search.hpp"
#include "skills_catalog/internal/sources.hpp"

namespace vf::skills_catalog {
namespace {

// Passes an error through unchanged and converts only a success, so handlers can wrap a call
// without checking it first.
template <class T>
Result<json::OrderedJson> as_json(Result<T> value) {
  if (!value) return fail(value.error());
  return json::to_ordered(*value);
}

// Reads the arguments on the calling thread, then answers from the blocking pool, so a large
// folder never holds the window's thread.
template <class F>
Status answer_from_pool(ipc::Resolver& resolver, F work) {
  // The resolver and the work are parameters, not captures, on purpose of lifetime: a coroutine
  // copies its parameters into its own frame, while captures stay in the lambda object, which is
  // gone once answer_from_pool returns.
  auto job = [](ipc::Resolver r, F w) -> async::Task<void> {
    // Named locals: g++ 12 destroys a non-trivial temporary inside a co_await operand twice.
    auto task = async::run_blocking(std::move(w));
    Result<json::OrderedJson> out = co_await std::move(task);
    // Exactly one of reject and resolve runs for a finished job; the co_return keeps a failed
    // result from being dereferenced below.
    if (!out) co_return r.reject(std::move(out.error()));
    r.resolve(ipc::Answer(*out));
  };
  // Moves out of the caller's resolver, so a handler must not use it after calling
  // answer_from_pool. The success returned below means only that the job was started; a failure of
  // the work itself reaches the caller through reject.
  async::spawn_detached(job(std::move(resolver), std::move(work)), "skills files");
  return {};
}

// Bundles what the source functions need: current settings, the default secret store and a
// callback that lists a repository's skills. It is built inside the pool job, once per command.
SourceContext source_context() {
  SourceContext ctx{SkillsCatalogSettings::from_env(), &secrets::default_secret_store(), {}};
  // The callback holds its own copy of the settings, because ctx is a local and a reference to it
  // would not outlive this function.
  ctx.list_skills = [settings = ctx.settings](const GithubSkillSource& source) {
    return list_source_repository_skills(settings, source);
  };
  return ctx;
}

}  // namespace

// Work lambdas in the runtime handlers capture by reference: the parsed arguments live in the
// coroutine frame, which stays suspended until run_blocking finishes. The deferred handlers
// capture by value instead, since they return before their work is done. Keep that difference when
// moving a command from one kind to the other.
void register_commands(ipc::CommandTable& table) {
  table.runtime("skills_catalog_get_provider_auth", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto provider, a.arg<std::string>("provider"));
    co_return co_await async::run_blocking(
        [&] { return as_json(skills_provider_auth_status(secrets::default_secret_store(), provider)); });
  });
  table.runtime("skills_catalog_save_provider_api_key", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<SaveSkillsProviderApiKeyInput>("input"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      auto& store = secrets::default_secret_store();
      // A failed store returns here, so the status below is read only after a successful save and
      // comes from the same store.
      VF_TRY_VOID(store_skills_provider_api_key(store, input.provider, input.api_key));
      return as_json(skills_provider_auth_status(store, input.provider));
    });
  });
  table.runtime("skills_catalog_remove_provider_api_key", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto provider, a.arg<std::string>("provider"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      auto& store = secrets::default_secret_store();
      // As with saving, the answer is the provider's status read back after the change, not a bare
      // acknowledgement.
      VF_TRY_VOID(remove_skills_provider_api_key(store, provider));
      return as_json(skills_provider_auth_status(store, provider));
    });
  });
  table.runtime("skills_catalog_search", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<CatalogSearchInput>("input"));
    co_return co_await async::run_blocking([&] {
      return as_json(skills_catalog_search(input, SkillsCatalogSettings::from_env(), secrets::default_secret_store()));
    });
  });
  // One handler serves both names below, so a refresh does the same load as a plain get; neither
  // reads any argument.
  auto sources = [](ipc::Args&) -> async::Task<Result<json::OrderedJson>> {
    co_return co_await async::run_blocking([] { return as_json(load_catalog_sources(source_context())); });
  };
  table.runtime("skills_catalog_get_sources", sources);
  table.runtime("skills_catalog_refresh", sources);
  table.runtime("skills_catalog_remove_source", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("sourceId"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      VF_TRY_VOID(remove_catalog_source(id));
      // Commands with nothing to report answer JSON null on success, which the caller can tell
      // from a rejection.
      return json::OrderedJson(nullptr);
    });
  });
  table.runtime("skills_catalog_save_source", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<SaveCatalogSourceInput>("input"));
    // The context is a temporary that lives until the end of the full expression, so it covers the
    // whole save and the conversion of its result.
    co_return co_await async::run_blocking([&] { return as_json(save_catalog_source(source_context(), input)); });
  });
  table.runtime("skills_catalog_refresh_source_skills", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("sourceId"));
    co_return co_await async::run_blocking(
        [&] { return as_json(refresh_catalog_source_skills(source_context(), id)); });
  });
  table.runtime("skills_install_from_catalog", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<InstallCatalogSkillInput>("input"));
    co_return co_await async::run_blocking(
        [&] { return as_json(install_skill_from_catalog(SkillsCatalogSettings::from_env(), input)); });
  });
  table.runtime("skills_update_installed", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<InstalledUpdateInput>("input"));
    co_return co_await async::run_blocking(
        [&] { return as_json(update_installed_skill(SkillsCatalogSettings::from_env(), input)); });
  });
  table.runtime("skills_get_update_status", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<InstalledUpdateInput>("input"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      // The folder is resolved from both the given path and the optional workspace before anything
      // is computed; a failure there becomes the command's error.
      VF_TRY(auto folder, resolve_installed_skill_dir(input.dir_path, input.workspace_path));
      return as_json(compute_skill_update_status(SkillsCatalogSettings::from_env(), folder));
    });
  });
  table.runtime("skills_enable_installed", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto dir, a.arg<std::string>("dirPath"));
    VF_CO_TRY(auto workspace, a.opt<std::string>("workspacePath"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      // Enabling and disabling share one function and differ only in the last argument: true here,
      // false in skills_disable_installed.
      VF_TRY_VOID(enable_installed_skill(dir, workspace, true));
      return json::OrderedJson(nullptr);
    });
  });
  table.runtime("skills_disable_installed", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto dir, a.arg<std::string>("dirPath"));
    VF_CO_TRY(auto workspace, a.opt<std::string>("workspacePath"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      VF_TRY_VOID(enable_installed_skill(dir, workspace, false));
      return json::OrderedJson(nullptr);
    });
  });
  table.runtime("skills_remove_installed_skill", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto dir, a.arg<std::string>("dirPath"));
    VF_CO_TRY(auto workspace, a.opt<std::string>("workspacePath"));
    co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
      VF_TRY_VOID(remove_installed_skill(dir, workspace));
      return json::OrderedJson(nullptr);
    });
  });
  table.runtime("skills_list_installed", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto workspace, a.opt<std::string>("workspacePath"));
    co_return co_await async::run_blocking([&] { return as_json(list_installed_skills(workspace)); });
  });
  table.calling_thread_deferred("skills_list_installed_files", [](ipc::Args& a, ipc::Resolver& r) -> Status {
    VF_TRY(auto input, a.arg<InstalledSkillRefInput>("input"));
    // Only argument parsing happens before this call. Resolving the folder touches the disk, so it
    // belongs inside the job along with the listing.
    return answer_from_pool(r, [input]() -> Result<json::OrderedJson> {
      VF_TRY(auto folder, resolve_installed_skill_dir(input.dir_path, input.workspace_path));
      return as_json(list_installed_skill_files(folder));
    });
  });
  table.calling_thread_deferred("skills_read_installed_file", [](ipc::Args& a, ipc::Resolver& r) -> Status {
    VF_TRY(auto input, a.arg<InstalledSkillFileReadInput>("input"));
    return answer_from_pool(r, [input]() -> Result<json::OrderedJson> {
      VF_TRY(auto folder, resolve_installed_skill_dir(input.dir_path, input.workspace_path));
      // The line bounds are optional and are passed on as given; read_installed_skill_file clamps
      // them.
      return as_json(read_installed_skill_file(folder, input.path, input.start_line, input.end_line));
    });
  });
  table.calling_thread_deferred("skills_get_installed_detail", [](ipc::Args& a, ipc::Resolver& r) -> Status {
    VF_TRY(auto input, a.arg<InstalledSkillRefInput>("input"));
    return answer_from_pool(r, [input]() -> Result<json::OrderedJson> {
      VF_TRY(auto folder, resolve_installed_skill_dir(input.dir_path, input.workspace_path));
      // Same reader as skills_read_bundle_from_dir, but here the folder first goes through
      // resolve_installed_skill_dir.
      return as_json(read_skill_folder(folder));
    });
  });
  table.calling_thread_deferred("skills_read_bundle_from_dir", [](ipc::Args& a, ipc::Resolver& r) -> Status {
    VF_TRY(auto dir, a.arg<std::string>("dirPath"));
    return answer_from_pool(r, [dir]() -> Result<json::OrderedJson> {
      const auto trimmed = text::trim(dir);
      // A blank path is refused before it becomes a filesystem path, with the same message
      // read_skill_folder gives for a folder that has no SKILL.md.
      if (trimmed.empty()) return fail("Choose a skill folder that contains a SKILL.md file.");
      return as_json(read_skill_folder(std::filesystem::path(std::string(trimmed))));
    });
  });
  table.calling_thread_deferred(
      "skills_write_bundle_to_personal_library", [](ipc::Args& a, ipc::Resolver& r) -> Status {
        VF_TRY(auto bundle, a.arg<SkillBundleInput>("bundle"));
        // The catalog source a bundle came from is declared beside it; the write has no use for it, but
        // a malformed one is the caller's mistake and is refused like any argument.
        VF_TRY(auto source, a.opt<SourceDetailInput>("input"));
        (void)source;
        // The bundle is copied into the job, because the handler's own copy is destroyed when it
        // returns.
        return answer_from_pool(
            r, [bundle]() -> Result<json::OrderedJson> { return as_json(write_skill_bundle(bundle)); });
      });
  // Registers the same handler under both names. It captures nothing, so it does not depend on the
  // loop variable.
  for (const char* name : {"skills_catalog_get_detail", "skills_catalog_get_source_detail"}) {
    table.runtime(name, [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
      VF_CO_TRY(auto input, a.arg<SourceDetailInput>("input"));
      co_return co_await async::run_blocking([&]() -> Result<json::OrderedJson> {
        // Read once and used for both steps, so the target is resolved and fetched under the same
        // settings.
        const auto settings = SkillsCatalogSettings::from_env();
        VF_TRY(auto target, resolve_catalog_detail_target(settings, input));
        return as_json(fetch_catalog_skill_detail(settings, target));
      });
    });
  }
  table.runtime("skills_catalog_list_source_skills", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto id, a.arg<std::string>("sourceId"));
    // Needs only the id: unlike skills_catalog_refresh_source_skills, it passes no settings,
    // secret store or listing callback.
    co_return co_await async::run_blocking([&] { return as_json(list_catalog_source_skills(id)); });
  });
}

}  // namespace vf::skills_catalog
