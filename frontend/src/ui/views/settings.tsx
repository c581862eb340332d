// Appearance and preferences; each change is written, then the store takes the new value.
import { useState } from "preact/hooks";
import { errorText } from "../../platform";
import { savePreference, type Preferences } from "../../shell";
import { useServices } from "../context";
import CloudSettings from "./settings-cloud";
import { ProviderSettings } from "./provider-settings";
import PermissionsSettingsView from "./agent-tools/permissions-settings";
import DataProtectionSettings from "./agent-tools/data-protection";
import EmailSettings from "./settings/email";
import FoldersSettings from "./settings/folders";
import HistorySettings from "./settings/history";
import LocalAiSettings from "./settings/local-ai";
import LocalMcpServerSettings from "./settings/local-mcp-server";
import McpServersSettings from "./settings/mcp-servers";
import RemoteSettings from "./settings/remote";
import RulesSettings from "./settings/rules";
import ServicesSettings from "./settings/services";

// Settings pages of their own, opened from the main page; a page may open another.
type PageView = (props: { open: (page: "services") => void }) => preact.JSX.Element;
const PAGES = {
  "data-protection": ["Data Protection", DataProtectionSettings],
  email: ["Email", EmailSettings],
  folders: ["Folders and network", FoldersSettings],
  history: ["Chat history", HistorySettings],
  "local-ai": ["Local AI", LocalAiSettings],
  "local-mcp-server": ["Local MCP server", LocalMcpServerSettings],
  "mcp-servers": ["MCP servers", McpServersSettings],
  permissions: ["Permissions", PermissionsSettingsView],
  remote: ["Phone and Remote Access", RemoteSettings],
  rules: ["Workspace rules", RulesSettings],
  services: ["Services", ServicesSettings],
} as const satisfies Record<string, readonly [string, PageView]>;
type Page = keyof typeof PAGES;

export default function SettingsView() {
  const { shell } = useServices();
  // The sidebar's Settings item (or its key) opens the first page again: a sub-page belongs to the
  // opening of this view that showed it, so a later opening shows the main page without waiting for
  // an effect (which could undo a sub-page chosen right after it).
  const opened = shell.viewOpened.value;
  const [shown, setShown] = useState<{ page: Page; opened: number } | null>(null);
  const page = shown && shown.opened === opened ? shown.page : null;
  const setPage = (next: Page | null) => setShown(next ? { page: next, opened: shell.viewOpened.peek() } : null);
  if (page) {
    const Page: PageView = PAGES[page][1];
    return (
      <div class="settings-page" data-settings-page={page}>
        <button type="button" class="link" id="settings-back" onClick={() => setPage(null)}>
          ← Settings
        </button>
        <Page open={setPage} />
      </div>
    );
  }
  return <MainSettings open={setPage} />;
}

function MainSettings({ open }: { open: (page: Page) => void }) {
  const { shell, env, transport } = useServices();
  const prefs = shell.preferences.value;
  const [error, setError] = useState<string | null>(null);

  const set = async <K extends keyof Preferences>(name: K, value: Preferences[K]) => {
    setError(null);
    try {
      const db = shell.db;
      if (!db) throw new Error("The database is not open.");
      await savePreference(db, env, name, value);
      shell.preferences.value = { ...shell.preferences.value, [name]: value };
    } catch (err) {
      setError(errorText(err));
    }
  };

  const revealLog = async () => {
    try {
      const path = await transport.invoke("app_get_log_path");
      await transport.invoke("app_reveal_path", { path });
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <section class="view" data-view-title="Settings">
      <h2>Settings</h2>
      <nav class="settings-nav row" aria-label="Settings pages">
        {(Object.keys(PAGES) as Page[]).map((p) => (
          <button type="button" key={p} id={`settings-open-${p}`} onClick={() => open(p)}>
            {PAGES[p][0]}
          </button>
        ))}
      </nav>
      <label class="field">
        Theme
        <select value={prefs.theme} onChange={(e) => void set("theme", (e.target as HTMLSelectElement).value)}>
          <option value="light">Light</option>
          <option value="dark">Dark</option>
          <option value="system">System</option>
        </select>
      </label>
      <label class="field">
        Font size
        <input
          type="number"
          min={12}
          max={24}
          value={prefs.fontSize}
          onChange={(e) => void set("fontSize", Number((e.target as HTMLInputElement).value))}
        />
      </label>
      <label class="field">
        Send with
        <select
          value={prefs.sendShortcut}
          onChange={(e) => void set("sendShortcut", (e.target as HTMLSelectElement).value)}
        >
          <option value="enter">Enter</option>
          <option value="mod">Ctrl/Cmd + Enter</option>
          <option value="ctrl">Ctrl + Enter</option>
          <option value="alt">Alt + Enter</option>
        </select>
      </label>
      <button type="button" onClick={() => void revealLog()}>
        Show the log file
      </button>
      <ProviderSettings />
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <CloudSettings />
    </section>
  );
}
