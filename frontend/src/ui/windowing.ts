// Where the rows of a long list lie when only those near the viewport are drawn: the heights of
// the rows drawn so far (by key, so a row keeps its height when the list around it changes), an
// estimate for the others, and which rows a viewport reaches. Estimates are scaled by how the
// measured rows compared with their own estimates, so the total height converges as rows are seen.

export interface WindowRange {
  first: number;
  last: number;
}

// The last of the first `n` ascending values that is at most `value` (the first when none is).
function lastAtMost(sorted: ArrayLike<number>, n: number, value: number): number {
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (sorted[mid] <= value) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export class WindowLayout {
  private readonly measured = new Map<string, number>();
  private keys: string[] = [];
  private index = new Map<string, number>();
  private estimates: number[] = [];
  private starts = new Float64Array(1);
  private dirty = true;
  // Sums over the measured rows of their heights and of their estimates.
  private measuredSum = 0;
  private estimatedSum = 0;

  get count(): number {
    return this.keys.length;
  }

  // The rows, in order: their keys and estimated heights. Heights measured before are kept by key.
  setRows(keys: string[], estimates: number[]): void {
    this.keys = keys;
    this.estimates = estimates;
    this.index = new Map(keys.map((k, i) => [k, i]));
    this.measuredSum = 0;
    this.estimatedSum = 0;
    for (let i = 0; i < keys.length; i++) {
      const h = this.measured.get(keys[i]);
      if (h === undefined) continue;
      this.measuredSum += h;
      this.estimatedSum += estimates[i];
    }
    this.dirty = true;
  }

  // Records a drawn row's height; answers whether it differs from what the layout used.
  // A row first measured at the height it was estimated at changes nothing (rows of one height, as a
  // list of titles, are laid out once).
  measure(key: string, height: number): boolean {
    const before = this.measured.get(key);
    if (before !== undefined && Math.abs(before - height) < 0.5) return false;
    const i = this.index.get(key) ?? -1;
    const used = before ?? (i >= 0 ? this.size(i) : undefined);
    this.measured.set(key, height);
    if (i >= 0) {
      this.measuredSum += height - (before ?? 0);
      if (before === undefined) this.estimatedSum += this.estimates[i];
    }
    this.dirty = true;
    return used === undefined || Math.abs(used - height) >= 0.5;
  }

  // Forgets the heights of rows no longer in the list once more than `keep` are known (a list
  // shown again soon, such as a chat opened again, keeps its rows' heights).
  prune(keep = 20_000): void {
    if (this.measured.size <= keep) return;
    for (const k of this.measured.keys()) if (!this.index.has(k)) this.measured.delete(k);
  }

  isMeasured(key: string): boolean {
    return this.measured.has(key);
  }

  private scale(): number {
    return this.estimatedSum > 0 ? Math.min(4, Math.max(0.25, this.measuredSum / this.estimatedSum)) : 1;
  }

  size(i: number): number {
    return this.measured.get(this.keys[i]) ?? this.estimates[i] * this.scale();
  }

  private build(): void {
    if (!this.dirty) return;
    const n = this.keys.length;
    if (this.starts.length < n + 1) this.starts = new Float64Array(Math.max(n + 1, this.starts.length * 2));
    const k = this.scale();
    let at = 0;
    for (let i = 0; i < n; i++) {
      this.starts[i] = at;
      at += this.measured.get(this.keys[i]) ?? this.estimates[i] * k;
    }
    this.starts[n] = at;
    this.dirty = false;
  }

  start(i: number): number {
    this.build();
    return this.starts[Math.max(0, Math.min(i, this.keys.length))];
  }

  total(): number {
    return this.start(this.keys.length);
  }

  indexOf(key: string): number {
    return this.index.get(key) ?? -1;
  }

  keyAt(i: number): string | undefined {
    return this.keys[i];
  }

  // The row at `offset` (the last one past the end, the first one before the start).
  indexAt(offset: number): number {
    this.build();
    const n = this.keys.length;
    return n === 0 ? -1 : lastAtMost(this.starts, n, offset);
  }

  // The rows that [top, top + height] reaches, widened by `overscan` pixels on either side.
  range(top: number, height: number, overscan: number): WindowRange | null {
    if (this.keys.length === 0) return null;
    return { first: this.indexAt(top - overscan), last: this.indexAt(top + height + overscan) };
  }
}

// Groups a list's rows into blocks of consecutive rows, up to `size` each, that keep their rows as
// the list changes: a row added joins the block before it (or, at the start, the one after it) while
// that has room, else starts a block of its own, and a row moved elsewhere leaves its block for one
// at its new place. Blocks are never cut or merged, so a row stays in its block for as long as it
// keeps its place among its neighbours.
export class RowBlocks {
  // Where each block starts in the rows, and its key.
  starts: number[] = [];
  keys: string[] = [];
  private blockOf = new Map<string, string>();
  private grouped: readonly string[] = [];
  private next = 0;

  constructor(private readonly size: number) {}

  group(rows: readonly string[]): void {
    // The same rows (a streaming answer gives new items, not new rows): the same blocks.
    if (rows.length === this.grouped.length && rows.every((k, i) => k === this.grouped[i])) return;
    this.grouped = rows;
    // The runs of rows that were in one block; a block keeps its longest run, and the rows of its
    // other runs (moved there) and new rows are placed again.
    const runs: { block: string | undefined; first: number; end: number }[] = [];
    for (let i = 0; i < rows.length; i++) {
      const block = this.blockOf.get(rows[i]);
      const last = runs[runs.length - 1];
      if (last && last.block === block) last.end = i + 1;
      else runs.push({ block, first: i, end: i + 1 });
    }
    const longest = new Map<string, number>();
    runs.forEach((r, n) => {
      if (r.block === undefined) return;
      const at = longest.get(r.block);
      if (at === undefined || runs[at].end - runs[at].first < r.end - r.first) longest.set(r.block, n);
    });
    const starts: number[] = [];
    const keys: string[] = [];
    const sizes: number[] = [];
    const blockOf = new Map<string, string>();
    // Row `i` into block `key`, or into the last block while it has room.
    const add = (i: number, key?: string) => {
      const n = keys.length;
      if (key !== undefined ? keys[n - 1] !== key : !n || sizes[n - 1] >= this.size) {
        starts.push(i);
        keys.push(key ?? `b${this.next++}`);
        sizes.push(0);
      }
      sizes[keys.length - 1]++;
      blockOf.set(rows[i], keys[keys.length - 1]);
    };
    // Rows placed before the first kept block join it at its start while it has room.
    let leading: number[] | null = [];
    runs.forEach((r, n) => {
      const block = r.block !== undefined && longest.get(r.block) === n ? r.block : undefined;
      if (block === undefined) {
        for (let i = r.first; i < r.end; i++) {
          if (leading) leading.push(i);
          else add(i);
        }
        return;
      }
      if (leading) {
        const join = Math.min(leading.length, Math.max(0, this.size - (r.end - r.first)));
        leading.forEach((i, k) => add(i, k < leading!.length - join ? undefined : block));
        leading = null;
      }
      for (let i = r.first; i < r.end; i++) add(i, block);
    });
    for (const i of leading ?? []) add(i);
    this.starts = starts;
    this.keys = keys;
    this.blockOf = blockOf;
  }

  // The block holding row `i`.
  blockAt(i: number): number {
    return lastAtMost(this.starts, this.starts.length, i);
  }
}
