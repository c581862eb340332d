// An outside MCP client (the SDK's own) asking the local MCP server for the conversation list.
// Usage: node mcp_list_conversations.mjs SDK_DIR URL AUTHORIZATION; prints the tool's text.
const [sdkDir, url, authorization] = process.argv.slice(2);
const { Client } = await import(`${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdkDir}/node_modules/@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js`);
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: { Authorization: authorization } } });
const client = new Client({ name: "vf-first-launch", version: "1.0.0" });
await client.connect(transport);
const result = await client.callTool({ name: "list_conversations", arguments: {} });
console.log(JSON.stringify({ isError: result.isError ?? false, text: result.content[0]?.text ?? "" }));
await client.close();
