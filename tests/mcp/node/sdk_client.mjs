// Drives the local MCP server with the SDK's own client; prints one JSON summary line.
// Usage: node sdk_client.mjs URL TOKEN
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "vf-test-client", version: "1.0.0" });
await client.connect(transport);
const out = { server: client.getServerVersion(), protocol: transport.protocolVersion ?? null };
out.ping = await client.ping();
const listed = await client.listTools();
out.tools = listed.tools.map((t) => t.name);
const data = await client.callTool({ name: "list_pending_approvals", arguments: {} });
out.pending = data.content[0].text;
const decided = await client.callTool({ name: "respond_pending_approval", arguments: { request_id: "req-1", decision: "allow" } });
out.decided = { text: decided.content[0].text, isError: decided.isError ?? false };
const again = await client.callTool({ name: "respond_pending_approval", arguments: { request_id: "req-1", decision: "deny" } });
out.again = { text: again.content[0].text, isError: again.isError ?? false };
await client.close();
console.log(JSON.stringify(out));
