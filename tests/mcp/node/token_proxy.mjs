// Puts the local MCP server's bearer token on requests from a client that cannot send one (the
// conformance suite's server scenarios): `token_proxy.mjs <server-url> <authorization>` listens on a free
// loopback port, prints "PORT <port>", and forwards every request as it came (method, path, body and
// every header, Host and Origin included) with "Authorization: <authorization>" added, streaming the
// answer back. It ends when the process that started it is gone.
import http from 'node:http';

const [target, authorization] = process.argv.slice(2);
const upstream = new URL(target);
const parent = process.ppid;
setInterval(() => { try { process.kill(parent, 0); } catch { process.exit(0); } }, 500).unref();

const server = http.createServer((req, res) => {
  const headers = { ...req.headers, authorization };
  const forward = http.request({ host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers,
    setHost: false }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  forward.on('error', (e) => {
    if (!res.headersSent) res.writeHead(502);
    res.end(String(e));
  });
  req.pipe(forward);
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`PORT ${server.address().port}\n`));
