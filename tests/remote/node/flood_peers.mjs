// Strangers and the owner's device against the direct-sharing host, each from a loopback address of
// its own (npm `ws`). One JSON line at the end (or per try for the owner).
//
//   node flood_peers.mjs flood JOB   {url, locals: [addresses], size, seconds, drainSeconds}
//       From each address one connection at a time that writes texts of `size` bytes as fast as
//       its socket takes them, and connects again as soon as it is closed. After `seconds` no
//       text is written and no connection made; those still open wait up to `drainSeconds` for
//       the host to close them. SIGTERM ends it at once (with the line). Prints
//       {connections, closedByHost, openAtEnd, failedConnects, megabytes}.
//   node flood_peers.mjs connects JOB   {url, locals: [addresses], parallel, seconds}
//       `parallel` TCP connections, spread over the addresses, that never send a byte; each is made
//       again as soon as it ends. Prints {connects}.
//   node flood_peers.mjs swarm JOB   {url, locals: [addresses], per, texts}
//       From each address `per` loops, each connecting, upgrading, writing `texts` short texts and
//       closing (ended outright when the host has not answered the close within a second), then
//       again at once, until SIGTERM. Prints {connects, upgraded} then (connections tried; upgraded).
//   node flood_peers.mjs owner JOB   {url, local, code, tries, everyMs, timeoutMs}
//       `tries` times, `everyMs` apart: TCP connect, 100 ms as on a slow network, the upgrade, the
//       pairing code; then waits for the host's answer. A line per try: {answer, ms} (ms from the
//       connect to the answer; answer: the answer's type, or why there was none).
import net from 'node:net';
import { WebSocket } from 'ws';

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const [mode, jobText] = process.argv.slice(2);
const job = JSON.parse(jobText ?? '{}');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (mode === 'flood') {
  const tally = { connections: 0, closedByHost: 0, openAtEnd: 0, failedConnects: 0, megabytes: 0 };
  const text = 'x'.repeat(job.size);
  const open = new Set();
  let writing = true;
  let written = 0;
  const report = () => {
    tally.openAtEnd = open.size;
    tally.megabytes = Math.round(written / 1e6);
    out(tally);
    process.exit(0);
  };
  process.on('SIGTERM', report);
  const peer = (local) =>
    new Promise((done) => {
      const ws = new WebSocket(job.url, { localAddress: local, handshakeTimeout: 10000, perMessageDeflate: false });
      let upgraded = false;
      // Keeps two texts' worth queued on the socket: the next ones go as the earlier ones leave.
      let queued = 0;
      const pump = () => {
        while (writing && ws.readyState === WebSocket.OPEN && queued < 2) {
          queued += 1;
          ws.send(text, (err) => {
            queued -= 1;
            if (!err) written += job.size;
            if (queued === 0) setImmediate(pump);
          });
        }
      };
      ws.on('open', () => {
        upgraded = true;
        tally.connections += 1;
        open.add(ws);
        pump();
      });
      ws.on('error', () => {});
      ws.on('close', () => {
        if (upgraded) tally.closedByHost += 1;
        else tally.failedConnects += 1;
        open.delete(ws);
        done();
      });
    });
  const run = async (local) => {
    while (writing) {
      await peer(local);
      if (writing) await sleep(0);
    }
  };
  for (const local of job.locals) run(local);
  await sleep(job.seconds * 1000);
  writing = false;
  const until = Date.now() + (job.drainSeconds ?? 15) * 1000;
  while (open.size && Date.now() < until) await sleep(50);
  report();
} else if (mode === 'connects') {
  const target = new URL(job.url);
  let connects = 0;
  let going = true;
  const one = (local) => {
    if (!going) return;
    const socket = net.connect({ host: target.hostname, port: Number(target.port), localAddress: local });
    socket.on('connect', () => (connects += 1));
    socket.on('error', () => {});
    socket.on('close', () => setImmediate(() => one(local)));
  };
  for (let n = 0; n < job.parallel; n++) one(job.locals[n % job.locals.length]);
  await sleep(job.seconds * 1000);
  going = false;
  out({ connects });
  process.exit(0);
} else if (mode === 'swarm') {
  const tally = { connects: 0, upgraded: 0 };
  process.on('SIGTERM', () => {
    out(tally);
    process.exit(0);
  });
  const once = (local) =>
    new Promise((done) => {
      tally.connects += 1;
      const ws = new WebSocket(job.url, { localAddress: local, handshakeTimeout: 10000, perMessageDeflate: false });
      ws.on('open', () => {
        tally.upgraded += 1;
        for (let n = 0; n < job.texts; n++) ws.send('hello');
        ws.close();
        setTimeout(() => ws.terminate(), 1000).unref();
      });
      ws.on('error', () => {});
      ws.on('close', done);
    });
  const loop = async (local) => {
    for (;;) await once(local);
  };
  for (const local of job.locals) for (let n = 0; n < job.per; n++) loop(local);
} else if (mode === 'owner') {
  for (let n = 0; n < job.tries; n++) {
    const started = Date.now();
    let tcp = null; // ms to the TCP connection
    const line = await new Promise((done) => {
      const finish = (answer) => {
        done({ answer, ms: Date.now() - started, tcp });
      };
      const timer = setTimeout(() => finish('no answer in time'), job.timeoutMs ?? 15000);
      const socket = net.connect({ host: new URL(job.url).hostname, port: Number(new URL(job.url).port), localAddress: job.local });
      socket.on('error', (e) => {
        clearTimeout(timer);
        finish(`connect: ${e.message}`);
      });
      socket.on('connect', async () => {
        tcp = Date.now() - started;
        await sleep(100);
        const ws = new WebSocket(job.url, { createConnection: () => socket, perMessageDeflate: false });
        let answered = false;
        ws.on('open', () => ws.send(JSON.stringify({ type: 'veldra-fenn.pair', code: job.code })));
        ws.on('message', (data) => {
          if (answered) return;
          answered = true;
          clearTimeout(timer);
          let type;
          try {
            type = JSON.parse(data.toString()).type;
          } catch {
            type = data.toString();
          }
          finish(type);
          ws.close();
        });
        ws.on('error', () => {});
        ws.on('close', () => {
          if (answered) return;
          clearTimeout(timer);
          finish('closed without answer');
        });
      });
    });
    out(line);
    if (n + 1 < job.tries) await sleep(job.everyMs ?? 0);
  }
  process.exit(0);
} else {
  console.error('usage: flood_peers.mjs flood JOB | connects JOB | swarm JOB | owner JOB');
  process.exit(2);
}
