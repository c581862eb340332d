// todo_write: merging the model's task list into the session's tasks.

export const TODO_STATUSES = ["pending", "in_progress", "waiting_on_user", "blocked", "failed", "completed"] as const;
export type TaskStatus = (typeof TODO_STATUSES)[number] | "waiting_on_approval";
export interface SessionTask {
  id: string;
  content: string;
  status: TaskStatus;
  detail?: string;
}

const HOLD = new Set<TaskStatus>(["waiting_on_approval", "waiting_on_user", "blocked", "failed"]);
export const TODO_SHAPE_ERROR = "todo_write expects a `todos` array of { content, status, detail } items.";

interface Item {
  id?: string;
  content: string;
  status: TaskStatus;
  detail?: string;
}

function parseItems(input: unknown): Item[] | null {
  const todos = (input as { todos?: unknown } | null)?.todos;
  if (!Array.isArray(todos)) return null;
  const items: Item[] = [];
  for (const raw of todos) {
    if (!raw || typeof raw !== "object") return null;
    const r = raw as Record<string, unknown>;
    const content =
      typeof r.content === "string" && r.content.trim()
        ? r.content
        : typeof r.title === "string" && r.title.trim()
          ? r.title
          : null;
    if (!content || !(TODO_STATUSES as readonly unknown[]).includes(r.status)) return null;
    const detail =
      typeof r.detail === "string" && r.detail ? r.detail : typeof r.note === "string" && r.note ? r.note : undefined;
    items.push({
      id: typeof r.id === "string" && r.id ? r.id : undefined,
      content,
      status: r.status as TaskStatus,
      detail,
    });
  }
  return items;
}

const titleKey = (t: string) => t.trim().toLowerCase().replace(/\s+/g, " ");

export type TodoOutcome = { ok: true; tasks: SessionTask[]; content: string } | { ok: false; error: string };

export function mergeTodos(existing: SessionTask[], input: unknown, newId: () => string): TodoOutcome {
  const items = parseItems(input);
  if (!items) return { ok: false, error: TODO_SHAPE_ERROR };
  if (items.length === 0) return { ok: true, tasks: existing, content: "Kept the current task list." };
  const taken = new Set<number>();
  const used = new Set<string>();
  const merged: { task: SessionTask; wasInProgress: boolean }[] = [];
  for (const item of items) {
    let idx = item.id ? existing.findIndex((t, i) => !taken.has(i) && t.id === item.id) : -1;
    if (idx < 0) idx = existing.findIndex((t, i) => !taken.has(i) && titleKey(t.content) === titleKey(item.content));
    const old = idx >= 0 ? existing[idx] : undefined;
    if (idx >= 0) taken.add(idx);
    let id = old?.id ?? item.id ?? newId();
    if (used.has(id)) id = newId();
    used.add(id);
    const status: TaskStatus =
      old?.status === "waiting_on_approval" && item.status !== "waiting_on_approval"
        ? "waiting_on_approval"
        : item.status;
    const detail = item.detail ?? (HOLD.has(status) ? old?.detail : undefined);
    merged.push({
      task: { id, content: item.content, status, ...(detail ? { detail } : {}) },
      wasInProgress: old?.status === "in_progress",
    });
  }
  existing.forEach((t, i) => {
    if (!taken.has(i) && HOLD.has(t.status)) merged.push({ task: t, wasInProgress: false });
  });
  const active = merged.filter((m) => m.task.status === "in_progress");
  if (active.length > 1) {
    const fresh = active.filter((m) => !m.wasInProgress);
    const keep = (fresh.length ? fresh : active).at(-1)!;
    for (const m of active) if (m !== keep) m.task = { id: m.task.id, content: m.task.content, status: "pending" };
  }
  const tasks = merged.map((m) => m.task);
  if (!tasks.length) return { ok: true, tasks, content: "Cleared the task list." };
  const count = (...s: TaskStatus[]) => tasks.filter((t) => s.includes(t.status)).length;
  return {
    ok: true,
    tasks,
    content:
      `Updated the task list (${tasks.length} items: ${count("in_progress")} active, ` +
      `${count("waiting_on_approval", "waiting_on_user")} waiting, ${count("pending")} pending, ${count("completed")} completed).`,
  };
}

// While a tool call waits for approval, the task being worked on (the one in progress, else the one
// already waiting) waits on approval with the request's title as its detail. Null: nothing changed.
export function markWaitingOnApproval(tasks: SessionTask[], detail: string): SessionTask[] | null {
  const i = tasks.findIndex((t) => t.status === "in_progress");
  const j = i >= 0 ? i : tasks.findIndex((t) => t.status === "waiting_on_approval");
  if (j < 0) return null;
  const next = [...tasks];
  next[j] = { ...tasks[j], status: "waiting_on_approval", ...(detail ? { detail } : {}) };
  if (!detail) delete next[j].detail;
  return next;
}

// The decision on that approval: approved, the waiting task is in progress again without detail;
// refused, it is blocked with "Approval denied". Null: no task was waiting.
export function settleApprovalTask(tasks: SessionTask[], decision: string): SessionTask[] | null {
  if (!tasks.some((t) => t.status === "waiting_on_approval")) return null;
  const approved = ["allow", "allow_session", "always_allow", "bypass_all"].includes(decision);
  return tasks.map((t) => {
    if (t.status !== "waiting_on_approval") return t;
    return approved
      ? { id: t.id, content: t.content, status: "in_progress" }
      : { id: t.id, content: t.content, status: "blocked", detail: "Approval denied" };
  });
}
