// The live data sources reminders and watchers read: whether one can run now, one read, and the
// snapshot texts a model sees and a watcher compares.
import { textOf } from "../contract";
import {
  BUILTIN_SOURCE_SERVER_ID,
  BUILTIN_WEB_FETCH_TOOL,
  describeLiveSource,
  isObject,
  type JsonObject,
} from "./records";
import { RunFailure, type RunFeatures } from "./run-ports";
import { charLength, firstChars } from "../text";

type LiveSources = RunFeatures["sources"];

const SNAPSHOT_LIMIT = 12_000;

export function cutSnapshot(text: string): string {
  const length = charLength(text);
  if (length <= SNAPSHOT_LIMIT) return text;
  return `${firstChars(text, SNAPSHOT_LIMIT).trimEnd()}\n\n[Live source snapshot truncated from ${length} to ${SNAPSHOT_LIMIT} characters.]`;
}

function sortKeys(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (isObject(v))
    return Object.fromEntries(
      Object.keys(v)
        .sort()
        .map((k) => [k, sortKeys(v[k])]),
    );
  return v;
}

export function normalizeWatcherSnapshot(text: string): string {
  if (!text.trim()) return "(no output)";
  try {
    return JSON.stringify(sortKeys(JSON.parse(text)));
  } catch {
    return text.replace(/\r\n/g, "\n");
  }
}

export async function checkLiveSource(sources: LiveSources, serverId: string, toolName: string): Promise<void> {
  const label = describeLiveSource(serverId, toolName);
  const builtin = serverId === BUILTIN_SOURCE_SERVER_ID;
  const ok = builtin
    ? toolName === BUILTIN_WEB_FETCH_TOOL && (await sources?.available(serverId, toolName)) !== false && !!sources
    : !!(await sources?.available(serverId, toolName));
  if (!ok) {
    throw new RunFailure(
      `The live data source "${label}" is not currently available.${builtin ? "" : " Reconnect it before this task can run."}`,
    );
  }
}

// Reads a source that `checkLiveSource` found available.
export async function readLiveSource(
  sources: LiveSources,
  serverId: string,
  toolName: string,
  args: JsonObject,
): Promise<string> {
  if (serverId === BUILTIN_SOURCE_SERVER_ID && toolName === BUILTIN_WEB_FETCH_TOOL && !textOf(args.url ?? "").trim()) {
    throw new RunFailure("Built-in web fetch sources require a non-empty url.");
  }
  const result = await sources!.execute(serverId, toolName, args);
  if (result.isError) throw new RunFailure(result.content || "The live data source reported an error.");
  return result.content;
}
