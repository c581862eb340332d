// The bridge the host places at document start into the top frame of the application's own pages.
// It keeps the per-launch invoke key in its closure; pages of any other origin get nothing.
import type { CallAnswer, CallMessage, InjectedIpc } from "../ipc-contract";

// The host's side of the channel: WebKit's script message handler with replies.
export interface MessageChannel {
  postMessage(text: string): Promise<unknown>;
}

export interface BridgeWindow {
  top: unknown;
  location: { origin: string };
  webkit?: { messageHandlers?: Record<string, MessageChannel | undefined> };
  __VF_IPC__?: InjectedIpc;
}

export interface BridgeSettings {
  origins: readonly string[]; // origins of the application's own pages
  handler: string; // name of the host's message handler
  key: string; // the invoke key
}

// Base64 of a byte body, in slices so that large bodies stay within the argument limit.
function base64Of(body: ArrayBuffer | ArrayBufferView): string {
  const view =
    body instanceof ArrayBuffer ? new Uint8Array(body) : new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  let bin = "";
  for (let i = 0; i < view.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, Array.from(view.subarray(i, i + 0x8000)));
  }
  return btoa(bin);
}

// A call's answer text: its value, or its error thrown.
function readAnswer(answer: unknown): unknown {
  const r = JSON.parse(String(answer)) as CallAnswer;
  if (r.ok) return r.value;
  throw r.error;
}

// Installs window.__VF_IPC__ when the page may have it; returns whether it did.
export function installBridge(win: BridgeWindow, settings: BridgeSettings): boolean {
  if (win.top !== win || !settings.origins.includes(win.location.origin) || win.__VF_IPC__) return false;
  const channel = win.webkit?.messageHandlers?.[settings.handler];
  if (!channel) return false;
  const post = channel.postMessage.bind(channel);
  const key = settings.key;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  const invoke = (cmd: string, args: unknown): Promise<unknown> => {
    let text: string;
    try {
      let message: CallMessage;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        // A raw byte body travels as base64 and reaches the command as bytes.
        message = { key, cmd: String(cmd), bytes: base64Of(args) };
      } else {
        message = { key, cmd: String(cmd), args: args === undefined || args === null ? {} : args };
      }
      text = JSON.stringify(message);
    } catch (err) {
      // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- a call rejects with the error text, as the back-end's refusals do (`throw r.error` in readAnswer)
      return Promise.reject(String(err));
    }
    // The host answers with the text of the reply's error (it makes no script values); a value
    // answer is read the same way.
    return post(text).then(readAnswer, (e: unknown) => readAnswer(e instanceof Error ? e.message : e));
  };
  const onEvent = (event: string, fn: (payload: unknown) => void): (() => void) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => {
      set.delete(fn);
    };
  };
  const deliver = (event: string, payloadText: string): void => {
    const set = listeners.get(event);
    if (!set) return;
    const payload: unknown = JSON.parse(payloadText);
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const ipc: InjectedIpc = Object.freeze({ invoke, onEvent, deliver });
  Object.defineProperty(win, "__VF_IPC__", { value: ipc, writable: false, configurable: false });
  return true;
}
