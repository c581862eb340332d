// The cloud fake as a program for the real-window checks: prints {url, ca} as one JSON line,
// answers /test/calls with the operations seen, and ends when its standard input closes.
import { makeTestCa, startCloudServer } from "./cloud-server";
import { FakeCloud } from "./fake-cloud";

async function main() {
  const ca = makeTestCa();
  const cloud = new FakeCloud();
  cloud.addUser("u1", "ann@example.com", "code-a");
  cloud.addUser("u2", "bob@example.com", "code-other");
  const server = await startCloudServer(cloud, ca);
  server.server.prependListener("request", (req, res) => {
    if (req.url === "/test/calls") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(cloud.calls.map((c) => c.op)));
      (req as unknown as { handled: boolean }).handled = true;
    }
  });
  process.stdout.write(JSON.stringify({ url: server.url, ca: ca.ca }) + "\n");
  process.stdin.resume();
  process.stdin.on("end", async () => {
    await server.stop();
    ca.remove();
    process.exit(0);
  });
}
void main();
