/*
 * Exercises the workspace commands, the per-chat folders and the permission file reader against
 * real files in scratch directories. Each test starts from a canonical scratch path, because
 * results are compared with resolved paths and a link in the temporary directory's own path would
 * break the match. Within a test the steps build on each other: folders, links and stored state
 * left by one check are the input of later ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "ipc/table.hpp"
#include "testkit/scratch_testkit.hpp"
#include "workspace/commands.hpp"
#include "workspace/internal/workspace_state.hpp"

using namespace vf;
using namespace vf::workspace;
using json::Json;
namespace stdfs = std::filesystem;

// The commands are registered and the state installed in the app before the first call. The
// workspace reads as null until it is set, and setting it through a link stores the resolved
// folder, so link comes back as w.
TEST(WorkspaceState, SetGetAndPathStatusThroughCommands) {
  testkit::ScratchDir dir;
  const auto real = stdfs::canonical(dir.path());
  stdfs::create_directories(real / "w");
  stdfs::create_directory_symlink(real / "w", real / "link");
  testkit::write_text(real / "file", "x");
  ipc::AppHandle app;
  ipc::CommandTable table;
  register_commands(table);
  install_workspace_states(app);

  EXPECT_TRUE(table.call("get_workspace", Json::object(), app).value().is_null());
  EXPECT_TRUE(table.call("set_workspace", Json{{"path", (real / "link").string()}}, app).ok());
  EXPECT_EQ(table.call("get_workspace", Json::object(), app).value(), (real / "w").string());
  EXPECT_EQ(table.call("set_workspace", Json{{"path", (real / "file").string()}}, app).text, "Path is not a directory");
  EXPECT_EQ(table.call("set_workspace", Json{{"path", (real / "gone").string()}}, app).text,
            "Invalid path: No such file or directory (os error 2)");
  // The two refused calls above must leave the earlier workspace in place.
  EXPECT_EQ(table.call("get_workspace", Json::object(), app).value(), (real / "w").string());

  auto status = [&](const std::string& path) {
    return table.call("workspace_path_status", Json{{"path", path}}, app).value();
  };
  const Json none = {{"exists", false}, {"isDirectory", false}};
  EXPECT_EQ(status(""), none);
  EXPECT_EQ(status("   "), none);
  EXPECT_EQ(status((real / "gone").string()), none);
  EXPECT_EQ(status((real / "file").string()), (Json{{"exists", true}, {"isDirectory", false}}));
  EXPECT_EQ(status("  " + (real / "link").string() + " "), (Json{{"exists", true}, {"isDirectory", true}}));
  // Compares the reply's raw text, so key order and spacing count too, which the comparisons of
  // parsed values do not show.
  EXPECT_EQ(table.call("workspace_path_status", Json{{"path", (real / "link").string()}}, app).text,
            R"({"exists":true,"isDirectory":true})");
}

// Ids are trimmed, then checked before they become a folder name under chats. Deletion takes both
// the id and a path, and goes ahead when the path names that chat's own folder. The chats folder
// does not exist at first; the first successful call creates it along with its parents.
TEST(ManagedChatWorkspaces, IdsCreationAndGuardedDeletion) {
  testkit::ScratchDir dir;
  const auto chats = stdfs::canonical(dir.path()) / "workspaces" / "chats";
  for (const char* id : {"", "   "})
    EXPECT_EQ(ensure_managed_chat_workspace(chats, id).error(), "Conversation id is required.");
  // Two dots in a row are refused even inside a name, as in a..b, while the single dot in a.b is
  // accepted further down.
  for (const char* id : {".", "..", "a..b", "...", "a/b", "a\\b"})
    EXPECT_EQ(ensure_managed_chat_workspace(chats, id).error(), "Conversation id is not a safe workspace identifier.")
        << id;
  EXPECT_EQ(delete_managed_chat_workspace(chats, "..", "").error(),
            "Conversation id is not a safe workspace identifier.");
  EXPECT_EQ(delete_managed_chat_workspace(chats, "c", "  ").error(), "Workspace path is required.");

  auto made = ensure_managed_chat_workspace(chats, " chat-1 ");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, (chats / "chat-1").string());
  EXPECT_EQ(ensure_managed_chat_workspace(chats, "chat-1").value(), *made);
  EXPECT_TRUE(ensure_managed_chat_workspace(chats, "a.b"));
  testkit::write_text(chats / "chat-1" / "notes.txt", "x");
  stdfs::create_directories(chats / "chat-1" / "sub");

  const auto refused = "Refusing to delete a workspace that is not managed by this chat.";
  // The parent, a sibling chat, a subfolder and an unrelated directory: being inside chats, or
  // inside the right chat, is not enough.
  for (const auto& other : {chats, chats / "a.b", chats / "chat-1" / "sub", stdfs::path("/tmp")})
    EXPECT_EQ(delete_managed_chat_workspace(chats, "chat-1", other.string()).error(), refused) << other;
  EXPECT_TRUE(stdfs::exists(chats / "chat-1" / "notes.txt"));

  EXPECT_TRUE(delete_managed_chat_workspace(chats, "chat-1", *made + "/"));
  EXPECT_FALSE(stdfs::exists(chats / "chat-1"));
  EXPECT_TRUE(delete_managed_chat_workspace(chats, "chat-1", *made));  // already gone
  EXPECT_TRUE(ensure_managed_chat_workspace(chats, "chat-1"));
  EXPECT_TRUE(stdfs::is_empty(chats / "chat-1"));

  // A regular file where the folder belongs.
  testkit::write_text(chats / "f", "x");
  // The path matches the id here, so the refusal comes from the file type.
  EXPECT_EQ(delete_managed_chat_workspace(chats, "f", (chats / "f").string()).error(),
            "Managed chat workspace path is not a directory.");
  EXPECT_TRUE(
      ensure_managed_chat_workspace(chats, "f").error().starts_with("Failed to create managed chat workspace: "));

  // A link in the chat's place is never deleted through, whichever name the caller gives.
  testkit::ScratchDir elsewhere;
  testkit::write_text(elsewhere / "keep.txt", "keep");
  stdfs::create_directory_symlink(elsewhere.path(), chats / "linked");
  EXPECT_EQ(delete_managed_chat_workspace(chats, "linked", (chats / "linked").string()).error(), refused);
  EXPECT_EQ(delete_managed_chat_workspace(chats, "linked", elsewhere.path().string()).error(), refused);
  EXPECT_TRUE(stdfs::exists(elsewhere / "keep.txt"));
}

// The reader reports its outcome as JSON with a status of missing, loaded or rejected, and a
// rejection carries a reason. The cases use separate folders a to e, since a read can itself move
// the legacy folder and so change what the next read finds.
TEST(PermissionPolicyFile, LocationsMigrationAndRefusals) {
  testkit::ScratchDir dir;
  const auto root = stdfs::canonical(dir.path());
  auto read = [](const stdfs::path& p) { return read_workspace_permission_policy_file(p.string()); };
  auto rejected = [](const char* reason) { return nlohmann::ordered_json{{"status", "rejected"}, {"reason", reason}}; };
  auto loaded = [](const std::string& text) {
    return nlohmann::ordered_json{{"status", "loaded"}, {"contents", text}};
  };
  const nlohmann::ordered_json missing = {{"status", "missing"}};

  testkit::write_text(root / "file", "x");
  for (const auto& p : {stdfs::path("  "), root / "gone", root / "file"})
    EXPECT_EQ(read(p), rejected("invalid_workspace"));

  // Neither folder: missing, nothing created.
  stdfs::create_directories(root / "a");
  EXPECT_EQ(read(root / "a"), missing);
  EXPECT_FALSE(stdfs::exists(root / "a" / ".veldrafenn"));

  // Only the legacy folder: it moves, and its file is read.
  stdfs::create_directories(root / "b" / ".veldraorlix");
  testkit::write_text(root / "b" / ".veldraorlix" / "permissions.json", "not json {");
  // The contents come back as raw text, so broken JSON still counts as loaded.
  EXPECT_EQ(read(root / "b"), loaded("not json {"));
  EXPECT_TRUE(stdfs::exists(root / "b" / ".veldrafenn" / "permissions.json"));
  EXPECT_FALSE(stdfs::exists(root / "b" / ".veldraorlix"));

  // Both folders, only the legacy one holds the file: read in place, nothing moves.
  stdfs::create_directories(root / "c" / ".veldraorlix");
  stdfs::create_directories(root / "c" / ".veldrafenn");
  testkit::write_text(root / "c" / ".veldraorlix" / "permissions.json", "legacy");
  EXPECT_EQ(read(root / "c"), loaded("legacy"));
  EXPECT_TRUE(stdfs::exists(root / "c" / ".veldraorlix"));
  // Naming the settings folder itself reads directly inside it, with no migration.
  EXPECT_EQ(read(root / "c" / ".veldraorlix"), loaded("legacy"));
  EXPECT_EQ(read(root / "c" / ".veldrafenn"), missing);

  // A legacy link does not move; its file is judged where it really is.
  testkit::ScratchDir outside;
  testkit::write_text(outside / "permissions.json", "outside");
  stdfs::create_directories(root / "d");
  stdfs::create_directory_symlink(outside.path(), root / "d" / ".veldraorlix");
  EXPECT_EQ(read(root / "d"), rejected("outside_workspace"));
  EXPECT_TRUE(stdfs::is_symlink(root / "d" / ".veldraorlix"));

  stdfs::create_directories(root / "e" / ".veldrafenn");
  const auto file = root / "e" / ".veldrafenn" / "permissions.json";
  // The link's target does not exist, yet the result is unreadable and not missing, because the
  // entry itself is there.
  stdfs::create_symlink(root / "e" / "nowhere", file);
  EXPECT_EQ(read(root / "e"), rejected("unreadable"));
  // The remaining cases reuse this one path, so each leftover must go first; remove deletes the
  // link itself, not its target.
  stdfs::remove(file);
  stdfs::create_directory(file);
  EXPECT_EQ(read(root / "e"), rejected("not_a_file"));
  stdfs::remove(file);
  // The limit is inclusive: 256000 bytes load, and one more is too_large.
  testkit::write_text(file, std::string(256000, 'x'));
  EXPECT_EQ(read(root / "e"), loaded(std::string(256000, 'x')));
  testkit::write_text(file, std::string(256001, 'x'));
  EXPECT_EQ(read(root / "e"), rejected("too_large"));
  // These two bytes are not valid UTF-8, so they cannot be returned as JSON text.
  testkit::write_text(file, "\xff\xfe");
  EXPECT_EQ(read(root / "e"), rejected("unreadable"));
}
