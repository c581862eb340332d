// The tools the chat offers until the tool catalog registers its own: the shell of the back-end,
// with its output shown live. Every call still asks through the permission card.
import { subscribe, type Transport } from "../platform/transport";
import { newId } from "./ids";
import type { ToolRegistry } from "./tools";

// The back-end shell reports the folder a command ended in on a marker line of its own.
const CWD_MARKER = /^__VELDRAORLIX_CWD__=(.*)$/m;

export function splitShellOutput(text: string): { output: string; cwd: string | null } {
  const m = CWD_MARKER.exec(text);
  if (!m) return { output: text, cwd: null };
  const output = (text.slice(0, m.index) + text.slice(m.index + m[0].length)).replace(/\n+$/, "\n").replace(/^\n$/, "");
  return { output, cwd: m[1].trim() || null };
}

export const NO_WORKSPACE = "No workspace is open for this chat, so the command was not run.";

// Offered to the model so it can ask; the step loop answers the call itself through the chat.
const CLARIFICATION_TOOL = {
  name: "request_clarification",
  description: "Ask the user 1 to 5 multiple-choice questions when a decision is needed before continuing.",
  input_schema: {
    type: "object",
    properties: {
      title: { type: "string", maxLength: 80 },
      description: { type: "string", maxLength: 240 },
      allowFinalComment: { type: "boolean" },
      questions: {
        type: "array", minItems: 1, maxItems: 5,
        items: {
          type: "object",
          properties: {
            id: { type: "string", pattern: "^[a-z0-9_-]{1,48}$" },
            type: { type: "string", enum: ["single_choice", "multiple_choice"] },
            title: { type: "string", maxLength: 120 },
            description: { type: "string", maxLength: 240 },
            allowCustomAnswer: { type: "boolean" },
            options: {
              type: "array", minItems: 2, maxItems: 6,
              items: {
                type: "object",
                properties: { id: { type: "string" }, label: { type: "string", maxLength: 80 }, description: { type: "string", maxLength: 160 }, recommended: { type: "boolean" } },
                required: ["id", "label"],
              },
            },
          },
          required: ["id", "type", "title", "options"],
        },
      },
    },
    required: ["title", "questions"],
  },
};

export function registerInterimTools(registry: ToolRegistry, transport: Transport): () => void {
  const stopAsk = registry.register({
    definition: CLARIFICATION_TOOL,
    run: async () => ({ content: "Questions are not available in this chat.", isError: true }),
  });
  const stopShell = registry.register({
    definition: {
      name: "shell",
      description: "Run a shell command in the chat's workspace folder and return its output.",
      input_schema: {
        type: "object",
        properties: {
          command: { type: "string", description: "The command line to run." },
          cwd: { type: "string", description: "Folder to run in, relative to the workspace." },
          timeout_ms: { type: "number", description: "Time limit in milliseconds." },
        },
        required: ["command"],
      },
    },
    async run(input, ctx) {
      if (!ctx.workspacePath) return { content: NO_WORKSPACE, isError: true };
      const command = typeof input.command === "string" ? input.command : "";
      if (!command.trim()) return { content: "The command is empty.", isError: true };
      const eventId = `shell-${ctx.toolCallId}-${newId(12)}`;
      let seen = "";
      const stop = subscribe<{ id?: string; output?: string }>(transport, "tool-shell-output", ({ payload }) => {
        if (payload?.id !== eventId || typeof payload.output !== "string") return;
        seen += payload.output;
        ctx.onOutput(splitShellOutput(seen).output);
      });
      try {
        const raw = await transport.invoke<string>("tool_shell", {
          command,
          cwd: typeof input.cwd === "string" ? input.cwd : null,
          timeoutMs: typeof input.timeout_ms === "number" && input.timeout_ms > 0 ? Math.trunc(input.timeout_ms) : null,
          outputEventId: eventId,
          ephemeralSession: true,
          workspaceRoot: ctx.workspacePath,
        });
        let parsed: { success?: boolean; output?: string; metadata?: Record<string, unknown> } = {};
        try {
          parsed = typeof raw === "string" ? JSON.parse(raw) : (raw as typeof parsed);
        } catch {
          parsed = { success: true, output: String(raw) };
        }
        const { output, cwd } = splitShellOutput(parsed.output ?? "");
        const metadata = cwd ? { ...(parsed.metadata ?? {}), shellCwd: cwd } : parsed.metadata;
        return { content: output, isError: parsed.success === false, metadata };
      } finally {
        stop();
      }
    },
  });
  return () => {
    stopAsk();
    stopShell();
  };
}
