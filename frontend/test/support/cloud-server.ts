// The in-memory cloud behind real HTTPS on loopback: the service's endpoints under /api/app, the
// relay's pairing endpoints under /api/remote and the object store under /r2, with a throw-away
// certificate authority the back-end trusts through VF_TEST_EXTRA_CA_FILE.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CloudRequestError } from "../../src/cloud/api";
import type { FakeCloud } from "./fake-cloud";

export interface TestCa {
  dir: string;
  ca: string;
  cert: string;
  key: string;
  remove(): void;
}

export function makeTestCa(): TestCa {
  const dir = mkdtempSync(join(tmpdir(), "vf-cloud-ca-"));
  const run = (args: string[]) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  writeFileSync(join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run([
    "req",
    "-x509",
    "-newkey",
    "rsa:2048",
    "-nodes",
    "-keyout",
    "ca.key",
    "-out",
    "ca.pem",
    "-days",
    "1",
    "-subj",
    "/CN=vf-test-ca",
  ]);
  run([
    "req",
    "-newkey",
    "rsa:2048",
    "-nodes",
    "-keyout",
    "server.key",
    "-out",
    "server.csr",
    "-subj",
    "/CN=127.0.0.1",
  ]);
  run([
    "x509",
    "-req",
    "-in",
    "server.csr",
    "-CA",
    "ca.pem",
    "-CAkey",
    "ca.key",
    "-CAcreateserial",
    "-out",
    "server.pem",
    "-days",
    "1",
    "-extfile",
    "ext.cnf",
  ]);
  return {
    dir,
    ca: join(dir, "ca.pem"),
    cert: join(dir, "server.pem"),
    key: join(dir, "server.key"),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

export interface CloudServer {
  url: string;
  server: Server;
  requests: string[];
  stop(): Promise<void>;
}

export async function startCloudServer(cloud: FakeCloud, ca: TestCa): Promise<CloudServer> {
  const svc = cloud.service() as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>;
  const requests: string[] = [];
  const server = createServer({ cert: readFileSync(ca.cert), key: readFileSync(ca.key) }, (req, res) => {
    if ((req as unknown as { handled?: boolean }).handled) return;
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url ?? "/", "https://127.0.0.1");
      const path = url.pathname;
      requests.push(`${req.method} ${path}`);
      const token = (req.headers.authorization ?? "").replace(/^Bearer /, "") || null;
      const send = (status: number, value: unknown) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(value ?? {}));
      };
      try {
        if (path.startsWith("/r2/")) {
          const key = `${cloud.objectBase}/${path.slice(4)}`;
          if (req.method === "PUT") {
            cloud.blobs.set(key, new Uint8Array(body));
            res.writeHead(200).end();
          } else {
            const m = cloud.manifests.find((x) => x.downloadUrl === key);
            const bytes = (m && cloud.tamper?.(m)) ?? cloud.blobs.get(key);
            if (!bytes) res.writeHead(404).end();
            else res.writeHead(200, { "content-type": "application/octet-stream" }).end(Buffer.from(bytes));
          }
          return;
        }
        const json = body.length ? JSON.parse(body.toString("utf8")) : undefined;
        const m = (re: RegExp) => path.match(re);
        let out: unknown;
        let r: RegExpMatchArray | null;
        if (path === "/api/app/exchange") out = await svc.exchange(json);
        else if (path === "/api/app/session") out = await svc.session(token);
        else if (path === "/api/app/sign-out") out = await svc.signOut(token);
        else if (path === "/api/app/ai/promos") out = await svc.promos(token);
        else if ((r = m(/^\/api\/app\/ai\/promos\/([^/]+)\/(accept|reset)$/)) && req.method === "POST")
          out = await (r[2] === "accept" ? svc.acceptPromo : svc.resetPromo)(token, decodeURIComponent(r[1]));
        else if (path === "/api/app/extension-authoring/application")
          out =
            req.method === "POST" ? await svc.submitAuthorApplication(token, json) : await svc.authorApplication(token);
        else if (path === "/api/app/extension-authoring/sign" && req.method === "POST")
          out = await svc.signExtension(token, json);
        else if (path === "/api/remote/pair" && req.method === "POST") out = await svc.pairRemote(json);
        else if (path === "/api/remote/mobile/token" && req.method === "POST") out = await svc.remoteMobileToken(token);
        else if (path === "/api/app/devices" && req.method === "GET") out = await svc.devices(token);
        else if (path === "/api/app/keys/materials") out = await svc.keyMaterials(token);
        else if (path === "/api/app/keys/bootstrap") out = await svc.bootstrap(token, json);
        else if (path === "/api/app/keys/proof") out = await svc.proof(token, json);
        else if (path === "/api/app/devices/self/recover") out = await svc.recoverSelf(token, json);
        else if ((r = m(/^\/api\/app\/devices\/([^/]+)\/approve$/)))
          out = await svc.approve(token, decodeURIComponent(r[1]), json);
        else if ((r = m(/^\/api\/app\/devices\/([^/]+)\/revoke$/)))
          out = await svc.revoke(token, decodeURIComponent(r[1]));
        else if ((r = m(/^\/api\/app\/devices\/([^/]+)$/)) && req.method === "DELETE")
          out = await svc.remove(token, decodeURIComponent(r[1]));
        else if (path === "/api/app/sync/reset-account") out = await svc.resetAccount(token);
        else if (path === "/api/app/sync/prepare-upload") out = await svc.prepareUpload(token, json);
        else if (path === "/api/app/sync/commit") out = await svc.commit(token, json);
        else if (path === "/api/app/sync/commit-batch") out = await svc.commitBatch(token, json.parts);
        else if (path === "/api/app/sync/pull")
          out = {
            manifests: await svc.pull(
              token,
              Number(url.searchParams.get("afterCursor")),
              Number(url.searchParams.get("limit")),
            ),
          };
        else if (path === "/api/app/sync/checkpoint-status") out = await svc.checkpointStatus(token);
        else return send(404, { error: "Not found" });
        send(200, out);
      } catch (err) {
        if (err instanceof CloudRequestError) send(err.status ?? 500, { error: err.message });
        else send(500, { error: String(err) });
      }
    });
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const url = `https://127.0.0.1:${(server.address() as AddressInfo).port}`;
  cloud.objectBase = `${url}/r2`;
  return { url, server, requests, stop: () => new Promise<void>((r) => server.close(() => r())) };
}
