// Playbooks: saved and built-in reusable procedures, their runs, schedules and agent tools.
//
// `playbooks/` (records, manifests, the twenty built-ins, runs and dry runs, the tool router,
// scheduled playbook runs), `pulse/brief.ts` (the Pulse brief), `mission/` (Mission Control: board
// state in `mission_control_state`, Task Force presets, `spawnSubagent` child turns, the
// `subagents` router; only low-risk requests are ever approved automatically).
import { signal } from "@preact/signals";

export * from "./builtins";
export * from "./chat";
export * from "./manifest";
export * from "./run";
export * from "./scheduled";
export * from "./schedules";
export * from "./store";
export * from "./tools";

// Counts changes to saved playbooks (saves, deletes, runs), so views reload.
export const playbooksChanged = signal(0);
