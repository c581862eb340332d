// A WebSocket peer on npm `ws` for the direct-connection tests. One JSON line per thing seen.
//   node ws_peer.mjs client URL OPTIONS   connects (OPTIONS: origin, ca, send[], binary, bigText, close, flood;
//                                         afterMessage: does these once the first message came, not at once)
//   node ws_peer.mjs server OPTIONS       listens on a free loopback port (OPTIONS: cert, key, stall, flood, bigText),
//                                         prints {"port":N,"pid":P}, echoes "echo:" + text, ends after lifetimeMs
// flood {count, size}: writes `count` texts of `size` bytes ("<n>:" then "x"s) as fast as the socket
// takes them, printing {"written": n} as each leaves for the socket.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { WebSocket, WebSocketServer } from 'ws';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const mode = process.argv[2];

function flood(ws, { count, size }) {
  const filler = 'x'.repeat(size);
  for (let n = 0; n < count; n++) {
    const head = `${n}:`;
    ws.send(head + filler.slice(head.length), () => out({ written: n + 1 }));
  }
}

if (mode === 'client') {
  const url = process.argv[3];
  const opts = JSON.parse(process.argv[4] ?? '{}');
  const ws = new WebSocket(url, {
    origin: opts.origin,
    ca: opts.ca ? fs.readFileSync(opts.ca) : undefined,
    handshakeTimeout: 5000,
  });
  let acted = false;
  const act = () => {
    acted = true;
    if (opts.binary) ws.send(Buffer.from([1, 2, 3]));
    if (opts.bigText) ws.send('x'.repeat(opts.bigText));
    for (const m of opts.send ?? []) ws.send(m);
    if (opts.flood) flood(ws, opts.flood);
    if (opts.close) ws.close();
  };
  ws.on('open', () => {
    out({ open: true });
    if (!opts.afterMessage) act();
  });
  ws.on('message', (data, isBinary) => {
    out({ message: data.toString(), binary: isBinary });
    if (!acted) act();
  });
  ws.on('close', (code) => { out({ close: code }); process.exit(0); });
  ws.on('unexpected-response', (_req, res) => { out({ status: res.statusCode }); process.exit(0); });
  ws.on('error', (e) => { out({ error: e.message }); process.exit(0); });
  setTimeout(() => { out({ timeout: true }); process.exit(0); }, opts.timeoutMs ?? 15000);
} else if (mode === 'server') {
  const opts = JSON.parse(process.argv[3] ?? '{}');
  let server;
  if (opts.stall) {
    // Accepts connections and never answers the handshake.
    server = net.createServer(() => {});
  } else if (opts.cert) {
    server = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) });
  } else {
    server = http.createServer();
  }
  if (!opts.stall) {
    const wss = new WebSocketServer({ server });
    wss.on('connection', (ws, req) => {
      out({ connection: true, origin: req.headers.origin ?? null, userAgent: req.headers['user-agent'] ?? null });
      if (opts.flood) flood(ws, opts.flood);
      if (opts.bigText) ws.send('x'.repeat(opts.bigText));
      ws.on('message', (data) => { out({ message: data.toString() }); ws.send('echo:' + data.toString()); });
      ws.on('close', (code) => out({ close: code }));
    });
  }
  server.listen(0, '127.0.0.1', () => out({ port: server.address().port, pid: process.pid }));
  // Ends by itself at the latest after lifetimeMs.
  setTimeout(() => process.exit(0), opts.lifetimeMs ?? 30000);
} else {
  console.error('usage: ws_peer.mjs client URL OPTIONS | server OPTIONS');
  process.exit(2);
}
