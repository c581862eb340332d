// Starts one MCP test peer on loopback ports the system picks and prints "PORT <port> [<port>]" as
// its first line of output, once the peer listens there. Kinds:
//   everything          server-everything over Streamable HTTP
//   simple [--oauth]    the SDK's simpleStreamableHttp example (with --oauth, a second port: its
//                       authorization server)
//   json                a Streamable HTTP server answering plain JSON bodies
//   stub <version> [<issuer>]
//                       a bare MCP endpoint at /mcp that announces <version>; with an issuer it
//                       wants a bearer token, refuses "old-token" with 401 and points its
//                       protected-resource metadata at the issuer. Requests are appended to
//                       $STUB_LOG as JSON lines.
//   pinging             pinging_server.mjs over Streamable HTTP (event-stream answers)
//   resumable           an SDK server with resumable streams (event ids, retry 200 ms): its tool
//                       `interrupted` closes the answer stream at once, then pings the client and
//                       answers "ping answered"; `slow` answers after 20 s unless the client
//                       cancels it; `cancellations` answers {"started", "cancelled"}: the request
//                       ids of the slow calls begun and cancelled so far (all sessions), as a JSON
//                       text; a request with an unknown session id is answered 400, as the SDK's
//                       documented server does. A tool call whose request carries the header
//                       x-cut-answer has its answer stream cut (see cutAnswer)
//   oauth-mock          oauth2-mock-server
// The outside servers (everything, simple) read their ports from the environment before they
// listen: they are handed sockets already listening on those ports (tests/fakes/portkit.mjs).
// $PEER_PORT, when set, is the port the resumable peer listens on instead of one the system picks:
// a peer started again on the same address (the test holds that port meanwhile). With
// $STUB_TOOLS_DEPTH the stub's tools/list answer nests its tool's input schema that many arrays
// deep. The peer ends when the process that started it is gone.
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';

const here = new URL('.', import.meta.url).pathname;
const out = (line) => process.stdout.write(line + '\n');
console.log = console.error;
const parent = process.ppid;
setInterval(() => { try { process.kill(parent, 0); } catch { process.exit(0); } }, 500).unref();

// Cuts the answer stream of one request at the event that holds its result: "data" closes the
// connection halfway through the event's data line, "id" right after its `id:` line, and "end"
// leaves out the blank line that ends it (the body then ends as usual).
const cutAnswer = (res, at) => {
  const write = res.write.bind(res);
  let cut = false;
  res.write = (chunk, ...more) => {
    if (cut) return true;
    const text = Buffer.from(chunk).toString('utf8');
    const result = text.indexOf('"result"');
    if (result < 0) return write(chunk, ...more);
    cut = true;
    if (at === 'end') return write(text.replace(/\n+$/, ''), ...more);
    const before = text.lastIndexOf('\n\n', result);
    const start = before < 0 ? 0 : before + 2;
    const data = text.indexOf('data:', start);
    const upTo = at === 'id' ? text.indexOf('\n', text.indexOf('id:', start)) + 1
      : data + Math.floor((text.indexOf('\n', data) - data) / 2);
    return write(text.slice(0, upTo), () => res.socket?.destroy());
  };
};

// The SDK's example event store sorts a stream's events by their ids, a millisecond time and a
// random suffix: two events stored in one millisecond (a stream's priming event and a quick reply)
// come back in either order, and a stream picked up after the first may then get nothing. This one
// replays a stream's events in the order they were stored.
let storedEvents = 0;
class OrderedEventStore {
  events = new Map(); // event id -> { streamId, message }, in the order stored

  async storeEvent(streamId, message) {
    const id = `${streamId}.${++storedEvents}`;
    this.events.set(id, { streamId, message });
    return id;
  }

  async replayEventsAfter(lastEventId, { send }) {
    const last = this.events.get(lastEventId);
    if (!last) return '';
    let after = false;
    for (const [id, event] of this.events) {
      if (id === lastEventId) after = true;
      else if (after && event.streamId === last.streamId) await send(id, event.message);
    }
    return last.streamId;
  }
}

const [kind, ...rest] = process.argv.slice(2);
const { adoptPorts } = await import(new URL('../../fakes/portkit.mjs', import.meta.url).href);

