// The one contract between the page and the back-end: every command, module call and event with the
// shape of its arguments, answer or payload. Call sites take their types from here; the transports
// of tests and debug builds check every answer and payload against it.
// Other folders import the contract through this face, whose names are written by hand: the
// generated records (records.gen.ts, from scripts/contract/gen_records.py) reach them through the
// command and event tables and records.ts, so regenerating them changes no face. The two JSON data
// files the back-end reads as well (approval-texts.json, log-masking.json) are imported by path.
import { Value } from "@sinclair/typebox/value";
import { commands } from "./commands";
import { events } from "./events";
import { pluginCalls, type PluginCalls } from "./plugins";
import type { Declared } from "./schema";
import type { Static, TSchema } from "@sinclair/typebox";

export { commands } from "./commands";
export { backEndEvents, events, pageEvents } from "./events";
export { pluginCalls, pluginKeys, type PluginKey } from "./plugins";

type Calls = typeof commands & PluginCalls;
export type CommandName = keyof typeof commands;
export type CallName = keyof Calls;
export type EventName = keyof typeof events;

export type ArgsOf<N extends CallName> = Static<Calls[N]["args"]>;
export type AnswerOf<N extends CallName> = Static<Calls[N]["answer"]>;
export type PayloadOf<E extends EventName> = Static<(typeof events)[E]>;
// The argument list of a call: optional when the command takes no JSON argument it requires.
export type ArgList<N extends CallName> =
  Record<never, never> extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];

const calls = { ...commands, ...pluginCalls } as Record<string, Declared>;
const eventSchemas = events as Record<string, TSchema>;

export function isDeclaredCall(name: string): name is CallName {
  return Object.hasOwn(calls, name);
}
export function isDeclaredEvent(name: string): name is EventName {
  return Object.hasOwn(eventSchemas, name);
}

// Thrown when a value does not have its declared shape.
export class ContractError extends Error {
  constructor(
    readonly subject: string,
    readonly problems: string[],
  ) {
    super(`${subject} does not match the contract: ${problems.join("; ")}`);
    this.name = "ContractError";
  }
}

function problems(schema: TSchema, value: unknown): string[] {
  if (Value.Check(schema, value)) return [];
  const out: string[] = [];
  for (const e of Value.Errors(schema, value)) {
    out.push(`${e.path || "/"}: ${e.message}`);
    if (out.length >= 5) break;
  }
  return out;
}

function check(subject: string, schema: TSchema | undefined, value: unknown): void {
  if (!schema) throw new ContractError(subject, ["not declared"]);
  const found = problems(schema, value);
  if (found.length) throw new ContractError(subject, found);
}

// Checks a command's arguments and answer, and an event's payload, against their declarations.
export const checkArgs = (name: string, value: unknown) => check(`The arguments of ${name}`, calls[name]?.args, value);
export const checkAnswer = (name: string, value: unknown) => check(`The answer of ${name}`, calls[name]?.answer, value);
export const checkPayload = (event: string, value: unknown) =>
  check(`The payload of ${event}`, eventSchemas[event], value);

// The checks a transport runs on what arrives (tests and debug builds).
export interface ContractChecks {
  answer(cmd: string, value: unknown): void;
  payload(event: string, value: unknown): void;
}
export const contractChecks: ContractChecks = { answer: checkAnswer, payload: checkPayload };

// What the window's checks saw, kept on the page for the real-window tests: the calls and events
// checked, every mismatch found, and a check a test can run on a value of its own.
export interface WindowContractRecord {
  checked: string[];
  mismatches: string[];
  check(name: string, value: unknown): string[];
}

// The checks of a debug build's window: a mismatch is recorded (and logged) before it fails the call.
export function windowContractChecks(
  record: WindowContractRecord = { checked: [], mismatches: [], check: () => [] },
): ContractChecks {
  const seen = new Set<string>();
  const run = (subject: string, fn: () => void) => {
    if (!seen.has(subject)) {
      seen.add(subject);
      record.checked.push(subject);
    }
    try {
      fn();
    } catch (err) {
      const text = err instanceof Error ? err.message : String(err);
      record.mismatches.push(text);
      console.error(text);
      throw err;
    }
  };
  record.check = (name, value) => {
    const schema = calls[name]?.answer ?? eventSchemas[name];
    return schema ? problems(schema, value) : ["not declared"];
  };
  (globalThis as { __VF_CONTRACT__?: WindowContractRecord }).__VF_CONTRACT__ = record;
  return {
    answer: (cmd, value) => run(cmd, () => checkAnswer(cmd, value)),
    payload: (event, value) => run(event, () => checkPayload(event, value)),
  };
}

// <faces> generated: the names other folders import from this folder's files
export { asList, asRecord, isRecord, parseJson, parseJsonOr, str, textOf, tryParseJson } from "./json";
export type { JsonRecord } from "./json";
// </faces>
