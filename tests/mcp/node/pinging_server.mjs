// An MCP server of the SDK's own that sends its client requests: a ping as soon as the client is
// initialized (over stdio; over HTTP no stream is open then), and, inside a call of its tool
// `probe`, a ping and a request of a method no client knows. `probe` answers one JSON text:
// {"initialPing", "ping", "unknown"}, each "answered" or "error <code>".
// Started alone it serves stdio; serve.mjs serves it over Streamable HTTP (kind "pinging").
const here = new URL('.', import.meta.url).pathname;
const sdk = here + 'node_modules/@modelcontextprotocol/sdk/dist/esm/';
const { McpServer } = await import(sdk + 'server/mcp.js');
const { EmptyResultSchema } = await import(sdk + 'types.js');

// A request still unanswered after this long counts as not answered.
const LIMIT = { timeout: 20000 };
const outcome = (p) => p.then(() => 'answered', (e) => `error ${e.code ?? e.message}`);

export function pingingServer({ pingOnInit }) {
  const mcp = new McpServer({ name: 'pinging-peer', version: '1.0.0' });
  let initialPing = Promise.resolve('not sent');
  if (pingOnInit) {
    mcp.server.oninitialized = () => {
      initialPing = outcome(mcp.server.request({ method: 'ping' }, EmptyResultSchema, LIMIT));
    };
  }
  mcp.registerTool('probe', { description: 'Sends the client a ping and an unknown request' }, async (extra) => {
    const ping = await outcome(extra.sendRequest({ method: 'ping' }, EmptyResultSchema, LIMIT));
    const unknown = await outcome(extra.sendRequest({ method: 'vf/unknown-method' }, EmptyResultSchema, LIMIT));
    const text = JSON.stringify({ initialPing: await initialPing, ping, unknown });
    return { content: [{ type: 'text', text }] };
  });
  return mcp;
}

if (process.argv[1] && new URL(import.meta.url).pathname === process.argv[1]) {
  const { StdioServerTransport } = await import(sdk + 'server/stdio.js');
  await pingingServer({ pingOnInit: true }).connect(new StdioServerTransport());
}
