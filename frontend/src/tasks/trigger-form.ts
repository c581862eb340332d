// The connected-app trigger part of the task editor: the chosen provider and trigger, and a small
// form built from the trigger's configuration schema (text, numbers, switches and choices).
import type { Schema } from "@cfworker/json-schema";
import { isObject, type JsonObject } from "./records";
import { type TriggerDefinition, type TriggerProvider } from "./triggers";
import { validateAgainstSchema } from "./trigger-events";

export interface AppTriggerDraft {
  subscriptionId: string;
  extensionId: string;
  extensionName: string;
  providerId: string;
  providerName: string;
  triggerId: string;
  triggerName: string;
  config: JsonObject;
}

type Scalar = string | number | boolean;
export type FieldKind = "text" | "number" | "integer" | "boolean" | "choice";

export interface ConfigField {
  key: string;
  title: string;
  description?: string;
  kind: FieldKind;
  required: boolean;
  options?: Array<{ value: Scalar; label: string }>;
  default?: Scalar;
}

const isScalar = (v: unknown): v is Scalar =>
  typeof v === "string" || typeof v === "boolean" || (typeof v === "number" && Number.isFinite(v));

function choices(prop: JsonObject): Array<{ value: Scalar; label: string }> | null {
  if (Array.isArray(prop.enum) && prop.enum.length && prop.enum.every(isScalar)) {
    return prop.enum.map((v) => ({ value: v, label: String(v) }));
  }
  const alts = Array.isArray(prop.oneOf) ? prop.oneOf : Array.isArray(prop.anyOf) ? prop.anyOf : null;
  if (alts?.length && alts.every((a) => isObject(a) && isScalar(a.const))) {
    return (alts as JsonObject[]).map((a) => ({
      value: a.const as Scalar,
      label: typeof a.title === "string" && a.title ? a.title : String(a.const),
    }));
  }
  return null;
}

// The fields a schema's simple properties give, in the schema's order. Properties of other kinds
// (objects, lists) have no field; their stored values travel along unchanged.
export function configFields(schema: Schema | undefined): ConfigField[] {
  if (!isObject(schema) || !isObject(schema.properties)) return [];
  const required = new Set(
    Array.isArray(schema.required) ? schema.required.filter((k): k is string => typeof k === "string") : [],
  );
  const out: ConfigField[] = [];
  for (const [key, raw] of Object.entries(schema.properties)) {
    if (!isObject(raw)) continue;
    const type = Array.isArray(raw.type) ? raw.type.find((t) => t !== "null") : raw.type;
    const options = choices(raw);
    let kind: FieldKind | null = null;
    if (options) kind = "choice";
    else if (type === "string") kind = "text";
    else if (type === "boolean") kind = "boolean";
    else if (type === "number") kind = "number";
    else if (type === "integer") kind = "integer";
    if (!kind) continue;
    const field: ConfigField = {
      key,
      title: typeof raw.title === "string" && raw.title ? raw.title : key,
      kind,
      required: required.has(key),
    };
    if (typeof raw.description === "string" && raw.description) field.description = raw.description;
    if (options) field.options = options;
    if (isScalar(raw.default)) field.default = raw.default;
    out.push(field);
  }
  return out;
}

const fits = (f: ConfigField, v: unknown): boolean => {
  switch (f.kind) {
    case "choice":
      return (f.options ?? []).some((o) => o.value === v);
    case "boolean":
      return typeof v === "boolean";
    case "number":
      return typeof v === "number" && Number.isFinite(v);
    case "integer":
      return Number.isInteger(v);
    case "text":
      return typeof v === "string";
  }
};

// The starting configuration: the earlier values that still fit, else the schema's defaults, and
// for a required choice without a default its first option.
export function initialConfig(schema: Schema | undefined, previous: JsonObject = {}): JsonObject {
  const out: JsonObject = {};
  const fields = configFields(schema);
  const known = new Set(fields.map((f) => f.key));
  for (const [k, v] of Object.entries(previous))
    if (!known.has(k) && isObject(schema) && isObject(schema.properties) && k in schema.properties) out[k] = v;
  for (const f of fields) {
    if (f.key in previous && fits(f, previous[f.key])) out[f.key] = previous[f.key];
    else if (f.default !== undefined) out[f.key] = f.default;
    else if (f.kind === "choice" && f.required && f.options?.length) out[f.key] = f.options[0].value;
  }
  return out;
}

