// The front-end's side of the back-end bridge: commands, events and module calls, as raw JSON; the
// typed seam over it is platform/transport.ts.

import type { EarlyCall, HostIpc } from "./ipc-contract";

export type EventHandler = (event: { event: string; payload: unknown }) => void;
export type UnlistenFn = () => Promise<void>;

export class Bridge {
  // Back-end commands go to the host's bridge (`ipc.invoke`, rejecting with the command's error
  // text) through `invoke`, which answers a call the document already made from there.
  constructor(
    private readonly ipc: HostIpc,
    private readonly early: EarlyCall[] = [],
  ) {}

  // Calls a command; a call the document made early with equal arguments is answered once from there.
  invoke(cmd: string, args: unknown): Promise<unknown> {
    const at = this.early.findIndex((c) => c.cmd === cmd && JSON.stringify(c.args) === JSON.stringify(args));
    if (at < 0) return this.ipc.invoke(cmd, args);
    return this.early.splice(at, 1)[0].answer;
  }

  // Subscribes to a back-end event; the returned function ends the subscription.
  async listen(event: string, handler: EventHandler): Promise<UnlistenFn> {
    const detach = this.ipc.onEvent(event, (payload) => handler({ event, payload }));
    let id: unknown;
    try {
      id = await this.ipc.invoke("plugin:event|listen", { event });
    } catch (err) {
      detach();
      throw err;
    }
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      detach();
      await this.ipc.invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }

  // Emits an event to every listener, in the page and in the back-end.
  async emit(event: string, payload?: unknown): Promise<void> {
    await this.ipc.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }
}

// The bridge of the running page, or null when the page runs outside the application.
export function hostBridge(w: Pick<Window, "__VF_IPC__" | "__VF_EARLY_CALLS__"> = window): Bridge | null {
  return w.__VF_IPC__ ? new Bridge(w.__VF_IPC__, w.__VF_EARLY_CALLS__) : null;
}