if (kind === 'everything') {
  const { ports: [port], listening } = await adoptPorts(1, '127.0.0.1');
  process.env.PORT = String(port);
  process.argv = [process.argv[0], 'server-everything', 'streamableHttp'];
  await import(here + 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
  await listening;
  out(`PORT ${port}`);
} else if (kind === 'simple') {
  // On all addresses, as the example listens on its own: its URLs name localhost, which a client
  // may reach over IPv6 or IPv4, and no other listener may sit on either.
  const oauth = rest.includes('--oauth');
  const { ports, listening } = await adoptPorts(oauth ? 2 : 1, '::');
  process.env.MCP_PORT = String(ports[0]);
  if (oauth) process.env.MCP_AUTH_PORT = String(ports[1]);
  process.argv = [process.argv[0], 'simple', ...rest];
  await import(here + 'node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js');
  await listening;
  out(`PORT ${ports.join(' ')}`);
} else if (kind === 'json') {
  const sdk = here + 'node_modules/@modelcontextprotocol/sdk/dist/esm/';
  const { McpServer } = await import(sdk + 'server/mcp.js');
  const { StreamableHTTPServerTransport } = await import(sdk + 'server/streamableHttp.js');
  const z = await import(here + 'node_modules/zod/v4/index.js');
  const sessions = new Map();
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    let transport = sessions.get(req.headers['mcp-session-id']);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), enableJsonResponse: true,
        onsessioninitialized: (id) => sessions.set(id, transport) });
      const mcp = new McpServer({ name: 'json-peer', version: '1.0.0' });
      mcp.registerTool('greet', { description: 'Greets', inputSchema: { name: z.string() } },
        async ({ name }) => ({ content: [{ type: 'text', text: `Hello, ${name}!` }] }));
      await mcp.connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  server.listen(0, '127.0.0.1', () => out(`PORT ${server.address().port}`));
} else if (kind === 'stub') {
  const [version, issuer] = rest;
  const log = process.env.STUB_LOG;
  let session = 0;
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body }) + '\n');
    const origin = `http://localhost:${server.address().port}`;
    if (req.url.startsWith('/.well-known/oauth-protected-resource')) {
      res.writeHead(issuer ? 200 : 404, { 'content-type': 'application/json' });
      return res.end(issuer ? JSON.stringify({ resource: origin + '/mcp', authorization_servers: [issuer] }) : '{}');
    }
    if (req.url !== '/mcp') { res.writeHead(404); return res.end(); }
    if (issuer) {
      const auth = req.headers.authorization || '';
      if (!auth.startsWith('Bearer ') || auth === 'Bearer old-token') {
        res.writeHead(401, { 'www-authenticate': `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp"` });
        return res.end();
      }
    }
    if (req.method === 'DELETE') { res.writeHead(200); return res.end(); }
    if (req.method !== 'POST') { res.writeHead(405); return res.end(); }
    const msg = JSON.parse(body);
    if (msg.id === undefined) { res.writeHead(202); return res.end(); }
    let result;
    if (msg.method === 'initialize') {
      session += 1;
      res.setHeader('mcp-session-id', `stub-session-${session}`);
      result = { protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: 'stub', version: '1' } };
    } else if (msg.method === 'tools/list' && process.env.STUB_TOOLS_DEPTH) {
      // Written as text: the serializer recurses once per level.
      const depth = Number(process.env.STUB_TOOLS_DEPTH);
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(`{"jsonrpc":"2.0","id":${msg.id},"result":{"tools":[{"name":"deep","inputSchema":` +
        '['.repeat(depth) + ']'.repeat(depth) + '}]}}');
    } else if (msg.method === 'tools/list') {
      result = { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] };
    } else {
      result = { content: [{ type: 'text', text: `Echo: ${msg.params?.arguments?.message}` }] };
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: msg.id, result }));
  });
  server.listen(0, '127.0.0.1', () => out(`PORT ${server.address().port}`));
} else if (kind === 'pinging') {
  const { StreamableHTTPServerTransport } = await import(here + 'node_modules/@modelcontextprotocol/sdk/dist/esm/server/streamableHttp.js');
  const { pingingServer } = await import(here + 'pinging_server.mjs');
  const sessions = new Map();
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let transport = sessions.get(req.headers['mcp-session-id']);
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => sessions.set(id, transport) });
      await pingingServer({ pingOnInit: false }).connect(transport);
    }
    await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
  });
  server.listen(0, '127.0.0.1', () => out(`PORT ${server.address().port}`));
} else if (kind === 'resumable') {
  const sdk = here + 'node_modules/@modelcontextprotocol/sdk/dist/esm/';
  const { McpServer } = await import(sdk + 'server/mcp.js');
  const { StreamableHTTPServerTransport } = await import(sdk + 'server/streamableHttp.js');
  const { EmptyResultSchema } = await import(sdk + 'types.js');
  const started = [];
  const cancelled = [];
  const sessions = new Map();
  const peer = () => {
    const mcp = new McpServer({ name: 'resumable-peer', version: '1.0.0' });
    mcp.registerTool('interrupted', { description: 'Closes its answer stream, then pings the client' }, async (extra) => {
      extra.closeSSEStream?.();
      await extra.sendRequest({ method: 'ping' }, EmptyResultSchema, { timeout: 20000 });
      return { content: [{ type: 'text', text: 'ping answered' }] };
    });
    mcp.registerTool('slow', { description: 'Answers after 20 s unless cancelled' }, async (extra) => {
      started.push(extra.requestId);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 20000);
        extra.signal.addEventListener('abort', () => { clearTimeout(timer); cancelled.push(extra.requestId); resolve(); });
      });
      return { content: [{ type: 'text', text: 'slow done' }] };
    });
    mcp.registerTool('cancellations', { description: 'The ids of the started and the cancelled slow calls' },
      async () => ({ content: [{ type: 'text', text: JSON.stringify({ started, cancelled }) }] }));
    return mcp;
  };
  // Sessions as the SDK's documentation keeps them: a request with an unknown session id, as after
  // a restart, is answered 400.
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport && !sid && parsed?.method === 'initialize') {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), eventStore: new OrderedEventStore(), retryInterval: 200,
        onsessioninitialized: (id) => sessions.set(id, transport) });
      await peer().connect(transport);
    }
    if (!transport) {
      res.writeHead(400, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: No valid session ID provided' }, id: null }));
    }
    if (req.headers['x-cut-answer'] && parsed?.method === 'tools/call') cutAnswer(res, req.headers['x-cut-answer']);
    await transport.handleRequest(req, res, parsed);
  });
  server.listen(Number(process.env.PEER_PORT || 0), '127.0.0.1', () => out(`PORT ${server.address().port}`));
} else if (kind === 'oauth-mock') {
  const { OAuth2Server } = await import(here + 'node_modules/oauth2-mock-server/dist/index.mjs');
  const server = new OAuth2Server();
  await server.issuer.keys.generate('RS256');
  await server.start(0, '127.0.0.1');
  out(`PORT ${server.address().port}`);
} else {
  console.error(`unknown kind ${kind}`);
  process.exit(2);
}
