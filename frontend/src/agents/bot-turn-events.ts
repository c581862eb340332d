// The events of an agent's model turn: to the open chat, and as the prompt's progress (text,
// reasoning, tool calls, tasks, errors); the turn's record keeps its tool calls and what it saw.
import { followToolCalls, type TurnEvent } from "../turns";
import { toolCallSummary, webSourcesOf } from "./remote";
import type { AgentTurn } from "./bot-common";

// The turn's events: to the open chat, and as progress (text, reasoning, tools, tasks, errors).
export function turnProgress(t: AgentTurn, e: TurnEvent): void {
  const { p, calls } = t;
  try {
    t.live?.event(e);
  } catch {
    /* the screen follows along on a best-effort basis */
  }
  switch (e.type) {
    case "reasoning_delta":
      t.received = true;
      p.emit("turn.reasoning_delta", { delta: e.delta });
      break;
    case "text_delta":
      t.received = true;
      t.sawText = true;
      p.emit("turn.text_delta", { delta: e.delta });
      break;
    case "tool_call_start":
      t.received = true;
      followToolCalls(calls, e, "pending");
      if (!t.sawText && calls.length === 1)
        p.emit("turn.status", { status: "running", conversationId: t.conv.id, activity: "tool_calls" });
      break;
    case "tool_call_input":
    case "tool_executing":
      followToolCalls(calls, e);
      break;
    case "tool_result": {
      const c = followToolCalls(calls, e);
      if (c && webSourcesOf(c.metadata).length)
        p.emit("turn.tool", { toolCall: toolCallSummary(c, { withResult: false, withInput: false }) });
      break;
    }
    case "tasks_updated": {
      const tasks = (e.tasks as Array<Record<string, unknown>>)
        .filter((x) => x && x.status !== "completed")
        .map((x) => ({
          id: x.id ?? null,
          title: x.title ?? x.content ?? "",
          status: x.status ?? "pending",
          detail: x.detail ?? null,
        }));
      p.emit("turn.tasks", { tasks });
      break;
    }
    case "error":
      p.emit("turn.error", { message: e.message });
      break;
    default:
      break;
  }
}
