// The child runs of the board's cards, so one can be stopped alone, and which of them the user
// stopped (a stopped card keeps the "stopped" line its run's ending would overwrite).
export class CardRuns {
  private readonly runs = new Map<string, AbortController>();
  private readonly stopped = new Set<string>();

  attach(cardId: string, controller: AbortController): void {
    this.runs.set(cardId, controller);
  }

  // The card's run ended.
  release(cardId: string): void {
    this.runs.delete(cardId);
  }

  // Aborts the card's run, if one is going, as stopped by the user.
  abort(cardId: string): void {
    const run = this.runs.get(cardId);
    if (run) {
      this.stopped.add(cardId);
      run.abort();
    }
  }

  isStopped(cardId: string): boolean {
    return this.stopped.has(cardId);
  }

  // Whether the user stopped the run that just ended; forgets it.
  takeStopped(cardId: string): boolean {
    return this.stopped.delete(cardId);
  }
}
