// An outside MCP client (the SDK's own) on the local MCP server: lists the tools and, with a tool
// name, answers "allow" to the first pending approval of that tool (waiting up to 20 s for one).
// Usage: node mcp_local_client.mjs SDK_DIR URL AUTHORIZATION [TOOL]; prints one JSON line.
const [sdkDir, url, authorization, tool] = process.argv.slice(2);
const { Client } = await import(`${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js`);
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: authorization } } });
const client = new Client({ name: "vf-local-server-window", version: "1.0.0" });
await client.connect(transport);
const out = { tools: (await client.listTools()).tools.map((t) => t.name) };
if (tool) {
  const end = Date.now() + 20_000;
  while (!out.pending && Date.now() < end) {
    const listed = await client.callTool({ name: "list_pending_approvals", arguments: {} });
    out.pending = JSON.parse(listed.content[0].text).find((r) => r.toolName === tool) ?? null;
    if (!out.pending) await new Promise((r) => setTimeout(r, 200));
  }
  if (out.pending) {
    const answered = await client.callTool({ name: "respond_pending_approval", arguments: { request_id: out.pending.id, decision: "allow" } });
    out.answered = { text: answered.content[0].text, isError: answered.isError ?? false };
  }
}
console.log(JSON.stringify(out));
await client.close();
