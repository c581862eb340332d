// A connected app's reported trigger event: its required fields, its size limit, and the check
// against the event schema its trigger declares.
import { textOf } from "../contract";
import { Validator, type Schema } from "@cfworker/json-schema";
import { isObject, jsonDataOnly, type JsonObject } from "./records";

export interface TriggerEvent {
  providerId: string;
  triggerId: string;
  subscriptionId: string;
  dedupeKey: string;
  occurredAt: string;
  receivedAt?: string;
  title: string;
  summary?: string;
  source?: { label: string; url: string };
  data: JsonObject;
  links?: Array<{ label: string; url: string }>;
}

export const MAX_EVENT_BYTES = 64 * 1024;
export const UNUSABLE = "This trigger sent data Veldra could not use.";

export const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim().length > 0;
export const parseable = (v: unknown) => nonBlank(v) && !Number.isNaN(Date.parse(v));

// Checks and shapes one reported event; the error is the refusal's message.
export function parseTriggerEvent(raw: unknown): { event: TriggerEvent } | { error: string } {
  if (!isObject(raw)) return { error: "The trigger event is missing required fields." };
  const r = raw;
  const required = ["providerId", "triggerId", "subscriptionId", "dedupeKey", "title"].every((k) => nonBlank(r[k]));
  if (
    !required ||
    !parseable(r.occurredAt) ||
    (r.receivedAt !== undefined && !parseable(r.receivedAt)) ||
    !isObject(r.data)
  ) {
    return { error: "The trigger event is missing required fields." };
  }
  const data = jsonDataOnly(r.data) as JsonObject;
  const event: TriggerEvent = {
    providerId: String(r.providerId),
    triggerId: String(r.triggerId),
    subscriptionId: String(r.subscriptionId),
    dedupeKey: String(r.dedupeKey),
    occurredAt: String(r.occurredAt),
    title: String(r.title),
    data,
  };
  if (r.receivedAt !== undefined) event.receivedAt = textOf(r.receivedAt);
  if (nonBlank(r.summary)) event.summary = r.summary;
  if (isObject(r.source) && nonBlank(r.source.label) && nonBlank(r.source.url))
    event.source = { label: r.source.label, url: r.source.url };
  if (Array.isArray(r.links)) {
    event.links = r.links
      .filter((l): l is { label: string; url: string } => isObject(l) && nonBlank(l.label) && nonBlank(l.url))
      .slice(0, 10)
      .map((l) => ({ label: l.label, url: l.url }));
  }
  if (new TextEncoder().encode(JSON.stringify(event)).length > MAX_EVENT_BYTES)
    return { error: "The trigger event is too large." };
  return { event };
}

export function validateAgainstSchema(schema: Schema | undefined, value: unknown): string | null {
  if (!schema) return null;
  const result = new Validator(schema, "2020-12", false).validate(value);
  if (result.valid) return null;
  return result.errors[0]?.error || "The trigger event did not match its schema.";
}
