// Data protection in the chat (chips over hidden values) and its switches and statistics in Settings.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  categoryName,
  DATA_PROTECTION_STATS_CHANGED_EVENT,
  readStats,
  SETTING_PERSIST_ORIGINALS,
  SETTING_PROMPT_FILTER,
  SETTING_TOOL_OUTPUT_FILTER,
  statsSummary,
  type DataProtectionMetadata,
  type DataProtectionStats,
  readDataProtectionSwitches,
  readStoredDataProtectionStats,
  saveDataProtectionSwitch,
} from "../../../data-protection";
import { useServices } from "../../context";
import { ClassifierTest } from "./classifier-test";

// The stored text of a protected message with a chip for each hidden value; a chip reveals the
// original only when it was kept.
export function ProtectedText({ meta }: { meta: DataProtectionMetadata }) {
  const [shown, setShown] = useState<Set<number>>(new Set());
  return (
    <span class="protected-text">
      {meta.displayParts.map((p, i) =>
        p.type === "text" ? (
          <span key={i}>{p.text}</span>
        ) : (
          <button
            type="button"
            key={i}
            class="redaction-chip"
            data-label={p.label}
            title={p.originalValue ? "Show the hidden value" : "The hidden value was not kept"}
            disabled={!p.originalValue}
            onClick={() =>
              setShown((s) => {
                const n = new Set(s);
                if (n.has(i)) n.delete(i);
                else n.add(i);
                return n;
              })
            }
          >
            {shown.has(i) && p.originalValue ? p.originalValue : p.displayLabel}
          </button>
        ),
      )}
    </span>
  );
}

export default function DataProtectionSettings({ open }: { open?: (page: "services") => void }) {
  const { shell, env, transport } = useServices();
  const db = shell.db;
  const [flags, setFlags] = useState({ prompt: false, tools: false, originals: false });
  const [stats, setStats] = useState<DataProtectionStats>(readStats(null));
  const [ready, setReady] = useState<boolean | null>(null);
  // Why it is not set up, as the service says (a build that cannot verify the model, a broken install).
  const [reason, setReason] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!db) return;
    void (async () => {
      setFlags(await readDataProtectionSwitches(db));
      setStats(readStats(await readStoredDataProtectionStats(db)));
      const status = await transport.invoke("data_protection_status").catch(() => ({ ready: false, service: null }));
      setReady(status.ready === true);
      setReason(status.service?.last_error ?? null);
    })().catch((e) => setError(errorText(e)));
    return env.on(DATA_PROTECTION_STATS_CHANGED_EVENT, (detail) => setStats(readStats(detail)));
  }, [db]);

  const set = async (key: string, field: keyof typeof flags, on: boolean) => {
    try {
      if (!db) throw new Error("The database is not open.");
      await saveDataProtectionSwitch(db, env, key, on);
      setFlags((f) => ({ ...f, [field]: on }));
    } catch (err) {
      setError(errorText(err));
    }
  };
  const summary = statsSummary(stats);
  return (
    <section class="view" data-view-title="Data Protection">
      <h2>Data Protection</h2>
      {ready === false && (
        <p class="warning" id="dp-not-ready">
          Data Protection is not set up. {reason ? `${reason} Its state is in the ` : "Install it from the "}
          {open ? (
            <button type="button" class="link" id="dp-open-services" onClick={() => open("services")}>
              managed services
            </button>
          ) : (
            "managed services"
          )}
          {reason ? "." : " first."}
        </p>
      )}
      {(
        [
          [SETTING_PROMPT_FILTER, "prompt", "Protect prompts"],
          [SETTING_TOOL_OUTPUT_FILTER, "tools", "Protect tool outputs"],
          [SETTING_PERSIST_ORIGINALS, "originals", "Keep hidden values so they can be revealed"],
        ] as const
      ).map(([key, field, label]) => (
        <label class="field checkbox" key={key}>
          <input
            type="checkbox"
            id={`dp-${field}`}
            checked={flags[field]}
            onChange={(e) => void set(key, field, (e.target as HTMLInputElement).checked)}
          />
          {label}
        </label>
      ))}
      <dl class="stats" id="dp-stats">
        <dt>Prompts checked</dt>
        <dd>{stats.promptsChecked}</dd>
        <dt>Tool outputs checked</dt>
        <dd>{stats.toolOutputsChecked}</dd>
        <dt>Private items hidden</dt>
        <dd>{stats.privateItemsRedacted}</dd>
        <dt>Protection rate</dt>
        <dd>{summary.protectionRate}%</dd>
        <dt>Most common</dt>
        <dd>{summary.topCategory ? categoryName(summary.topCategory) : "—"}</dd>
      </dl>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <ClassifierTest />
    </section>
  );
}
