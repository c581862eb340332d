import assert from "node:assert/strict";
import { test } from "node:test";
import { CloudClient, CloudRequestError, FAILURE_TEXTS, isSessionFailure } from "../src/cloud/api";
import { FakeTransport } from "./support/fake";

type Answer = { ok?: boolean; status: number; bodyText: string; cfRay?: string } | { fail: unknown };

function client(answers: Answer[]) {
  const logs: Array<[string, string]> = [];
  const t = new FakeTransport({
    control_plane_http_request: () => {
      const a = answers.shift();
      if (!a) throw new Error("no more answers");
      if ("fail" in a) throw a.fail;
      return { ok: a.status < 300, ...a };
    },
  });
  const c = new CloudClient({ transport: t, log: (_l, _t, event) => logs.push([_l, event]), now: () => 0 });
  return {
    c,
    t,
    logs,
    sent: () => t.named("control_plane_http_request").map((x) => x.args.input as Record<string, unknown>),
  };
}

const BASE = "https://cloud.test/base";

test("retry rules: which requests get a second attempt", async () => {
  // A GET meeting a 503 is tried once more and returns the second answer.
  const a = client([
    { status: 503, bodyText: "" },
    { status: 200, bodyText: '{"v":2}' },
  ]);
  assert.deepEqual(await a.c.request(BASE, "api/app/session", { token: "tok" }), { v: 2 });
  assert.equal(a.logs.filter(([, e]) => e === "request_retrying").length, 1);
  const first = a.sent()[0];
  assert.equal(first.url, "https://cloud.test/base/api/app/session");
  assert.equal((first.headers as Record<string, string>).Authorization, "Bearer tok");
  assert.equal((first.headers as Record<string, string>)["x-veldra-orlix-db-migration-version"], "79");
  assert.equal(first.timeoutMs, 30000);

  // A commit answered 503 fails at once with the status text.
  const b = client([
    { status: 503, bodyText: "" },
    { status: 200, bodyText: "{}" },
  ]);
  await assert.rejects(
    b.c.request(BASE, "api/app/sync/commit", { method: "POST", body: { a: 1 } }),
    (e: CloudRequestError) => e.message === "Request failed with status 503" && e.status === 503,
  );
  assert.equal(b.sent().length, 1);
  assert.equal((b.sent()[0].headers as Record<string, string>)["Content-Type"], "application/json");

  // Non-JSON on the exchange is retried; on a GET it fails at once.
  const c = client([
    { status: 200, bodyText: "<html>" },
    { status: 200, bodyText: '{"token":"t"}' },
  ]);
  assert.deepEqual(await c.c.request(BASE, "/api/app/exchange", { method: "POST", body: {} }), { token: "t" });
  const d = client([
    { status: 200, bodyText: "<html>" },
    { status: 200, bodyText: "{}" },
  ]);
  await assert.rejects(d.c.request(BASE, "api/app/devices"), { message: FAILURE_TEXTS.response });
  assert.equal(d.sent().length, 1);

  // Transport failures are retried when an attempt is left; configuration failures are not.
  const e = client([
    { fail: JSON.stringify({ kind: "timeout", message: " ", details: "x" }) },
    { status: 200, bodyText: "[]" },
  ]);
  assert.deepEqual(await e.c.request(BASE, "api/app/devices"), []);
  const f = client([{ fail: JSON.stringify({ kind: "timeout", message: "", details: "" }) }]);
  await assert.rejects(f.c.request(BASE, "api/app/sign-out", { method: "POST" }), { message: FAILURE_TEXTS.timeout });
  const g = client([
    { fail: JSON.stringify({ kind: "configuration", message: "bad proxy", details: "" }) },
    { status: 200, bodyText: "{}" },
  ]);
  await assert.rejects(g.c.request(BASE, "api/app/devices"), { message: "bad proxy" });
  assert.equal(g.sent().length, 1);
  const h = client([{ fail: "something odd" }]);
  await assert.rejects(
    h.c.request(BASE, "api/app/sign-out", { method: "POST" }),
    (err: CloudRequestError) => err.kind === "transport" && err.message === "something odd",
  );
});

test("error answers become user texts", async () => {
  const cases: Array<[string, string]> = [
    ['{"error":"  Device not found  "}', "Device not found"],
    ["   ", "Request failed with status 404"],
    ['{"error":"   "}', "Request failed with status 404"],
    ["[1,2]", "Request failed with status 404"],
    ["x".repeat(800), "x".repeat(500)],
  ];
  for (const [body, text] of cases) {
    const a = client([{ status: 404, bodyText: body }]);
    await assert.rejects(
      a.c.request(BASE, "api/app/devices/x/revoke", { method: "POST" }),
      (e: CloudRequestError) => e.message === text && e.status === 404,
    );
  }
  const s = client([{ status: 401, bodyText: '{"error":"nope"}' }]);
  const err = await s.c.request(BASE, "api/app/session").catch((e) => e);
  assert.equal(isSessionFailure(err), true);
  assert.equal(isSessionFailure(new Error("The App Session is invalid or expired.")), true);
  assert.equal(isSessionFailure(new CloudRequestError("x", 403)), false);
});

test("addresses that are not plain https are refused before anything is sent", async () => {
  for (const base of ["http://cloud.test/", "https://user:pw@cloud.test/", "not a url"]) {
    const a = client([{ status: 200, bodyText: "{}" }]);
    await assert.rejects(a.c.request(base, "api/app/session"), {
      message: "Zudori Didu Rozaz is not configured correctly.",
    });
    assert.equal(a.sent().length, 0);
  }
});

test("object-store transfers: texts for network failures and error statuses", async () => {
  const t = new FakeTransport({
    "plugin:http|fetch": () => {
      throw "connection refused";
    },
  });
  const c = new CloudClient({ transport: t });
  await assert.rejects(c.upload("https://r2.test/o?sig=1", new Uint8Array([1])), {
    message:
      "Data Sync upload failed before reaching R2. Verify the R2 bucket CORS policy allows this app origin and that the presigned URL is still valid. (connection refused)",
  });
  const done = new Uint8Array([1]);
  const t2 = new FakeTransport({
    "plugin:http|fetch": () => 1,
    "plugin:http|fetch_send": () => ({ status: 403, statusText: "Forbidden", url: "u", headers: [], rid: 1 }),
    "plugin:http|fetch_read_body": () => Buffer.from(done).toString("base64"),
  });
  await assert.rejects(new CloudClient({ transport: t2 }).download("https://r2.test/o"), {
    message: "Download failed with status 403",
  });
});
