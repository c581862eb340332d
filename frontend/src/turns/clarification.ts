// Questions the model asks the user (`request_clarification`): the request is checked, shown,
// and the user's answer checked again before it becomes the tool result.
import { errorText } from "../platform";
import type {
  ClarificationAnswer,
  ClarificationQuestion,
  ClarificationRequest,
  ClarificationResponse,
  RequestClarification,
  TurnEvent,
} from "./events";
import { newId } from "./ids";
import { abortError, isAbort } from "./model-types";
import type { ToolCallRecord } from "./timeline";
import type { ToolResult } from "./tools";

export const CLARIFICATION_TEXTS = {
  invalid:
    "Questions could not be shown because the request was not valid. Ask again with a shorter, valid set of questions.",
  unavailable: "Questions are not available in this chat.",
  inactive: "These questions are no longer active.",
  chooseOne: "Choose one option.",
  chooseSome: "Choose at least one option.",
  answer: "Please answer this question.",
};

const ID = /^[a-z0-9_-]{1,48}$/;
const str = (v: unknown, min: number, max: number) =>
  typeof v === "string" && v.trim().length >= min && v.length <= max;
const optStr = (v: unknown, max: number) => v === undefined || v === null || (typeof v === "string" && v.length <= max);

// The request's fields from the tool input, or null when the input is not valid.
export function parseClarificationInput(
  input: Record<string, unknown>,
): Pick<ClarificationRequest, "title" | "description" | "questions" | "allowFinalComment"> | null {
  const qs = input.questions;
  if (
    !str(input.title, 1, 80) ||
    !optStr(input.description, 240) ||
    !Array.isArray(qs) ||
    qs.length < 1 ||
    qs.length > 5
  )
    return null;
  const questions: ClarificationQuestion[] = [];
  const qIds = new Set<string>();
  for (const raw of qs) {
    if (!raw || typeof raw !== "object") return null;
    const q = raw as Record<string, unknown>;
    if (typeof q.id !== "string" || !ID.test(q.id) || qIds.has(q.id)) return null;
    qIds.add(q.id);
    if (q.type !== "single_choice" && q.type !== "multiple_choice") return null;
    if (!str(q.title, 1, 120) || !optStr(q.description, 240)) return null;
    const opts = q.options;
    if (!Array.isArray(opts) || opts.length < 2 || opts.length > 6) return null;
    const oIds = new Set<string>();
    let recommended = 0;
    const options = [];
    for (const rawO of opts) {
      if (!rawO || typeof rawO !== "object") return null;
      const o = rawO as Record<string, unknown>;
      if (
        typeof o.id !== "string" ||
        !ID.test(o.id) ||
        oIds.has(o.id) ||
        !str(o.label, 1, 80) ||
        !optStr(o.description, 160)
      )
        return null;
      oIds.add(o.id);
      if (o.recommended === true) recommended++;
      options.push({
        id: o.id,
        label: o.label as string,
        description: (o.description as string | undefined) ?? undefined,
        recommended: o.recommended === true,
      });
    }
    if (q.type === "single_choice" && recommended > 1) return null;
    questions.push({
      id: q.id,
      type: q.type,
      title: q.title as string,
      description: (q.description as string | undefined) ?? undefined,
      options,
      allowCustomAnswer: q.allowCustomAnswer !== false,
    });
  }
  return {
    title: input.title as string,
    description: (input.description as string | undefined) ?? undefined,
    questions,
    allowFinalComment: input.allowFinalComment !== false,
  };
}

// The error text of an answer that does not fit the request, or null.
export function checkClarificationResponse(
  request: ClarificationRequest,
  response: ClarificationResponse,
): string | null {
  if (!response || response.requestId !== request.id) return CLARIFICATION_TEXTS.inactive;
  const answers = Array.isArray(response.answers) ? response.answers : [];
  for (const q of request.questions) {
    const mine = answers.filter((a) => a && a.questionId === q.id);
    if (mine.length !== 1) return CLARIFICATION_TEXTS.answer;
    const a = mine[0];
    const sel = Array.isArray(a.selectedOptionIds) ? a.selectedOptionIds : [];
    if (new Set(sel).size !== sel.length || sel.some((id) => !q.options.some((o) => o.id === id)))
      return CLARIFICATION_TEXTS.answer;
    const custom = typeof a.customAnswer === "string" ? a.customAnswer.trim() : "";
    if (custom && (!q.allowCustomAnswer || custom.length > 500)) return CLARIFICATION_TEXTS.answer;
    if (q.type === "single_choice" && sel.length + (custom ? 1 : 0) !== 1) return CLARIFICATION_TEXTS.chooseOne;
    if (q.type === "multiple_choice" && sel.length + (custom ? 1 : 0) < 1) return CLARIFICATION_TEXTS.chooseSome;
  }
  if (answers.some((a) => !request.questions.some((q) => q.id === a?.questionId))) return CLARIFICATION_TEXTS.answer;
  if (response.finalComment && (!request.allowFinalComment || response.finalComment.length > 1000))
    return CLARIFICATION_TEXTS.answer;
  return null;
}

