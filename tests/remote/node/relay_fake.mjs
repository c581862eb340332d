// A stand-in for the relay service on one loopback HTTPS port: the socket token and desktop
// settings endpoints, the desktop's WebSocket and the phones' WebSockets, routing batch frames
// between them. Tests steer it through POST /control and read what it saw from GET /control.
//
//   node relay_fake.mjs '{"cert":..., "key":..., "token":..., "settings":{desktop, mobileDevices}}'
//   prints {"port":N,"pid":P}
//
// Control operations (JSON body of POST /control):
//   {"op":"set", ...fields}      replaces fields of the behaviour below
//   {"op":"close", "code", "reason"} closes the desktop socket with a close frame
//   {"op":"raw", "data", "bytes"} sends a raw text frame (or `bytes` spaces) to the desktop
// Behaviour fields: token, settings, websocketUrl (token reply override), tokenStatus + tokenBody,
// mutePongs (no answer to relay.ping), reflect (desktop boxes come back as if from their phone).
import fs from 'node:fs';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const opts = JSON.parse(process.argv[2] ?? '{}');
const state = {
  token: opts.token ?? 'token-1',
  settings: opts.settings ?? { desktop: null, mobileDevices: [] },
  websocketUrl: null,
  tokenStatus: null,
  tokenBody: null,
  mutePongs: false,
  reflect: false,
};
const seen = { tokenRequests: [], settingsRequests: 0, desktopFrames: [], desktopSockets: 0, closes: [] };
let desktop = null;
const phones = new Map();

const server = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) });

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => resolve(body));
  });
}

function json(res, status, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

server.on('request', async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, 'https://fake');
  const port = server.address().port;
  if (url.pathname === '/control' && req.method === 'POST') {
    const op = JSON.parse(body);
    if (op.op === 'set') Object.assign(state, op, { op: undefined });
    else if (op.op === 'close' && desktop) desktop.close(op.code, op.reason);
    else if (op.op === 'raw' && desktop) desktop.send(op.bytes ? ' '.repeat(op.bytes) : op.data);
    return json(res, 200, { ok: true });
  }
  if (url.pathname === '/control') return json(res, 200, seen);
  if (url.pathname === '/api/app/remote/desktop/token' && req.method === 'POST') {
    seen.tokenRequests.push({ headers: req.headers, body });
    if (state.tokenStatus) return json(res, state.tokenStatus, state.tokenBody ?? '');
    if (req.headers.authorization !== `Bearer ${state.token}`) return json(res, 401, { error: 'Token expired.' });
    return json(res, 200, { websocketUrl: state.websocketUrl ?? `wss://127.0.0.1:${port}/relay/desktop`, extra: 1 });
  }
  if (url.pathname === '/api/app/remote/desktop' && req.method === 'GET') {
    seen.settingsRequests += 1;
    if (req.headers.authorization !== `Bearer ${state.token}`) return json(res, 401, { error: 'Token expired.' });
    return json(res, 200, { ...state.settings, unknown: { nested: true } });
  }
  json(res, 404, { error: 'not found' });
});

const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
wss.on('connection', (ws, req) => {
  const url = new URL(req.url, 'https://fake');
  if (url.pathname === '/relay/desktop') {
    seen.desktopSockets += 1;
    desktop = ws;
    ws.on('message', (data) => {
      const text = data.toString();
      let batch;
      try { batch = JSON.parse(text); } catch { return; }
      seen.desktopFrames.push(batch);
      for (const m of batch.messages ?? []) {
        if (m.type === 'relay.ping') {
          if (!state.mutePongs) {
            ws.send(JSON.stringify({ v: 1, messages: [{ v: 1, id: 'pong-' + m.id, type: 'relay.pong', ts: Date.now(), payload: { t: m.payload.t } }] }));
          }
          continue;
        }
        const phoneId = m.target && m.target.role === 'mobile' ? m.target.deviceId : null;
        if (phoneId && phones.has(phoneId)) phones.get(phoneId).send(JSON.stringify({ v: 1, messages: [m] }));
        if (state.reflect && m.type === 'secure.box' && phoneId) {
          const back = { ...m, id: 'reflected-' + m.id, source: m.target, target: m.source };
          ws.send(JSON.stringify({ v: 1, messages: [back] }));
        }
      }
    });
    ws.on('close', (code) => { seen.closes.push(code); if (desktop === ws) desktop = null; });
  } else if (url.pathname.startsWith('/relay/phone/')) {
    const id = decodeURIComponent(url.pathname.slice('/relay/phone/'.length));
    phones.set(id, ws);
    // A phone's frames go to the desktop as they are.
    ws.on('message', (data) => { if (desktop) desktop.send(data.toString()); });
    ws.on('close', () => phones.delete(id));
  } else {
    ws.close(1008, 'unknown path');
  }
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, pid: process.pid }) + '\n');
});
// Ends with the test that started it.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500);
setTimeout(() => process.exit(0), opts.lifetimeMs ?? 120000);
