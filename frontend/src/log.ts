// The log channel: front-end records written into the application log by the back-end.
import { type Transport, cutText, describeThrown, keptContextKeys, maskTokenShapes, redactContext } from "./platform";

export type LogLevel = "INFO" | "WARN" | "ERROR";

export interface FrontendLogEntry {
  level: LogLevel;
  target: string;
  event: string;
  message: string;
  context?: unknown;
}

// The back-end keeps 4000 characters of a message; context texts are cut at 8000 (redact.ts).
const MAX_MESSAGE = 4000;

export function logEntry(
  level: LogLevel,
  target: string,
  event: string,
  message: string,
  context?: unknown,
): FrontendLogEntry {
  const entry: FrontendLogEntry = { level, target, event, message: cutText(maskTokenShapes(message), MAX_MESSAGE) };
  if (context !== undefined)
    entry.context =
      context instanceof Error ? describeThrown(context) : redactContext(context, undefined, keptContextKeys(target));
  return entry;
}

export class Logger {
  constructor(
    private readonly transport: Transport | null,
    private readonly target: string,
  ) {}

  // Never throws; a failed write is dropped.
  async write(level: LogLevel, event: string, message: string, context?: unknown): Promise<void> {
    const entry = logEntry(level, this.target, event, message, context);
    if (!this.transport) return;
    try {
      await this.transport.invoke("app_log_event", { entry });
    } catch {
      /* the log is best effort */
    }
  }

  info(event: string, message: string, context?: unknown) {
    return this.write("INFO", event, message, context);
  }
  warn(event: string, message: string, context?: unknown) {
    return this.write("WARN", event, message, context);
  }
  error(event: string, message: string, context?: unknown) {
    return this.write("ERROR", event, message, context);
  }
}
