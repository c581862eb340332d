// Runs the SDK's JSON-response example server on a port the system picks (the example itself
// always listens on 3000) and prints "vf-port <port>" once it listens.
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (first, ...rest) {
  if (first === 3000) {
    this.once('listening', () => console.log(`vf-port ${this.address().port}`));
    first = 0;
  }
  return listen.call(this, first, ...rest);
};

const here = path.dirname(fileURLToPath(import.meta.url));
await import(path.join(here, 'node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/jsonResponseStreamableHttp.js'));
