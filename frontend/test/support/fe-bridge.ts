// A transport over the fe_bridge test program: the real back-end, started headless in fresh data
// folders, reached over loopback.
//
// Front-end test kit: `frontend/test/support/` (`fake-http.ts`, `real-env.ts`, `fake-cloud.ts`,
// `cloud-server.ts` with a throw-away CA, `cloud_crypto.py`, `croniter_next.py`, `portkit.ts` for
// held ports); `startBridge`
// gives a bridge its own bus, keyring and runtime folder when asked; `tests/fakes/model_server.mjs`
// takes per-request scripts through `POST /__control`; real-window tests
// `tests/app/chat_window_test.py`, `send_window_test.py`, `agents_window_test.py` (npm
// `telegram-test-api` emulator in `tests/fakes/telegram-test-api`), `playbooks_window_test.py`,
// `mission_memory_window_test.py`, `tasks_window_test.py`, `cloud_*_window_test.py`,
// `appearance_window_test.py` (frame, 800×600 on every screen, the dark theme across a restart read
// from the screenshots' pixels with Debian's python3-pil), `folders_window_test.py`,
// `skills_window_test.py` (catalog and code-hosting fakes; the code-hosting fake's `delay` holds an
// archive back so progress shows), `shortcuts_window_test.py`, `attachments_window_test.py`,
// `history_window_test.py`, `checkpoints_window_test.py` (the file chooser answered through
// `VF_DIALOG_ANSWERS`; screenshots under `build/tests/app/`); front-end benchmarks `node
// frontend/bench/run.mjs` and `bench/chat_window_bench.py`. `frontend/test/` runs under node's test
// runner with in-memory fakes; `frontend/test-bridge/` runs the same modules against the real
// back-end through `fe_bridge`, a loopback bridge program exposing the command table and the `http`
// module.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { checkAnswer, checkArgs, checkPayload } from "../../src/contract";
import { typedTransport, type EventCallback, type Transport } from "../../src/platform/transport";
import { contractTally } from "./contract-tally";

export interface BridgeProcess {
  transport: BridgeTransport;
  home: string;
  child: ChildProcess;
  // Where it listens, and the token a further connection sends first.
  port: number;
  token: string;
  stop(): Promise<void>;
}

// Raw calls to the real back-end; `transport` is the typed seam over them, which checks every
// answer and event payload against the contract and records what it checked.
export class BridgeTransport implements Transport {
  private next = 1;
  private pending = new Map<number, { resolve(v: unknown): void; reject(e: unknown): void }>();
  private handlers = new Map<string, Set<EventCallback>>();
  calls: string[] = [];

  constructor(private readonly socket: Socket) {
    const lines = createInterface({ input: socket });
    // A back-end killed by a test may reset the connection; readline passes the socket's error on,
    // and "close" below fails whatever was waiting.
    lines.on("error", () => {});
    lines.on("line", (line) => {
      const msg = JSON.parse(line);
      if (typeof msg.event === "string") {
        for (const h of this.handlers.get(msg.event) ?? []) h({ event: msg.event, payload: msg.payload });
        return;
      }
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.value);
      else p.reject(msg.error);
    });
    socket.on("close", () => {
      for (const p of this.pending.values()) p.reject("the bridge closed");
      this.pending.clear();
    });
  }

  // One call as the page would send it, unchecked (the tests' own probes use it for names the
  // contract does not have).
  raw(cmd: string, args: unknown = {}): Promise<unknown> {
    const id = this.next++;
    this.calls.push(cmd);
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  // The same with the arguments given as JSON text: for arguments that JSON.stringify cannot write
  // (it recurses once per nesting level).
  rawText(cmd: string, argsJson: string): Promise<unknown> {
    const id = this.next++;
    this.calls.push(cmd);
    return new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.write(`{"id":${id},"cmd":${JSON.stringify(cmd)},"args":${argsJson}}\n`);
    });
  }

  // A declared call: its arguments, then its answer or its error text checked and tallied.
  private async checked(cmd: string, args: unknown, argsChecked = true): Promise<unknown> {
    if (argsChecked) checkArgs(cmd, args);
    let value: unknown;
    try {
      value = await this.raw(cmd, args);
    } catch (err) {
      contractTally.refused(cmd, err);
      throw err;
    }
    checkAnswer(cmd, value);
    contractTally.answered(cmd);
    return value;
  }

  // A declared call with arguments its declaration refuses (to see the back-end refuse them too);
  // the answer or the error text is checked and tallied like any other.
  misuse(cmd: string, args: unknown): Promise<unknown> {
    return this.checked(cmd, args, false);
  }

  private readonly typed = typedTransport({
    invoke: (cmd, args) => this.checked(cmd, args ?? {}),
    listen: async (event, handler) => {
      const set = this.handlers.get(event) ?? new Set();
      this.handlers.set(event, set);
      const checked: EventCallback = (e) => {
        checkPayload(e.event, e.payload);
        contractTally.event(e.event);
        handler(e);
      };
      set.add(checked);
      let eventId: unknown;
      try {
        eventId = await this.checked("plugin:event|listen", { event });
      } catch (err) {
        set.delete(checked);
        throw err;
      }
      return () => {
        set.delete(checked);
        void this.checked("plugin:event|unlisten", { event, eventId }).catch(() => {});
      };
    },
    emit: async (event, payload) => {
      await this.checked("plugin:event|emit", { event, payload: payload ?? null });
    },
  });
  readonly invoke: Transport["invoke"] = (...a) => this.typed.invoke(...a);
  readonly listen: Transport["listen"] = (...a) => this.typed.listen(...a);
  readonly emit: Transport["emit"] = (...a) => this.typed.emit(...a);
}

