// The log channel: front-end records written into the application log by the back-end.
import type { Bridge } from "./bridge";

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace";

export interface FrontendLogEntry {
  level: LogLevel;
  target: string;
  event: string;
  message: string;
  context?: unknown;
}

const MAX_MESSAGE = 4000;

// Builds the entry for `app_log_event`; an over-long message is cut on a character boundary.
export function logEntry(level: LogLevel, target: string, event: string, message: string, context?: unknown): FrontendLogEntry {
  const chars = Array.from(message);
  const text = chars.length > MAX_MESSAGE ? chars.slice(0, MAX_MESSAGE).join("") + "…" : message;
  const entry: FrontendLogEntry = { level, target, event, message: text };
  if (context !== undefined) entry.context = context;
  return entry;
}

export class Logger {
  constructor(private readonly bridge: Bridge | null, private readonly target: string) {}

  // Never throws: a failed write falls back to the console.
  async write(level: LogLevel, event: string, message: string, context?: unknown): Promise<void> {
    const entry = logEntry(level, this.target, event, message, context);
    if (!this.bridge) {
      console.log(`[${this.target}] ${event}: ${message}`);
      return;
    }
    try {
      await this.bridge.invoke("app_log_event", { entry });
    } catch (err) {
      console.warn(`[${this.target}] log write failed: ${String(err)}`);
    }
  }

  info(event: string, message: string, context?: unknown) { return this.write("info", event, message, context); }
  warn(event: string, message: string, context?: unknown) { return this.write("warn", event, message, context); }
  error(event: string, message: string, context?: unknown) { return this.write("error", event, message, context); }
}
