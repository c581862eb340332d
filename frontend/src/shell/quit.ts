// Quitting from the tray: the back-end asks the page to finish, the page flushes what must not be
// lost (turn drafts, the sync flush) and answers; the back-end quits at its deadline regardless.
import type { Transport, Unlisten } from "../platform";

export const QUIT_REQUESTED = "app://quit-requested";
export const QUIT_READY = "app://quit-ready";

// A hook may finish at once or return a promise to wait for.
export type FlushHook = () => unknown;

export class QuitCoordinator {
  private hooks = new Set<FlushHook>();
  constructor(
    private readonly transport: Transport,
    private readonly onError: (err: unknown) => void = () => {},
  ) {}

  // Registers work to finish before quitting; the function it yields removes it.
  add(hook: FlushHook): () => void {
    this.hooks.add(hook);
    return () => this.hooks.delete(hook);
  }

  // Runs every hook (a failing one does not stop the others), then answers.
  async finish(): Promise<void> {
    await Promise.all(
      [...this.hooks].map(async (h) => {
        try {
          await h();
        } catch (err) {
          this.onError(err);
        }
      }),
    );
    await this.transport.emit(QUIT_READY, null);
  }

  listen(): Promise<Unlisten> {
    return this.transport.listen(QUIT_REQUESTED, () => void this.finish().catch(this.onError));
  }
}
