import assert from "node:assert/strict";
import { test } from "node:test";
import {
  chatAddress,
  containerEnvironment,
  directoryAccess,
  isManagedWorkspace,
  managedFolderOwner,
  networkMode,
  senderGroupId,
  senderGroupIds,
  senderIdentity,
  stripChatAddress,
  workspaceMode,
} from "../src/registry/derive";
import {
  checkCpuLimit,
  checkImageName,
  checkMemoryLimit,
  checkPackages,
  describeImage,
  parsePackages,
  rebuildId,
} from "../src/registry/environment";

test("derived registry values", () => {
  assert.equal(senderGroupId("  Team A! "), "team-a");
  assert.equal(senderGroupId("a__b--c  d"), "a__b-c-d");
  assert.deepEqual(senderGroupIds([]), ["anyone"]);
  assert.deepEqual(senderGroupIds(["Ops", "ops", " "]), ["ops"]);
  assert.equal(senderIdentity("Telegram", "c1", "42"), "telegram:c1:42");
  assert.equal(senderIdentity("telegram", "", "42"), "");
  assert.equal(chatAddress("telegram", "12345"), "tg:12345");
  assert.equal(chatAddress("telegram", "tg:12345"), "tg:12345");
  assert.equal(chatAddress("veldra_mobile", ""), "veldra-mobile:all-devices");
  assert.equal(stripChatAddress("discord", "discord:9"), "9");
  assert.equal(networkMode("proxy_enforced", 0), "proxy_enforced");
  assert.equal(networkMode(null, 1), "direct");
  assert.equal(networkMode("off", 0), "off");
  assert.ok(isManagedWorkspace("/home/a/.local/share/Veldra Fenn.dev/workspaces/BOT-1/", "bot-1"));
  assert.ok(isManagedWorkspace("C:\\Users\\a\\AppData\\Roaming\\VeldraOrlix\\workspaces\\b1", "b1"));
  assert.ok(!isManagedWorkspace("/home/a/projects/workspaces/b1", "b1"));
  // Whose folder the application made, from its path alone.
  const owners: Array<[string, ReturnType<typeof managedFolderOwner>]> = [
    ["/home/a/.local/share/Veldra Fenn/workspaces/cf3bd85a-4343", { kind: "agent", botId: "cf3bd85a-4343" }],
    ["/home/a/.local/share/Veldra Fenn/workspaces/chats/bu3Ja4bq/", { kind: "chat", conversationId: "bu3Ja4bq" }],
    ["/home/a/.local/share/Veldra Fenn/workspaces/chats", null],
    ["/home/a/projects/workspaces/b1", null],
    ["/home/a/Мой проект", null],
  ];
  for (const [path, want] of owners) assert.deepEqual(managedFolderOwner(path), want, path);
  assert.equal(workspaceMode(null, "/srv/code", "b1"), "custom");
  assert.equal(workspaceMode(null, "", "b1"), "managed");
  assert.equal(workspaceMode("managed", "/srv/code", "b1"), "managed");
  assert.deepEqual(
    directoryAccess(
      JSON.stringify([
        { path: "/data", access: "read_only" },
        { path: "/data/", readWrite: true },
        { path: "/ws/sub" },
        { path: "/" },
        { path: 5 },
        { path: "/docs", read_write: false },
        { path: "/x", access: "weird" },
      ]),
      "/ws",
    ),
    [
      { path: "/data/", access: "read_write" },
      { path: "/docs", access: "read_only" },
      { path: "/x", access: "read_write" },
    ],
  );
  assert.deepEqual(
    containerEnvironment('{"apt_packages":[" FFmpeg","ffmpeg",""],"python_packages":["uv"],"rebuild_id":"r-1"}'),
    { apt_packages: ["ffmpeg"], python_packages: ["uv"], rebuild_id: "r-1" },
  );
  assert.deepEqual(containerEnvironment("{oops"), { apt_packages: [], python_packages: [] });
});

test("container settings checks give the dialog's texts", () => {
  assert.deepEqual(parsePackages("FFmpeg, pandoc\nffmpeg  sqlite3"), ["ffmpeg", "pandoc", "sqlite3"]);
  assert.equal(checkPackages(["g++", "libfoo.1"], "system"), null);
  assert.equal(checkPackages(["-bad"], "system"), "-bad is not a valid package name.");
  assert.equal(checkPackages(["a+b"], "python"), "a+b is not a valid package name.");
  assert.equal(
    checkPackages(
      Array.from({ length: 49 }, (_, i) => `p${i}`),
      "python",
    ),
    "Choose 48 packages or fewer.",
  );
  assert.equal(checkImageName(""), "Enter an image name.");
  assert.equal(checkImageName("https://ghcr.io/x"), "Use the image name without https://.");
  assert.equal(checkImageName("ghcr.io/org/img:1.2@sha256"), null);
  assert.equal(checkCpuLimit(0.2), "CPU must be between 0.25 and 64 cores.");
  assert.equal(checkCpuLimit(64), null);
  assert.equal(checkMemoryLimit(255.5), "Memory must be between 256 and 262144 MB.");
  assert.equal(checkMemoryLimit(262144), null);
  assert.equal(rebuildId([], []), undefined);
  assert.equal(
    rebuildId(["ffmpeg"], [], () => "u"),
    "r-u",
  );
  assert.equal(describeImage(null, [], []), "Veldra Fenn image");
  assert.equal(describeImage(null, ["ffmpeg"], []), "Veldra Fenn image + 1 tool");
  assert.equal(describeImage(null, ["ffmpeg", "pandoc"], ["uv"]), "Veldra Fenn image + 3 tools");
  assert.equal(describeImage("my/img", ["ffmpeg"], []), "Custom image · my/img");
});