// A form control's value in the field's type. Blank text and numbers leave the field unset; a
// number that does not parse stays text so the check names it.
export function fieldValue(f: ConfigField, input: string | boolean): Scalar | undefined {
  if (f.kind === "boolean") return input === true || input === "true";
  const text = String(input);
  if (f.kind === "choice") return f.options?.find((o) => String(o.value) === text)?.value;
  if (f.kind === "text") return text;
  if (!text.trim()) return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : text;
}

export function withFieldValue(config: JsonObject, f: ConfigField, value: Scalar | undefined): JsonObject {
  const next = { ...config };
  if (value === undefined) delete next[f.key];
  else next[f.key] = value;
  return next;
}

// The configuration as saved: optional text left blank is dropped.
export function cleanConfig(config: JsonObject, schema: Schema | undefined): JsonObject {
  const out: JsonObject = {};
  const fields = new Map(configFields(schema).map((f) => [f.key, f]));
  for (const [k, v] of Object.entries(config)) {
    if (v === undefined) continue;
    const f = fields.get(k);
    if (f && f.kind === "text" && typeof v === "string") {
      if (!v.trim()) {
        if (f.required) out[k] = v;
        continue;
      }
      out[k] = v.trim();
      continue;
    }
    out[k] = v;
  }
  return out;
}

// Why the configuration cannot be saved, or null: a required field left empty, a value of the
// wrong kind, then whatever the schema itself refuses.
export function configError(trigger: TriggerDefinition, config: JsonObject): string | null {
  for (const f of configFields(trigger.configSchema)) {
    const v = config[f.key];
    if (v === undefined || (typeof v === "string" && !v.trim())) {
      if (f.required) return `${f.title} is required.`;
      continue;
    }
    if (!fits(f, v)) {
      const wrong = {
        integer: "must be a whole number",
        number: "must be a number",
        text: "must be text",
        boolean: "must be on or off",
        choice: "",
      }[f.kind];
      return wrong ? `${f.title} ${wrong}.` : `Choose a valid ${f.title}.`;
    }
  }
  const err = validateAgainstSchema(trigger.configSchema, config);
  return err ? `The trigger settings are not valid: ${err}` : null;
}

export const findProvider = (
  providers: TriggerProvider[],
  app: Pick<AppTriggerDraft, "extensionId" | "providerId"> | null,
) => (app ? providers.find((p) => p.extensionId === app.extensionId && p.id === app.providerId) : undefined);

// Choosing a provider's trigger. The same trigger keeps its subscription and configuration; another
// one gets a new subscription (the old one and its remembered events go when the task is saved)
// and takes over the earlier values that fit its form.
export function chooseAppTrigger(
  current: AppTriggerDraft | null,
  provider: TriggerProvider,
  triggerId: string | undefined,
  newId: () => string,
): AppTriggerDraft | null {
  const trigger =
    provider.triggers.find((t) => t.id === triggerId) ?? provider.triggers.find((t) => t.delivery.includes("polling"));
  if (!trigger) return null;
  const same =
    current &&
    current.extensionId === provider.extensionId &&
    current.providerId === provider.id &&
    current.triggerId === trigger.id;
  return {
    subscriptionId: same ? current.subscriptionId : newId(),
    extensionId: provider.extensionId,
    extensionName: provider.extensionName,
    providerId: provider.id,
    providerName: provider.name,
    triggerId: trigger.id,
    triggerName: trigger.name,
    config: same ? current.config : initialConfig(trigger.configSchema, current?.config),
  };
}

// The triggers of a provider a task can use (polling is the supported delivery).
export const pollingTriggers = (p: TriggerProvider) => p.triggers.filter((t) => t.delivery.includes("polling"));

export function appTriggerFromStored(t: JsonObject): AppTriggerDraft {
  const s = (k: string) => (typeof t[k] === "string" ? t[k] : "");
  return {
    subscriptionId: s("subscriptionId"),
    extensionId: s("extensionId"),
    extensionName: s("extensionName"),
    providerId: s("providerId"),
    providerName: s("providerName"),
    triggerId: s("triggerId"),
    triggerName: s("triggerName"),
    config: isObject(t.config) ? { ...t.config } : {},
  };
}
