// Starts the Telegram Bot API emulator on loopback and prints "PORT <n>" once it listens: on the
// port given as the first argument (a service started again where it was, on a port its test
// holds), else on one the system picks (the emulator must be told its port, so it is handed a
// socket already listening there: tests/fakes/portkit.mjs).
const TelegramServer = require('telegram-test-api');

async function main() {
  let port = Number(process.argv[2] || 0);
  let listening = Promise.resolve();
  if (!(port > 0)) {
    const { adoptPorts } = await import('../portkit.mjs');
    ({ ports: [port], listening } = await adoptPorts(1, '127.0.0.1'));
  }
  const server = new TelegramServer({ port, host: '127.0.0.1', storeTimeout: 60 });
  await server.start();
  await listening;
  process.stdout.write(`PORT ${port}\n`);
}

main().catch((e) => {
  console.error(`telegram emulator: ${e.message}`);
  process.exit(1);
});

// Ends with the test that started it (a crashed test leaves no orphan).
const parent = process.ppid;
setInterval(() => {
  if (process.ppid !== parent) process.exit(0);
}, 500).unref();
