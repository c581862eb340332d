// Agents and their chat connections. Tokens are never shown, only whether one is set.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../platform/transport";
import { useServices } from "../context";

export function maskToken(token: string | null | undefined): string {
  return token ? "•••• set" : "not set";
}

export default function AgentsView() {
  const { registry } = useServices();
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    void registry.loadAgents().catch((e) => setError(errorText(e)));
    void registry.loadChannels().catch(() => {});
  }, [registry]);

  const create = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await registry.createAgent(name.trim() || "New agent", {});
      setName("");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="view" data-view-title="Agents">
      <h2>Agents</h2>
      <form class="row" onSubmit={create}>
        <input aria-label="Agent name" placeholder="Agent name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={busy}>Create agent</button>
      </form>
      {error && <p class="error" role="alert">{error}</p>}
      <ul class="list">
        {registry.agents.value.map((a) => (
          <li key={a.id}>
            <strong>{a.name || a.id}</strong> <span class="muted">{a.status}</span>
            {a.last_error && <span class="error"> {a.last_error}</span>}
          </li>
        ))}
      </ul>
      <h3>Connections</h3>
      <ul class="list">
        {registry.channels.value.map((c) => (
          <li key={c.id}>
            <strong>{c.name}</strong> <span class="muted">{c.platform} · token {maskToken(c.token)} · {c.connected ? "connected" : "not connected"}</span>
            {c.error && <span class="error"> {c.error}</span>}
          </li>
        ))}
      </ul>
    </section>
  );
}