// Starts fe_bridge (VF_FE_BRIDGE) in fresh data folders; a missing program fails the test.
// `home` reuses the data folders of an earlier run (a restart); `keep` leaves them in place on stop.
// `ownKeyring` runs it on a session bus and unlocked keyring of its own (scripts/with-keyring.sh),
// with its own runtime folder; the bus address is written to <home>/bus for secret-tool. `cwd` is
// its working folder (default: this process's).
export async function startBridge(
  opts: { home?: string; keep?: boolean; ownKeyring?: boolean; env?: Record<string, string>; cwd?: string } = {},
): Promise<BridgeProcess> {
  const exe = process.env.VF_FE_BRIDGE;
  if (!exe) throw new Error("VF_FE_BRIDGE must name the fe_bridge program");
  const home = opts.home ?? mkdtempSync(join(tmpdir(), "vf-fe-bridge-"));
  const env = {
    ...process.env,
    HOME: home,
    APPDATA: join(home, "roaming"),
    LOCALAPPDATA: join(home, "local"),
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_CACHE_HOME: join(home, "cache"),
    VF_LOG: process.env.VF_LOG ?? "warn",
    ...(opts.env ?? {}),
  };
  let child: ChildProcess;
  if (opts.ownKeyring) {
    const runtime = join(home, "runtime");
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    Object.assign(env, { XDG_RUNTIME_DIR: runtime, VF_KEYRING_HOME: env.XDG_DATA_HOME });
    const script = join(process.cwd(), "..", "scripts", "with-keyring.sh");
    const inner = 'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$HOME/bus"; exec bash "$0" "$1"';
    child = spawn("dbus-run-session", ["--", "bash", "-c", inner, script, exe], {
      env,
      cwd: opts.cwd,
      stdio: ["pipe", "pipe", "inherit"],
    });
  } else {
    child = spawn(exe, [], { env, cwd: opts.cwd, stdio: ["pipe", "pipe", "inherit"] });
  }
  const first = await new Promise<{ port: number; token: string }>((resolve, reject) => {
    const rl = createInterface({ input: child.stdout! });
    rl.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`fe_bridge ended with ${code} before it listened`)));
    child.once("error", reject);
  });
  const socket = connect({ host: "127.0.0.1", port: first.port });
  await new Promise<void>((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  socket.setNoDelay(true);
  const ready = new Promise<void>((resolve) => {
    const rl = createInterface({ input: socket });
    rl.once("line", () => {
      rl.close();
      resolve();
    });
  });
  socket.write(JSON.stringify({ token: first.token }) + "\n");
  await ready;
  const transport = new BridgeTransport(socket);
  return {
    transport,
    home,
    child,
    port: first.port,
    token: first.token,
    async stop() {
      socket.destroy();
      const gone = new Promise<void>((r) => child.once("exit", () => r()));
      child.stdin?.end();
      await gone;
      if (!opts.keep) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Polls `probe` every 50 ms until it answers something truthy, failing with `what` after `ms`.
export async function until<T>(
  what: string,
  probe: () => Promise<T | null | undefined | false>,
  ms = 30_000,
): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
