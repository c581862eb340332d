// Each view is its own module, loaded the first time it opens.
import type { ComponentType } from "preact";
import type { ViewId } from "../../shell";

export const VIEW_MODULES: Record<ViewId, () => Promise<{ default: ComponentType }>> = {
  agents: () => import("./agents/view"),
  settings: () => import("./settings"),
  tasks: () => import("./tasks"),
  playbooks: () => import("./playbooks"),
  memory: () => import("./memory"),
  extensions: () => import("./extensions"),
  "extension-full-view": () => import("./extension-full-view"),
  shortcuts: () => import("./shortcuts"),
  skills: () => import("./skills"),
  "mission-control": () => import("./mission-control"),
};
