// The family routers of the chat's agent tools, in one call for connectChatTools.
import type { SqlSession } from "../db";
import type { ModelChoice } from "../memory";
import type { ModelProviderClient, ProviderConfig } from "../models";
import type { Env } from "../platform";
import {
  MCP_LISTING_TOOLS,
  type DispatchContext,
  type FamilyRouter,
  computerUseRouter,
  localAiRouter,
  MCP_MANAGE_TOOLS,
  mcpManageRouter,
  MEMORY_SAVE_TOOLS,
  memoryRouter,
  pdfRouter,
  shortcutsRouter,
  skillsRouter,
} from "../tools";
import { conversationsRouter } from "./conversations-router";
import { providersRouter } from "./providers-router";

export interface ChatRouterDeps {
  db: () => Promise<SqlSession>;
  env: Env;
  // The provider client for model lists, connection checks and memory saves.
  clientFor?: (provider: ProviderConfig) => ModelProviderClient;
  // The model memory saves use (the `memory` assignment); without it the saving tools are left out.
  memoryModel?: () => Promise<ModelChoice>;
  // The data sync tools (cloud/sync-router.ts over the cloud account store); without it they are
  // left out.
  sync?: FamilyRouter;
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
    ...(deps.sync ? { sync: deps.sync } : {}),
  };
  return {
    routers,
    alsoServed: [...MCP_LISTING_TOOLS, ...MCP_MANAGE_TOOLS, "pdf_parse"],
    notServed: deps.memoryModel ? [] : [...MEMORY_SAVE_TOOLS],
  };
}
