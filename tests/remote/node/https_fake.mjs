// A loopback HTTPS server for the control-plane tests. Prints {"port":N,"pid":P}.
//   /echo            answers {method, headers, body} of the request
//   /status/N        answers status N with a body
//   /redirect        302 to /echo
//   /declared/N      declares a length of N bytes and sends N bytes
//   /stream/N        sends N bytes in 64 KiB chunks without a declared length
//   /bad-utf8        a body with invalid UTF-8
//   /cf-ray/KIND     "plain" | "high" (a byte above 0x7E) | "none"
//   /slow            answers after 3 seconds
import fs from 'node:fs';
import https from 'node:https';

const opts = JSON.parse(process.argv[2]);
const server = https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) }, (req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    const parts = req.url.split('/').filter(Boolean);
    switch (parts[0]) {
      case 'echo': {
        const text = JSON.stringify({ method: req.method, headers: req.headers, body, httpVersion: req.httpVersion });
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(text);
      }
      case 'status':
        res.writeHead(Number(parts[1]));
        return res.end('status body');
      case 'redirect':
        res.writeHead(302, { location: '/echo' });
        return res.end('moved');
      case 'declared': {
        const n = Number(parts[1]);
        res.writeHead(200, { 'content-length': n });
        return res.end(Buffer.alloc(n, 'a'));
      }
      case 'stream': {
        let left = Number(parts[1]);
        res.writeHead(200);
        const chunk = Buffer.alloc(65536, 'b');
        const pump = () => {
          while (left > 0) {
            const n = Math.min(left, chunk.length);
            left -= n;
            if (!res.write(chunk.subarray(0, n))) return res.once('drain', pump);
          }
          res.end();
        };
        return pump();
      }
      case 'bad-utf8':
        res.writeHead(200);
        return res.end(Buffer.from([0x61, 0xff, 0x62, 0xc3]));
      case 'cf-ray': {
        const headers = {};
        if (parts[1] === 'plain') headers['cf-ray'] = '8a1b2c3d4e5f-AMS';
        if (parts[1] === 'high') headers['cf-ray'] = Buffer.from([0x61, 0xe9]).toString('latin1');
        res.writeHead(200, headers);
        return res.end('ok');
      }
      case 'slow':
        return setTimeout(() => { res.writeHead(200); res.end('late'); }, 3000);
      default:
        res.writeHead(404);
        return res.end('none');
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, pid: process.pid }) + '\n');
});
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500);
setTimeout(() => process.exit(0), 120000);
