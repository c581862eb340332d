// The e-mail settings' forms turned into the back-end's inputs.
import type { ArgsOf } from "../contract";
import { shownTime } from "../intl";

export type SaveInput = ArgsOf<"email_account_save_app_password">["input"];
export type Capability = SaveInput["capabilities"][number];
export type Provider = SaveInput["provider"];
export type Security = NonNullable<SaveInput["incomingSecurity"]>;
type CheckRequest = ArgsOf<"email_check_trigger">["request"];

export const CAPABILITIES: Array<[Capability, string]> = [
  ["read", "Read"],
  ["send", "Send"],
  ["watch", "Watch for new mail"],
];
export const PROVIDERS: Array<[Provider, string]> = [
  ["google", "Google"],
  ["microsoft", "Microsoft"],
  ["fastmail", "Fastmail"],
  ["other", "Other (IMAP and SMTP)"],
];

export interface AccountForm {
  accountId: string | null;
  address: string;
  displayName: string;
  provider: Provider;
  password: string;
  capabilities: Capability[];
  incomingHost: string;
  incomingPort: string;
  incomingSecurity: Security;
  incomingUsername: string;
  outgoingHost: string;
  outgoingPort: string;
  outgoingSecurity: Security;
  outgoingUsername: string;
}

export const emptyAccountForm = (): AccountForm => ({
  accountId: null,
  address: "",
  displayName: "",
  provider: "other",
  password: "",
  capabilities: ["read", "send"],
  incomingHost: "",
  incomingPort: "993",
  incomingSecurity: "tls",
  incomingUsername: "",
  outgoingHost: "",
  outgoingPort: "465",
  outgoingSecurity: "tls",
  outgoingUsername: "",
});

const opt = (s: string) => (s.trim() ? s.trim() : null);

// A port field: empty is "none", anything else must be a whole number from 1 to 65535.
export function portOf(label: string, s: string): number | null {
  const t = s.trim();
  if (!t) return null;
  const n = Number(t);
  if (!Number.isInteger(n) || n < 1 || n > 65535) throw new Error(`${label} must be a whole number from 1 to 65535.`);
  return n;
}

// The save input; the server fields go along only for a provider without presets.
export function saveInput(f: AccountForm): SaveInput {
  const input: SaveInput = {
    accountId: f.accountId,
    address: f.address.trim(),
    displayName: opt(f.displayName),
    provider: f.provider,
    password: f.password,
    capabilities: f.capabilities,
  };
  if (f.provider === "other") {
    Object.assign(input, {
      incomingHost: opt(f.incomingHost),
      incomingPort: portOf("The incoming port", f.incomingPort),
      incomingSecurity: f.incomingSecurity,
      incomingUsername: opt(f.incomingUsername),
      outgoingHost: opt(f.outgoingHost),
      outgoingPort: portOf("The outgoing port", f.outgoingPort),
      outgoingSecurity: f.outgoingSecurity,
      outgoingUsername: opt(f.outgoingUsername),
    });
  }
  return input;
}

// Allowed senders as typed: one per line or separated by commas (the back-end normalises them).
export const senderList = (s: string) =>
  s
    .split(/[\n,]/)
    .map((x) => x.trim())
    .filter(Boolean);

// A check of new mail in an account's inbox, as a task's e-mail trigger would run it.
export function inboxCheckRequest(accountId: string, cursor: string | null): CheckRequest {
  const request: CheckRequest = {
    subscription: { id: `settings-check:${accountId}`, triggerId: "new_email", config: { accountId, folder: "INBOX" } },
    maxEvents: 25,
  };
  if (cursor) request.cursor = cursor;
  return request;
}

// When an account was last checked, as the page says it.
export const lastCheckedText = (at: string): string => `Last checked ${shownTime(at)}`;
