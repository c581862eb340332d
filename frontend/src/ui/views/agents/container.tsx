// Start and stop of an agent's own container, on its row in the Agents view.
import { useState } from "preact/hooks";
import { errorText } from "../../../platform";
import type { Agent } from "../../../registry";
import { useServices } from "../../context";

export function ContainerControls({ agent }: { agent: Agent }) {
  const { transport } = useServices();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; error: boolean } | null>(null);
  if (agent.runtime_id !== "container") return null;

  const run = async (work: () => Promise<string>) => {
    setBusy(true);
    setNote(null);
    try {
      setNote({ text: await work(), error: false });
    } catch (err) {
      setNote({ text: errorText(err), error: true });
    } finally {
      setBusy(false);
    }
  };
  const start = () =>
    run(async () => {
      const workspacePath = agent.workspace_path?.trim();
      if (!workspacePath) throw new Error("Choose a workspace folder for this agent first.");
      const started = await transport.invoke("start_container", {
        botId: agent.id,
        workspacePath,
        image: agent.container_image ?? null,
        networkEnabled: agent.container_network_enabled ?? false,
      });
      return `Container ${started.container_name} is running (${started.image}).`;
    });
  const stop = () =>
    run(async () => {
      await transport.invoke("stop_container", { botId: agent.id });
      return "Container stopped.";
    });
  return (
    <div class="agent-container">
      <div class="row">
        <button type="button" class="agent-container-start" disabled={busy} onClick={() => void start()}>
          Start container
        </button>
        <button type="button" class="agent-container-stop" disabled={busy} onClick={() => void stop()}>
          Stop container
        </button>
      </div>
      {note && (
        <div class={note.error ? "error" : "muted"} role={note.error ? "alert" : "status"}>
          {note.text}
        </div>
      )}
    </div>
  );
}
