// The family routers of the chat's agent tools, in one call for connectChatTools.
import type { CloudAccountStore } from "../../cloud/account";
import type { SqlSession } from "../../db/session";
import type { ModelChoice } from "../../memory/memory";
import type { ModelProviderClient, ProviderConfig } from "../../models/types";
import type { Env } from "../../platform/env";
import { MCP_LISTING_TOOLS, type DispatchContext } from "../dispatch";
import { computerUseRouter } from "./computer";
import { conversationsRouter } from "./conversations";
import { localAiRouter } from "./local-ai";
import { MCP_MANAGE_TOOLS, mcpManageRouter } from "./mcp";
import { MEMORY_SAVE_TOOLS, memoryRouter } from "./memory";
import { pdfRouter } from "./pdf";
import { providersRouter } from "./providers";
import { shortcutsRouter } from "./shortcuts";
import { skillsRouter } from "./skills";
import { syncRouter } from "./sync";

export interface ChatRouterDeps {
  db: () => Promise<SqlSession>;
  env: Env;
  // The provider client for model lists, connection checks and memory saves.
  clientFor?: (provider: ProviderConfig) => ModelProviderClient;
  // The model memory saves use (the `memory` assignment); without it the saving tools are left out.
  memoryModel?: () => Promise<ModelChoice>;
  // The cloud account store; without it the data sync tools are left out.
  cloudStore?: () => CloudAccountStore | null;
  // Whether screenshots of computer_use go to the turn's model (default yes).
  imagesAllowed?: (ctx: DispatchContext) => boolean;
  newId?: () => string;
}

export interface ChatFamilyRouters {
  routers: NonNullable<DispatchContext["routers"]>;
  // Names served by routers of families the dispatcher serves name by name (MCP, workspace).
  alsoServed: string[];
  // Names of served families that these deps cannot serve: leave them out of the offered set.
  notServed: string[];
}

export function chatFamilyRouters(deps: ChatRouterDeps): ChatFamilyRouters {
  const routers: NonNullable<DispatchContext["routers"]> = {
    local_ai: localAiRouter(deps),
    skills: skillsRouter,
    mcp: mcpManageRouter(deps),
    providers: providersRouter(deps),
    conversations: conversationsRouter(deps),
    memory: memoryRouter(deps),
    shortcuts: shortcutsRouter(deps),
    computer: computerUseRouter(deps),
    workspace: pdfRouter(deps),
    ...(deps.cloudStore ? { sync: syncRouter(deps.cloudStore) } : {}),
  };
  return { routers, alsoServed: [...MCP_LISTING_TOOLS, ...MCP_MANAGE_TOOLS, "pdf_parse"],
    notServed: deps.memoryModel ? [] : [...MEMORY_SAVE_TOOLS] };
}
