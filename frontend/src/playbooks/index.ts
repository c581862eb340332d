// Playbooks: saved and built-in reusable procedures, their runs and agent tools. Their schedules and
// scheduled runs belong to the scheduled tasks (tasks/playbook-schedules.ts, tasks/playbook-runs.ts).
import { signal } from "@preact/signals";

export * from "./builtins";
export * from "./chat";
export * from "./manifest";
export * from "./run";
export * from "./store";
export * from "./synthesis";
export * from "./tools";

// Counts changes to saved playbooks (saves, deletes, runs), so views reload.
export const playbooksChanged = signal(0);
export * from "./skill-conversion";
