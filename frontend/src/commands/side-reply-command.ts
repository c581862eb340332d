// "/btw": a side question answered by the side-reply model beside the chat, streamed into the
// command reply and never written to the conversation (only its activity line is).
import { errorText } from "../platform";
import { appendConversationActivity, newId, runEphemeralSideReply } from "../turns";
import {
  assignmentRecord,
  commandContext,
  type CommandReplies,
  type LocalCommandDeps,
  modelAssignment,
  type Show,
} from "./command-context";

// How often a streaming side reply repaints, at most.
export const SIDE_REPLY_REFRESH_MS = 50;

export async function runSideReplyCommand(
  deps: LocalCommandDeps,
  replies: CommandReplies,
  args: string,
  show: Show,
): Promise<void> {
  const question = args.trim();
  const title = "By the way";
  if (!question) return show(title, "", { error: "Use `/btw <question>` for a side question.", prompt: question });
  const ctx = commandContext(deps);
  if (!ctx.provider || !ctx.model)
    return show(title, "", { error: "Choose a provider and model before using /btw.", prompt: question });
  if (!ctx.id) return show(title, "", { error: "Start or open a chat before using /btw.", prompt: question });
  const key = replies.key();
  const assigned = await modelAssignment(deps, "side_reply", ctx.provider, ctx.model);
  const modelAssignments = assignmentRecord(assigned);
  let text = "";
  let reasoning = "";
  let last = 0;
  const refresh = (force: boolean) => {
    const now = deps.env.now();
    if (!force && now - last < SIDE_REPLY_REFRESH_MS) return;
    last = now;
    replies.set(
      {
        command: "btw",
        title,
        content: text,
        reasoning,
        isStreaming: true,
        error: null,
        prompt: question,
        modelAssignments,
      },
      key,
    );
  };
  refresh(true);
  try {
    const r = await runEphemeralSideReply(deps.store.deps, {
      conversationId: ctx.id,
      question,
      providerConfig: assigned.provider,
      model: assigned.model,
      onEvent: (e) => {
        if (e.type === "text_delta") text += e.delta;
        else if (e.type === "reasoning_delta") reasoning += e.delta;
        refresh(false);
      },
    });
    const content = r.content || text || "No side reply available.";
    replies.set(
      {
        command: "btw",
        title,
        content,
        reasoning: r.reasoning || reasoning,
        isStreaming: false,
        error: null,
        prompt: question,
        modelAssignments,
      },
      key,
    );
    await recordActivity(deps, ctx.id, {
      title: "Answered a side question",
      detail: question,
      status: "completed",
    }).catch(() => {});
  } catch (err) {
    replies.set(
      {
        command: "btw",
        title,
        content: text,
        isStreaming: false,
        error: errorText(err) || "Side reply failed.",
        prompt: question,
        modelAssignments,
      },
      key,
    );
    await recordActivity(deps, ctx.id, { title: "Side question failed", detail: question, status: "failed" }).catch(
      () => {},
    );
  }
}

async function recordActivity(
  deps: LocalCommandDeps,
  conversationId: string,
  e: { title: string; detail: string; status: string },
) {
  await appendConversationActivity(await deps.db(), conversationId, {
    id: newId(),
    at: new Date(deps.env.now()).toISOString(),
    kind: "command",
    commandName: "btw",
    tone: "conversation",
    ...e,
  });
}