export async function runClarification(
  call: ToolCallRecord,
  ctx: {
    conversationId: string;
    turnId: string;
    sessionId?: string | null;
    requestClarification?: RequestClarification;
    onEvent(e: TurnEvent): void;
  },
  signal: AbortSignal,
): Promise<ToolResult> {
  ctx.onEvent({ type: "tool_executing", toolCallId: call.id });
  const parsed = parseClarificationInput(call.input);
  if (!parsed) return { content: CLARIFICATION_TEXTS.invalid, isError: true };
  if (!ctx.requestClarification) return { content: CLARIFICATION_TEXTS.unavailable, isError: true };
  const request: ClarificationRequest = {
    id: `clarification_${newId(10)}`,
    conversationId: ctx.conversationId,
    sessionId: ctx.sessionId ?? null,
    assistantMessageId: ctx.turnId,
    toolCallId: call.id,
    ...parsed,
    status: "pending",
    createdAt: new Date().toISOString(),
    submittedAt: null,
    answers: null,
    finalComment: null,
  };
  ctx.onEvent({ type: "clarification_request", request });
  let response: ClarificationResponse;
  try {
    response = await new Promise<ClarificationResponse>((resolve, reject) => {
      const onAbort = () => reject(abortError());
      if (signal.aborted) return onAbort();
      signal.addEventListener("abort", onAbort, { once: true });
      ctx.requestClarification!(request)
        .then(resolve, reject)
        .finally(() => signal.removeEventListener("abort", onAbort));
    });
  } catch (err) {
    if (isAbort(err) || signal.aborted) throw abortError();
    return { content: errorText(err), isError: true };
  }
  const problem = checkClarificationResponse(request, response);
  if (problem) return { content: problem, isError: true };
  const answers: ClarificationAnswer[] = request.questions.map((q) => {
    const a = response.answers.find((x) => x.questionId === q.id)!;
    return {
      questionId: q.id,
      selectedOptionIds: a.selectedOptionIds ?? [],
      customAnswer: a.customAnswer?.trim() || null,
    };
  });
  ctx.onEvent({ type: "clarification_resolved", requestId: request.id, response });
  return {
    content: JSON.stringify({ requestId: request.id, answers, finalComment: response.finalComment?.trim() || null }),
  };
}

// Questions that wait for an answer outside the turn that asked them (an agent's turn answered from
// the chat window or a paired phone). Each request settles once: answered, rejected, or aborted
// with its turn.
export class ClarificationRegistry {
  private readonly pending = new Map<
    string,
    { request: ClarificationRequest; resolve(r: ClarificationResponse): void; reject(e: unknown): void }
  >();

  wait(request: ClarificationRequest, signal?: AbortSignal): Promise<ClarificationResponse> {
    return new Promise<ClarificationResponse>((resolve, reject) => {
      const onAbort = () => this.reject(request.id, abortError());
      const done = () => {
        signal?.removeEventListener("abort", onAbort);
        this.pending.delete(request.id);
      };
      this.pending.set(request.id, {
        request,
        resolve: (r) => {
          done();
          resolve(r);
        },
        reject: (e) => {
          done();
          reject(e);
        },
      });
      if (signal?.aborted) onAbort();
      else signal?.addEventListener("abort", onAbort, { once: true });
    });
  }

  resolve(requestId: string, response: ClarificationResponse): boolean {
    const p = this.pending.get(requestId);
    if (!p) return false;
    p.resolve(response);
    return true;
  }

  reject(requestId: string, reason: unknown = new Error(CLARIFICATION_TEXTS.inactive)): boolean {
    const p = this.pending.get(requestId);
    if (!p) return false;
    p.reject(reason);
    return true;
  }

  get(requestId: string): ClarificationRequest | null {
    return this.pending.get(requestId)?.request ?? null;
  }

  list(): ClarificationRequest[] {
    return [...this.pending.values()].map((p) => p.request);
  }
}

export const clarifications = new ClarificationRegistry();
