// Application updates: managed by the system package manager for a Debian package (every action
// reports "disabled"), else by the updater.
import { signal } from "@preact/signals";
import type { Transport } from "../platform/transport";

export type UpdateManagement = "system" | "app";
export type UpdateStatus = "idle" | "checking" | "up_to_date" | "available" | "installing" | "restarting" | "error" | "disabled";

export class UpdateStore {
  readonly management = signal<UpdateManagement | null>(null);
  readonly status = signal<UpdateStatus>("idle");
  constructor(private readonly transport: Transport) {}

  // Decided once; a bundle type that cannot be read counts as "app".
  async decide(): Promise<UpdateManagement> {
    if (this.management.value) return this.management.value;
    let kind: UpdateManagement = "app";
    try {
      kind = (await this.transport.invoke<string>("plugin:app|bundle_type")) === "deb" ? "system" : "app";
    } catch {
      kind = "app";
    }
    this.management.value = kind;
    if (kind === "system") this.status.value = "disabled";
    return kind;
  }

  // The updater itself is not part of a Debian build; with it absent a check reports the error text.
  async check(): Promise<void> {
    if ((await this.decide()) === "system") {
      this.status.value = "disabled";
      return;
    }
    this.status.value = "checking";
    try {
      const found = await this.transport.invoke<unknown>("plugin:updater|check", { timeout: 30000 });
      this.status.value = found ? "available" : "up_to_date";
    } catch {
      this.status.value = "error";
    }
  }
}
