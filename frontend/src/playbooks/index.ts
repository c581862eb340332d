// Playbooks: saved and built-in reusable procedures, their runs, schedules and agent tools.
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
export * from "./skill-conversion";
