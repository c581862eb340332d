// The contract between the page and the bridge the host injects into it: what the page may call,
// and the messages that travel to the host and back. Both halves import these types.

// The raw channel the injected bridge gives the page: names and JSON, untyped. The page's modules never
// call it directly; they use the typed transport (platform/transport.ts) over it, whose types come from
// the declared contract (contract/).
export interface HostIpc {
  invoke(cmd: string, args: unknown): Promise<unknown>;
  onEvent(event: string, handler: (payload: unknown) => void): () => void;
}

// What the injected bridge exposes as window.__VF_IPC__: the host calls `deliver` for each event.
export interface InjectedIpc extends HostIpc {
  deliver(event: string, payloadText: string): void;
}

// One call, posted as JSON text to the host's message handler. `bytes` (base64) replaces `args`
// when the body is raw bytes.
export type CallMessage = { key: string; cmd: string; args: unknown } | { key: string; cmd: string; bytes: string };

// The host's answer to one call, as JSON text; `value` is the command's result.
export type CallAnswer = { ok: true; value: unknown } | { ok: false; error: unknown };

// A call the page's document made before its script loaded (index.html), with its answer to come:
// the page's first call of that command with equal arguments takes it instead of calling again.
export interface EarlyCall {
  cmd: string;
  args: unknown;
  answer: Promise<unknown>;
}

declare global {
  interface Window {
    __VF_IPC__?: InjectedIpc;
    __VF_EARLY_CALLS__?: EarlyCall[];
  }
}
