// Front-end database access: SQL sessions the back-end keeps open for the page, the one shared
// application-database session, front-end transactions, the pause gate sync uses to stop
// front-end writes, and the key-value settings.
import type { Env, Transport } from "../platform";

export type Row = Record<string, unknown>;
export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId?: number | null;
}

// ---- pause gate ----

// Counts the statements in flight and the pauses in force. A pause waits for the statements in
// flight; statements issued during a pause wait for the resume.
export class PauseGate {
  private active = 0;
  private pauses = 0;
  private waitingOps: Array<() => void> = [];
  private waitingPausers: Array<() => void> = [];

  get activeCount() {
    return this.active;
  }
  get pauseCount() {
    return this.pauses;
  }

  async acquire(): Promise<() => void> {
    while (this.pauses > 0) await new Promise<void>((r) => this.waitingOps.push(r));
    this.active += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.active -= 1;
      if (this.active === 0) for (const wake of this.waitingPausers.splice(0)) wake();
    };
  }

  async pause(): Promise<void> {
    this.pauses += 1;
    if (this.pauses !== 1) return;
    while (this.active > 0) await new Promise<void>((r) => this.waitingPausers.push(r));
  }

  resume(): void {
    this.pauses = Math.max(0, this.pauses - 1);
    if (this.pauses === 0) for (const wake of this.waitingOps.splice(0)) wake();
  }
}

// ---- transaction lock ----

class TransactionLock {
  running: Promise<void> | null = null;
  token: symbol | null = null;

  // Waits until no transaction runs (unless `token` is the running one's).
  async waitFor(token?: symbol): Promise<void> {
    while (this.running && this.token !== token) await this.running;
  }
}

// Process-wide state shared by every session of the page.
export class DbContext {
  readonly gate = new PauseGate();
  readonly txLock = new TransactionLock();
  constructor(
    readonly transport: Transport,
    readonly env?: Env,
  ) {}
}

// ---- sessions ----

export interface SqlRunner {
  select<T extends Row = Row>(sql: string, values?: unknown[]): Promise<T[]>;
  execute(sql: string, values?: unknown[]): Promise<ExecuteResult>;
}

export class SqlSession implements SqlRunner {
  private closed = false;
  // The back-end this session's statements go to, for the writes it keeps to itself.
  readonly transport: Transport;
  constructor(
    private readonly ctx: DbContext,
    readonly sessionId: string,
    readonly path: string,
  ) {
    this.transport = ctx.transport;
  }

  get isClosed() {
    return this.closed;
  }

  // The rows' columns are the ones the caller's SQL names, which is why the caller gives their type.
  private async run<T>(
    cmd: "sqlite_select" | "sqlite_execute",
    sql: string,
    values: unknown[] | undefined,
    token?: symbol,
  ): Promise<T> {
    await this.ctx.txLock.waitFor(token);
    const release = await this.ctx.gate.acquire();
    try {
      return (await this.ctx.transport.invoke(cmd, { sessionId: this.sessionId, sql, values: values ?? [] })) as T;
    } finally {
      release();
    }
  }

  select<T extends Row = Row>(sql: string, values?: unknown[]): Promise<T[]> {
    return this.run<T[]>("sqlite_select", sql, values);
  }
  execute(sql: string, values?: unknown[]): Promise<ExecuteResult> {
    return this.run<ExecuteResult>("sqlite_execute", sql, values);
  }
  selectWithinTransaction<T extends Row = Row>(token: symbol, sql: string, values?: unknown[]): Promise<T[]> {
    return this.run<T[]>("sqlite_select", sql, values, token);
  }
  executeWithinTransaction(token: symbol, sql: string, values?: unknown[]): Promise<ExecuteResult> {
    return this.run<ExecuteResult>("sqlite_execute", sql, values, token);
  }

  async close(): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    await this.ctx.transport.invoke("sqlite_close", { sessionId: this.sessionId });
  }

  // Runs `body` in one BEGIN IMMEDIATE ... COMMIT; any error rolls back and is thrown again.
  // Transactions do not nest: the body uses only the view it is given.
  async transaction<T>(body: (tx: SqlRunner) => Promise<T>): Promise<T> {
    const lock = this.ctx.txLock;
    await lock.waitFor();
    while (lock.running) await lock.waitFor();
    let finish!: () => void;
    lock.running = new Promise<void>((r) => (finish = r));
    const token = Symbol("sqlite-transaction");
    lock.token = token;
    const view: SqlRunner = {
      select: (sql, values) => this.selectWithinTransaction(token, sql, values),
      execute: (sql, values) => this.executeWithinTransaction(token, sql, values),
    };
    try {
      await view.execute("BEGIN IMMEDIATE");
      let result: T;
      try {
        result = await body(view);
        await view.execute("COMMIT");
      } catch (err) {
        await view.execute("ROLLBACK").catch(() => {});
        throw err;
      }
      return result;
    } finally {
      lock.token = null;
      lock.running = null;
      finish();
    }
  }
}

// Runs `body` in one transaction when `db` can open one (an application-database session), else
// on `db` itself (a transaction's own view, or a runner of a test).
export function runInTransaction<T>(db: SqlRunner, body: (tx: SqlRunner) => Promise<T>): Promise<T> {
  const session = db as Partial<Pick<SqlSession, "transaction">>;
  return session.transaction ? session.transaction(body) : body(db);
}

