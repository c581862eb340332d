// Starts the Telegram Bot API emulator on loopback and prints "PORT <n>": on the port given as the
// first argument (a service started again where it was), else on a free one.
const net = require('net');
const TelegramServer = require('telegram-test-api');

async function serve(port) {
  const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 60 });
  await server.start();
  process.stdout.write(`PORT ${port}\n`);
}

const wanted = Number(process.argv[2] || 0);
if (wanted > 0) {
  serve(wanted);
} else {
  const probe = net.createServer();
  probe.listen(0, '127.0.0.1', () => {
    const { port } = probe.address();
    probe.close(() => serve(port));
  });
}

// Ends with the test that started it (a crashed test leaves no orphan).
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
