// Settings → Permissions: the global policy, the workspace-file switch, saved rules and the bypass.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  CHAT_PERMISSION_BYPASS_RULE_KEY,
  EXAMPLE_POLICY,
  formatPolicy,
  parsePolicyText,
  policyTextProblem,
  deleteRule,
  listRules,
  saveGlobalPolicy,
  type SavedRule,
  clearGlobalPolicy,
  readPolicySettings,
  saveWorkspacePolicyFiles,
} from "../../../permissions";
import { useServices } from "../../context";

// The editor's verdict on a policy text, in plain words and where: null when it can be saved.
export const policyProblem = policyTextProblem;

export default function PermissionsSettingsView() {
  const { shell, env } = useServices();
  const db = shell.db;
  const [text, setText] = useState("");
  const [wsFiles, setWsFiles] = useState(false);
  const [rules, setRules] = useState<SavedRule[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  const reload = async () => {
    if (!db) return;
    const { policy: stored, workspaceFiles } = await readPolicySettings(db);
    setText(typeof stored === "string" ? stored : stored ? JSON.stringify(stored, null, 2) + "\n" : "");
    setWsFiles(workspaceFiles);
    setRules(await listRules(db));
  };
  useEffect(() => {
    void reload().catch((e) => setError(errorText(e)));
  }, [db]);

  // Checked when saved: a text with a fault is refused with what is wrong and where.
  const [problem, setProblem] = useState<string | null>(null);
  const save = async () => {
    setError(null);
    setSaved(false);
    const found = policyProblem(text);
    setProblem(found);
    if (found) return;
    try {
      if (!db) throw new Error("The database is not open.");
      if (!text.trim()) await clearGlobalPolicy(db, env);
      else await saveGlobalPolicy(db, env, parsePolicyText(text));
      setSaved(true);
      await reload();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const toggleWs = async (on: boolean) => {
    if (!db) return;
    await saveWorkspacePolicyFiles(db, env, on);
    setWsFiles(on);
  };
  const remove = async (id: string) => {
    if (!db) return;
    await deleteRule(db, id);
    setRules(await listRules(db));
  };
  const bypassed = rules.filter((r) => r.rule_key === CHAT_PERMISSION_BYPASS_RULE_KEY && r.action === "allow");

  return (
    <section class="view" data-view-title="Permissions">
      <h2>Permissions</h2>
      {bypassed.length > 0 && (
        <p class="warning" id="permissions-bypass" role="status">
          {bypassed.length === 1 ? "One chat or agent skips" : `${bypassed.length} chats or agents skip`} every
          permission request.
        </p>
      )}
      <label class="field">
        Global policy (JSON)
        <textarea
          id="permissions-policy"
          rows={14}
          spellcheck={false}
          value={text}
          onInput={(e) => {
            setText((e.target as HTMLTextAreaElement).value);
            setSaved(false);
            setProblem(null);
          }}
        />
      </label>
      {problem && (
        <p class="error" id="permissions-policy-error" role="alert">
          {problem}
        </p>
      )}
      <div class="row">
        <button
          type="button"
          onClick={() => {
            setText(formatPolicy(EXAMPLE_POLICY));
            setProblem(null);
          }}
        >
          Insert example
        </button>
        <button type="button" class="primary" id="permissions-save" onClick={() => void save()}>
          Save policy
        </button>
        {saved && <span class="muted">Saved.</span>}
      </div>
      <label class="field checkbox">
        <input
          type="checkbox"
          id="permissions-workspace-files"
          checked={wsFiles}
          onChange={(e) => void toggleWs((e.target as HTMLInputElement).checked)}
        />
        Use .veldrafenn/permissions.json from the workspace
      </label>
      <h3>Saved rules</h3>
      {rules.length === 0 ? (
        <p class="muted">No saved rules.</p>
      ) : (
        <table class="saved-rules" id="permissions-rules">
          <thead>
            <tr>
              <th>Owner</th>
              <th>Rule</th>
              <th>Action</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rules.map((r) => (
              <tr key={r.id} data-rule-key={r.rule_key}>
                <td>
                  {r.owner_type}: {r.owner_id}
                </td>
                <td>
                  <code>{r.rule_key === CHAT_PERMISSION_BYPASS_RULE_KEY ? "All requests" : r.rule_key}</code>
                </td>
                <td>{r.action}</td>
                <td>
                  <button type="button" onClick={() => void remove(r.id)}>
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
