// What the bridge tests saw of the contract: per command, whether a call was answered (and its answer
// matched its declaration) and whether one was refused with an error text; per event, whether a
// payload arrived (and matched). With VF_CONTRACT_TALLY naming a folder, each test process appends
// its observations there as JSON lines, for the contract run to add up.
import { appendFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.env.VF_CONTRACT_TALLY;
const file = dir ? join(dir, `tally-${process.pid}.jsonl`) : null;
const seen = new Set<string>();

function note(kind: "answered" | "refused" | "event", name: string, extra?: Record<string, unknown>) {
  const key = `${kind} ${name}`;
  if (seen.has(key)) return;
  seen.add(key);
  if (file) appendFileSync(file, JSON.stringify({ kind, name, ...extra }) + "\n");
}

export const contractTally = {
  answered: (cmd: string) => note("answered", cmd),
  // The page receives the back-end's error as a text; anything else is a fault of its own.
  refused: (cmd: string, err: unknown) => {
    if (typeof err !== "string" || !err) note("refused-without-text" as "refused", cmd, { error: String(err) });
    else note("refused", cmd);
  },
  event: (event: string) => note("event", event),
};
