// Model-facing names of MCP tools, and the way back from a name to its server and tool.

export interface McpToolRef {
  serverId: string;
  toolName: string;
}

// The 53-bit cyrb53 hash.
export function cyrb53(text: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const ch = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ ch, 2654435761);
    h2 = Math.imul(h2 ^ ch, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507);
  h1 ^= Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507);
  h2 ^= Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

const MAX_NAME = 64;
const built = new Map<string, McpToolRef>();

export function buildMcpToolName(serverId: string, toolName: string): string {
  const input = `${serverId}\0${toolName}`;
  const head = `mcp_${cyrb53(input, input.length).toString(36)}_`;
  let safe =
    toolName
      .replace(/[^A-Za-z0-9_-]+/g, "_")
      .replace(/_+/g, "_")
      .replace(/^_+|_+$/g, "") || "tool";
  safe = safe.slice(0, Math.max(1, MAX_NAME - head.length));
  const name = head + safe;
  built.set(name, { serverId, toolName });
  return name;
}

// The older name forms a policy or a model may still use.
export function legacyMcpNames(serverId: string, toolName: string, withModelFacing = false): string[] {
  const names = [`mcp__${serverId.length}__${serverId}__${toolName}`, `mcp__${serverId}__${toolName}`];
  if (withModelFacing) names.push(buildMcpToolName(serverId, toolName));
  return names;
}

// The server and tool behind a name: a built name, or the older "mcp__<length>__<server>__<tool>" form.
export function resolveMcpToolName(name: string): McpToolRef | null {
  const hit = built.get(name);
  if (hit) return hit;
  const m = /^mcp__(\d+)__/.exec(name);
  if (m) {
    const len = Number(m[1]);
    const rest = name.slice(m[0].length);
    if (rest.length > len + 2 && rest.slice(len, len + 2) === "__") {
      return { serverId: rest.slice(0, len), toolName: rest.slice(len + 2) };
    }
  }
  return null;
}
