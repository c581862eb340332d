/*
 * Binds command names to handlers on an ipc::CommandTable. A handler pulls its named arguments and
 * shared state out of ipc::Args, and the first one that fails to decode ends the command with that
 * error. Handlers added with table.runtime are coroutines that await the mount policy before they
 * touch the workspace; those added with table.calling_thread are plain functions that return
 * directly. The tool_ commands pass their AgentToolResult through answer, while the others return
 * JSON or a Status. WorkspaceState, installed by install_workspace_states, is shared by
 * get_workspace and set_workspace.
 */
#include "workspace/commands.hpp"

#include <fmt/format.h>

#include "ipc/args.hpp"
#include "policies/mount.hpp"
#include "workspace/internal/file_tools.hpp"
#include "workspace/internal/git_summary.hpp"
#include "workspace/internal/search_tools.hpp"
#include "workspace/internal/workspace_state.hpp"
#include "workspace/path_resolution.hpp"

namespace vf::workspace {
namespace {

using json::Json;

Result<std::string> answer(AgentToolResult result) { return tool_result_json(std::move(result)); }

// One element of the edit tool's `edits`: {old_text, new_text[, replace_all]} or the same values
// as an array.
Result<records::TextEdit> decode_edit(const Json& value) {
  // The array form takes two strings and an optional third element that must be a boolean or null.
  // For example, ["a","b"] and ["a","b",null] both decode with replace_all false, while
  // ["a","b",1] is rejected.
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3 || !value[0].is_string() || !value[1].is_string() ||
        (value.size() == 3 && !value[2].is_boolean() && !value[2].is_null()))
      return fail("invalid type: expected a text edit");
    // The is_boolean test comes before get<bool>() because a null third element passes the check
    // above and has to end up as false.
    return records::TextEdit{value[0].get<std::string>(), value[1].get<std::string>(),
                             value.size() == 3 && value[2].is_boolean() && value[2].get<bool>()};
  }
  // Whatever is not an array goes here, scalars included, so the error for a wrong type comes from
  // from_value.
  return json::from_value<records::TextEdit>(value);
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  // The coroutine frame holds only a reference to the Args, and everything needed from it is
  // copied into locals before the first co_await. Keep that order when adding an argument.
  table.runtime("tool_read_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    ReadFileArgs args;
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.start_line, a.opt<std::uint64_t>("startLine"));
    VF_CO_TRY(args.end_line, a.opt<std::uint64_t>("endLine"));
    VF_CO_TRY(args.workspace_root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    // The lambda borrows args and policy from this coroutine's frame. That works because the
    // co_await keeps the frame suspended until the blocking work has returned; detached work would
    // need its own copies.
    co_return answer(co_await async::run_blocking([&] { return read_file_tool(args, policy); }));
  });
  table.runtime("tool_write_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto path, a.arg<std::string>("path"));
    VF_CO_TRY(auto content, a.arg<std::string>("content"));
    VF_CO_TRY(auto root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    co_return answer(co_await async::run_blocking([&] { return write_file_tool(path, content, root, policy); }));
  });
  table.runtime("tool_edit_file", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    EditFileArgs args;
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.old_text, a.opt<std::string>("oldText"));
    VF_CO_TRY(args.new_text, a.opt<std::string>("newText"));
    VF_CO_TRY(args.replace_all, a.opt<bool>("replaceAll"));
    VF_CO_TRY(auto edits, a.opt<Json>("edits"));
    // Without `edits`, args.edits stays unset and edit_file_tool falls back to oldText and
    // newText. An empty array gives an empty list, which that function treats the same way.
    if (edits) {
      if (!edits->is_array()) co_return fail("invalid args `edits` for command `tool_edit_file`: expected an array");
      std::vector<records::TextEdit> list;
      for (const auto& element : *edits) {
        auto edit = decode_edit(element);
        // One bad element rejects the whole command here, before the file is read.
        if (!edit) co_return fail("invalid args `edits` for command `tool_edit_file`: " + edit.error());
        list.push_back(std::move(*edit));
      }
      args.edits = std::move(list);
    }
    VF_CO_TRY(args.workspace_root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    co_return answer(co_await async::run_blocking([&] { return edit_file_tool(args, policy); }));
  });
  table.runtime("tool_grep", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    GrepArgs args;
    VF_CO_TRY(args.pattern, a.arg<std::string>("pattern"));
    VF_CO_TRY(args.path, a.arg<std::string>("path"));
    VF_CO_TRY(args.include_glob, a.opt<std::string>("includeGlob"));
    VF_CO_TRY(auto insensitive, a.opt<bool>("caseInsensitive"));
    VF_CO_TRY(args.workspace_root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    args.case_insensitive = insensitive.value_or(false);
    auto policy = co_await mount->read();
    // grep_tool is itself awaited, so it receives args and policy by move instead of borrowing
    // them as the file tools do.
    co_return answer(co_await grep_tool(std::move(args), std::move(policy)));
  });
  table.runtime("tool_glob", [](ipc::Args& a) -> async::Task<Result<std::string>> {
    VF_CO_TRY(auto pattern, a.arg<std::string>("pattern"));
    VF_CO_TRY(auto cwd, a.opt<std::string>("cwd"));
    VF_CO_TRY(auto root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    co_return answer(co_await glob_tool(std::move(pattern), std::move(cwd), std::move(root), std::move(policy)));
  });
  table.runtime("workspace_git_summary", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto root, a.arg<std::string>("workspaceRoot"));
    VF_CO_TRY(auto mount, a.state<policies::MountPolicyState>("mountPolicyState"));
    auto policy = co_await mount->read();
    // Resolving "." yields the workspace root itself, put through the same policy check as the
    // tool paths and required to be a directory.
    auto folder = resolve_workspace_tool_path(".", root, policy, true, ExpectedPathKind::Directory);
    // A folder that does not resolve is answered with JSON null, not an error, and so is a missing
    // summary below. The caller cannot tell the two apart.
    if (!folder) co_return Json(nullptr);
    auto summary = co_await git_status_summary(*folder);
    co_return summary ? Json(*summary) : Json(nullptr);
  });

  table.calling_thread("get_workspace", [](ipc::Args& a) -> Result<Json> {
    VF_TRY(auto state, a.state<WorkspaceState>("state"));
    auto current = state->get();
    // Null tells the front-end that no workspace is set.
    return current ? Json(*current) : Json(nullptr);
  });
  table.calling_thread("set_workspace", [](ipc::Args& a) -> Status {
    VF_TRY(auto path, a.arg<std::string>("path"));
    VF_TRY(auto state, a.state<WorkspaceState>("state"));
    return state->set(path);
  });
  table.calling_thread("workspace_path_status", [](ipc::Args& a) -> Result<nlohmann::ordered_json> {
    VF_TRY(auto path, a.arg<std::string>("path"));
    VF_TRY(auto status, workspace_path_status(path));
    return to_json(status);
  });
  table.calling_thread("ensure_managed_chat_workspace", [](ipc::Args& a) -> Result<Json> {
    VF_TRY(auto id, a.arg<std::string>("conversationId"));
    // The root folder comes from managed_chats_root(), not from the caller, who supplies only the
    // conversation id. Deletion below uses the same root, so both must keep agreeing on it.
    VF_TRY(auto path, ensure_managed_chat_workspace(managed_chats_root(), id));
    return Json(path);
  });
  table.calling_thread("delete_managed_chat_workspace", [](ipc::Args& a) -> Status {
    VF_TRY(auto id, a.arg<std::string>("conversationId"));
    VF_TRY(auto path, a.arg<std::string>("workspacePath"));
    return delete_managed_chat_workspace(managed_chats_root(), id, path);
  });
  table.calling_thread("read_workspace_permission_policy_file", [](ipc::Args& a) -> Result<nlohmann::ordered_json> {
    VF_TRY(auto path, a.arg<std::string>("workspacePath"));
    return read_workspace_permission_policy_file(path);
  });
}

void install_workspace_states(const ipc::AppHandle& app) { app.manage(std::make_shared<WorkspaceState>()); }

}  // namespace vf::workspace
