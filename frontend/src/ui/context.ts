// What the views reach: the shell, the registry, the back-end and the page environment.
import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { CloudRuntime } from "../cloud";
import type { ModelDownloads } from "../local-ai";
import type { Env, Transport } from "../platform";
import type { Registry } from "../registry";
import type { ShellState, ServiceProgressStore, ZoomController } from "../shell";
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
