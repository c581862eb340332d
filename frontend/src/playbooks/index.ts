// Playbooks: saved and built-in reusable procedures, their runs and agent tools. Their schedules and
// scheduled runs belong to the scheduled tasks (tasks/playbook-schedules.ts, tasks/playbook-runs.ts).
//
// `playbooks/` (records, manifests, the twenty built-ins, runs and dry runs, the tool router),
// `pulse/brief.ts` (the Pulse brief), `mission/` (Mission Control: board state in
// `mission_control_state`, Task Force presets, `spawnSubagent` child turns, the `subagents` router;
// only low-risk requests are ever approved automatically).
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
// The playbook the Playbooks view shows selected when it opens next (a link to a saved playbook).
export const playbookToOpen = signal<string | null>(null);
export * from "./skill-conversion";
