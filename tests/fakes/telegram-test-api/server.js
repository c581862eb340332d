// Starts the Telegram Bot API emulator on a free loopback port and prints "PORT <n>".
const net = require('net');
const TelegramServer = require('telegram-test-api');

const probe = net.createServer();
probe.listen(0, '127.0.0.1', async () => {
  const { port } = probe.address();
  probe.close(async () => {
    const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 60 });
    await server.start();
    process.stdout.write(`PORT ${port}\n`);
  });
});

// Ends with the test that started it (a crashed test leaves no orphan).
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
