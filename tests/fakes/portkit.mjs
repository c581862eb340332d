// Loopback ports for the Node test peers, without a window in which someone else takes them (the
// same kit as tests/fakes/portkit.py and tests/testkit/ports_testkit.hpp):
//
// adoptPorts(count, host)   for a library that must be told its port before it listens (an
//                           example server reading its port from the environment, an emulator
//                           taking one in its options): listens on `count` ports the system picks,
//                           and hands each listening socket over to the first server of this
//                           process that is asked to listen on that port number. Resolves to
//                           { ports, listening }: `listening` settles once every one of them has
//                           been taken over and listens, or fails with the server's error.
// holdPort()                a port held bound, never listening, by a child of portkit.py (Node has
//                           no bound socket that does not listen) until release() or the end of
//                           this process: nobody else is given it and connections to it are
//                           refused until a server told it listens there. Resolves to
//                           { port, release() }.
// ownsListener(pid, port)   whether that process (or one below it) listens on the port, from
//                           /proc/net/tcp{,6} and its open files: waiting for a child to listen
//                           waits for that child, not for whatever process holds the port.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

const listenOn = (host) =>
  new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, host, () => resolve(server));
  });

// The listening sockets waiting to be taken over, by port, and the one patch that hands them out.
const adoptable = new Map();
let patched = false;

function patchListen() {
  if (patched) return;
  patched = true;
  const original = net.Server.prototype.listen;
  net.Server.prototype.listen = function listen(...args) {
    const first = args[0];
    const port = Number(first !== null && typeof first === 'object' ? first.port : first);
    const waiting = adoptable.get(port);
    if (!waiting) return original.apply(this, args);
    adoptable.delete(port);
    this.once('listening', () => waiting.resolve());
    this.once('error', (e) => waiting.reject(e));
    const callback = typeof args[args.length - 1] === 'function' ? args[args.length - 1] : undefined;
    // The listening socket itself, not its number: the port never stands free.
    return callback ? original.call(this, waiting.server, callback) : original.call(this, waiting.server);
  };
}

export async function adoptPorts(count, host = '127.0.0.1') {
  patchListen();
  const ports = [];
  const taken = [];
  for (let i = 0; i < count; i++) {
    const server = await listenOn(host);
    const waiting = { server, ...deferred() };
    ports.push(server.address().port);
    adoptable.set(server.address().port, waiting);
    taken.push(waiting.promise);
  }
  return { ports, listening: Promise.all(taken).then(() => undefined) };
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

export function holdPort() {
  return new Promise((resolve, reject) => {
    // It holds the port until it is stopped or this process ends.
    const child = spawn('python3', [here + 'portkit.py', 'hold'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`portkit.py hold ended with status ${code}`)));
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      child.removeAllListeners('exit');
      child.stdout.destroy();
      child.unref();
      const port = Number(text.trim());
      if (!(port > 0)) return reject(new Error(`portkit.py hold printed ${JSON.stringify(text)}`));
      const ended = new Promise((done) => child.once('exit', () => done()));
      resolve({ port, release: () => (child.kill(), ended) });
    });
  });
}

function listeningInodes(port) {
  const found = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue;
      if (parseInt(fields[1].slice(fields[1].lastIndexOf(':') + 1), 16) === port) found.add(fields[9]);
    }
  }
  return found;
}

function socketInodes(pid) {
  const found = new Set();
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${p}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const target = fs.readlinkSync(`/proc/${p}/fd/${fd}`);
        if (target.startsWith('socket:[')) found.add(target.slice(8, -1));
      } catch {
        // closed meanwhile
      }
    }
    try {
      for (const task of fs.readdirSync(`/proc/${p}/task`)) {
        const children = fs.readFileSync(`/proc/${p}/task/${task}/children`, 'utf8');
        todo.push(...children.split(/\s+/).filter(Boolean).map(Number));
      }
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

export function ownsListener(pid, port) {
  // The table first: a socket it lists as listening is already among the process's files.
  const listening = listeningInodes(port);
  if (listening.size === 0) return false;
  const mine = socketInodes(pid);
  for (const inode of listening) if (mine.has(inode)) return true;
  return false;
}
