// What the views reach: the shell, the registry, the back-end and the page environment.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { CloudRuntime } from "../cloud/runtime";
import type { ModelDownloads } from "../local-ai/downloads";
import type { Env } from "../platform/env";
import type { Transport } from "../platform/transport";
import type { Registry } from "../registry/store";
import type { ShellState } from "../shell/app-state";
import type { ServiceProgressStore } from "../shell/progress";
import type { ZoomController } from "../shell/zoom";
import type { ChatController } from "./views/chat/controller";

export interface AppServices {
  shell: ShellState;
  registry: Registry;
  transport: Transport;
  env: Env;
  zoom: ZoomController | null;
  cloud?: CloudRuntime | null;
  // The conversation engine (absent where a view is rendered without it).
  chat?: ChatController;
  // Model downloads and the install progress of services (absent where a view is rendered without them).
  downloads?: ModelDownloads;
  serviceProgress?: ServiceProgressStore;
}

export const Services = createContext<AppServices | null>(null);

export function useServices(): AppServices {
  const s = useContext(Services);
  if (!s) throw new Error("services are not provided");
  return s;
}
