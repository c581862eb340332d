// Loopback SMTP server for the mail tests: implicit TLS, AUTH PLAIN/LOGIN with one user, every
// accepted message kept raw in the spool folder and delivered into the user's Maildir INBOX.
//   node smtp_sink.mjs CONFIG.json   (prints {"port": N} once listening; ends when stdin closes)
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let counter = 0;

const server = new SMTPServer({
  secure: true,
  key: fs.readFileSync(config.key),
  cert: fs.readFileSync(config.cert),
  authMethods: ['PLAIN', 'LOGIN'],
  disabledCommands: ['STARTTLS'],
  logger: false,
  onAuth(auth, session, callback) {
    if (auth.username === config.user && auth.password === config.password) return callback(null, { user: auth.username });
    return callback(new Error('Invalid username or password'));
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const raw = Buffer.concat(chunks);
      const n = ++counter;
      const name = `${Date.now()}.${process.pid}_${n}.localhost`;
      fs.writeFileSync(path.join(config.spool, `${String(n).padStart(4, '0')}.eml`), raw);
      fs.appendFileSync(
        path.join(config.spool, 'envelopes.jsonl'),
        JSON.stringify({ n, from: session.envelope.mailFrom.address, to: session.envelope.rcptTo.map((r) => r.address) }) + '\n',
      );
      // Deliver: write into tmp, then rename into new (the Maildir rule), so IMAP sees whole files only.
      const tmp = path.join(config.maildir, 'tmp', name);
      fs.writeFileSync(tmp, raw);
      fs.renameSync(tmp, path.join(config.maildir, 'new', name));
      callback();
    });
  },
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.server.address().port }) + '\n');
});
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