export async function openDatabase(
  ctx: DbContext,
  path: string,
  staleSessionReplacementKey?: string | null,
): Promise<SqlSession> {
  const opened = await ctx.transport.invoke("sqlite_open", {
    path,
    staleSessionReplacementKey: staleSessionReplacementKey ?? null,
  });
  return new SqlSession(ctx, typeof opened === "string" ? opened : opened.sessionId, path);
}

// ---- the shared application database ----

export const APP_DB_PATH = "sqlite:veldra-fenn.db";
export const APP_DB_REPLACEMENT_KEY = "app-db";

export interface PrepareReport {
  legacyMigrationsRequired?: boolean;
  currentVersion?: number;
  [k: string]: unknown;
}

export type LegacyRunner = (db: SqlSession) => Promise<void>;

export class AppDatabase {
  private opening: Promise<SqlSession> | null = null;
  private session: SqlSession | null = null;

  constructor(
    readonly ctx: DbContext,
    private readonly legacy: LegacyRunner,
    private readonly allowNewer = false,
  ) {}

  prepare(): Promise<PrepareReport> {
    return this.ctx.transport.invoke("app_db_prepare", { allowNewerMigrationVersion: this.allowNewer });
  }

  // The shared session, opened on first use; concurrent first callers share one opening, and a
  // failed opening leaves nothing cached so the next call starts again.
  get(): Promise<SqlSession> {
    if (this.session) return Promise.resolve(this.session);
    if (!this.opening) {
      this.opening = this.open().then(
        (s) => {
          this.session = s;
          this.opening = null;
          return s;
        },
        (err) => {
          this.opening = null;
          throw err;
        },
      );
    }
    return this.opening;
  }

  private async open(): Promise<SqlSession> {
    const report = await this.prepare();
    const db = await openDatabase(this.ctx, APP_DB_PATH, APP_DB_REPLACEMENT_KEY);
    await db.execute("PRAGMA foreign_keys=ON");
    if (!report.legacyMigrationsRequired) return db;
    await this.legacy(db);
    const again = await this.prepare();
    if (again.legacyMigrationsRequired)
      throw new Error("The app database could not be brought up to the version this app starts from.");
    return db;
  }
}

// ---- pause for sync ----

// ---- settings ----

export const SETTING_CHANGED_EVENT = "veldraorlix:setting-changed";

export async function getSetting<T = unknown>(db: SqlRunner, key: string): Promise<T | null> {
  const rows = await db.select<{ value: string }>("SELECT value FROM settings WHERE key = $1", [key]);
  if (rows.length === 0) return null;
  return JSON.parse(rows[0].value) as T;
}

export async function setSetting(db: SqlRunner, env: Env | undefined, key: string, value: unknown): Promise<void> {
  await db.execute(
    "INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
    [key, JSON.stringify(value)],
  );
  env?.dispatch(SETTING_CHANGED_EVENT, { key, value });
}

export async function deleteSetting(db: SqlRunner, env: Env | undefined, key: string): Promise<void> {
  await db.execute("DELETE FROM settings WHERE key = $1", [key]);
  env?.dispatch(SETTING_CHANGED_EVENT, { key, value: null });
}

// The smallest text above every text that starts with `prefix`, or null when there is none.
export function prefixSuccessor(prefix: string): string | null {
  const points = Array.from(prefix, (c) => c.codePointAt(0) as number);
  for (let i = points.length - 1; i >= 0; i--) {
    if (points[i] < 0x10ffff) {
      let next = points[i] + 1;
      if (next >= 0xd800 && next <= 0xdfff) next = 0xe000; // surrogates are not characters
      return String.fromCodePoint(...points.slice(0, i), next);
    }
  }
  return null;
}

export async function listSettingKeys(db: SqlRunner, prefix: string): Promise<string[]> {
  const upper = prefix === "" ? null : prefixSuccessor(prefix);
  const rows =
    upper === null
      ? await db.select<{ key: string }>("SELECT key FROM settings WHERE key >= $1 ORDER BY key ASC", [prefix])
      : await db.select<{ key: string }>("SELECT key FROM settings WHERE key >= $1 AND key < $2 ORDER BY key ASC", [
          prefix,
          upper,
        ]);
  return rows.map((r) => r.key);
}

// ---- SQL conventions ----

export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`;
}

// "$start, $start+1, ..." for a list of `count` values.
export function placeholders(count: number, start = 1): string {
  return Array.from({ length: count }, (_, i) => `$${start + i}`).join(", ");
}

const ZONED = /(?:[zZ]|[+-]\d{2}:?\d{2})$/;
const NAIVE = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?)$/;

// A stored timestamp in the form the clock parser reads: a zone-less one is UTC.
export function normalizeTimestamp(text: string): string {
  const t = text.trim();
  if (t === "" || ZONED.test(t)) return t;
  const m = NAIVE.exec(t);
  return m ? `${m[1]}T${m[2]}Z` : t;
}

// Milliseconds since the epoch, or 0 when the text is no time.
export function parseTimestamp(text: string | null | undefined): number {
  if (!text) return 0;
  const ms = Date.parse(normalizeTimestamp(text));
  return Number.isFinite(ms) ? ms : 0;
}

export const NOW_SQL = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
