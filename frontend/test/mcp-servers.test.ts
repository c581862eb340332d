import assert from "node:assert/strict";
import { test } from "node:test";
import { describePermissionRequest } from "../src/permissions";
import { commandLine } from "../src/permissions/describe";
import {
  blankMcpServerForm,
  mcpServerForm,
  mcpServerFromForm,
  newMcpServerId,
  type McpServerDraft,
  type McpServerForm,
} from "../src/tools/mcp-servers";

const form = (f: Partial<McpServerForm>): McpServerForm => ({ ...blankMcpServerForm(), ...f });

test("the server form refuses what the back-end would refuse, with a text", () => {
  const cases: [Partial<McpServerForm>, string][] = [
    [{ name: " ", command: "node" }, "Give the server a name."],
    [{ name: "a", command: " " }, "Give the command that starts the server."],
    [
      { name: "a", command: "node", env: [{ name: "1BAD", value: "x" }] },
      '"1BAD" is not a valid environment variable name.',
    ],
    [
      { name: "a", command: "node", env: [{ name: "", value: "x" }] },
      "A value of an environment variable has no name.",
    ],
    [
      {
        name: "a",
        command: "node",
        env: [
          { name: "K", value: "1" },
          { name: "K", value: "2" },
        ],
      },
      'The environment variable "K" is given twice.',
    ],
    [{ name: "a", transport: "http", url: "" }, "An HTTP MCP server needs a URL."],
    [{ name: "a", transport: "http", url: "not a url" }, "The HTTP MCP server URL is invalid."],
    [{ name: "a", transport: "http", url: "ftp://x.test/" }, "The HTTP MCP server URL is invalid."],
    [
      {
        name: "a",
        transport: "http",
        url: "https://x.test/",
        headers: [
          { name: "X-Key", value: "1" },
          { name: "x-key", value: "2" },
        ],
      },
      'The header "x-key" is given twice.',
    ],
    [
      { name: "a", transport: "http", url: "https://x.test/", headers: [{ name: "Bad Header", value: "1" }] },
      '"Bad Header" is not a valid header name.',
    ],
  ];
  for (const [f, want] of cases) assert.equal(mcpServerFromForm(form(f), "id"), want, JSON.stringify(f));
});

test("a stdio form becomes a record with secret names only, and reads back with its values", () => {
  const d = mcpServerFromForm(
    form({
      name: " Fïles ",
      command: " npx ",
      args: "-y\n\n @scope/server \n/tmp/my dir",
      env: [
        { name: "ZED", value: "z" },
        { name: "API_KEY", value: "sëcret" },
        { name: "", value: "" },
      ],
    }),
    "s1",
  ) as McpServerDraft;
  assert.deepEqual(
    [d.config.name, d.config.command, d.config.args, d.config.env, d.config.env_keys, d.config.has_secure_env],
    ["Fïles", "npx", ["-y", "@scope/server", "/tmp/my dir"], {}, ["API_KEY", "ZED"], true],
  );
  assert.deepEqual(d.env, { ZED: "z", API_KEY: "sëcret" });
  const back = mcpServerForm(d.config, d.env, {});
  assert.deepEqual(
    [back.args, back.env],
    [
      "-y\n@scope/server\n/tmp/my dir",
      [
        { name: "API_KEY", value: "sëcret" },
        { name: "ZED", value: "z" },
      ],
    ],
  );
});

test("an OAuth server keeps its sign-in mark only while its URL and client id stay the same", () => {
  const existing = {
    ...(
      mcpServerFromForm(
        form({ name: "o", transport: "http", url: "https://o.test/mcp", authType: "oauth" }),
        "o",
      ) as McpServerDraft
    ).config,
    has_oauth_credentials: true,
  };
  const again = (f: Partial<McpServerForm>) =>
    (
      mcpServerFromForm(
        form({ name: "o", transport: "http", authType: "oauth", ...f }),
        "o",
        existing,
      ) as McpServerDraft
    ).config;
  assert.equal(again({ url: "https://o.test/mcp" }).has_oauth_credentials, true);
  assert.equal(again({ url: "https://other.test/mcp" }).has_oauth_credentials, false);
  assert.equal(again({ url: "https://o.test/mcp", oauthClientId: "mine" }).has_oauth_credentials, false);
  const headers = mcpServerFromForm(
    form({
      name: "h",
      transport: "http",
      url: "https://h.test/",
      authType: "oauth",
      headers: [{ name: "X", value: "ignored" }],
    }),
    "h",
  ) as McpServerDraft;
  assert.deepEqual([headers.headers, headers.config.has_secure_headers], [{}, false]);
});

test("approval cards for adding or changing an MCP server show the command line", () => {
  const d = (name: string, input: Record<string, unknown>) =>
    describePermissionRequest({ toolCall: { name, input }, workspacePath: "/w" });
  const install = d("install_mcp_server", {
    name: "files",
    command: "npx",
    args: ["-y", "@scope/server", "/home/ü/my docs"],
  });
  assert.deepEqual(
    [install.title, install.ruleKey, install.detail],
    ["Manage app tools or configuration", "integrations.manage", "npx -y @scope/server '/home/ü/my docs'"],
  );
  assert.equal(
    d("install_mcp_server", { repository: "https://github.com/acme/tools" }).detail,
    "https://github.com/acme/tools",
  );
  assert.equal(
    d("configure_mcp_server", { server_id: "files", args: ["--root", "it's"] }).detail,
    `files: arguments: --root 'it'\\''s'`,
  );
  assert.equal(d("configure_mcp_server", { server_id: "files", enabled: false }).detail, "files: switch off");
  assert.equal(d("uninstall_mcp_server", { server_id: "files" }).detail, "files");
  assert.equal(commandLine("node", ["", "a b"]), "node '' 'a b'");
});

test("new server ids are readable and unique", () => {
  const all = [{ id: "everything-unicode" }, { id: "everything-unicode-2" }];
  assert.deepEqual(
    [
      newMcpServerId("Everything — ünïcode", all),
      newMcpServerId("Fïles", all),
      newMcpServerId("日本語", all),
      newMcpServerId("  --GitHub (work)--  ", []),
    ],
    ["everything-unicode-3", "files", "server", "github-work"],
  );
});
