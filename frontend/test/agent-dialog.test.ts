// The agent dialog's Provider field, in a document: it names what the agent has, a provider removed
// in Settings included (shown as unavailable, never an empty field), takes the focus when opened to
// choose a model for such an agent, and a save without another choice keeps what the agent had.
import assert from "node:assert/strict";
import { test } from "node:test";
import { h, render } from "preact";
import { AgentDialog } from "../src/ui/views/agents/agent-dialog";
import { draftParams, emptyDraft, type AgentDraft } from "../src/ui/views/agents/form";
import { FakeElement, FakeEvent, installLayoutDom } from "./support/layout-dom";

const doc = installLayoutDom();
// The dialog brings the field it focuses into view; this document does not scroll to it.
Object.assign(FakeElement.prototype, { scrollIntoView() {} });

const painted = () => new Promise((r) => setTimeout(r, 50));
const providers = [{ id: "p-kept", name: "Scripted", models: ["m2"] }];
const ctx = { channels: [], presets: [] };

// The dialog opened from an agent's "No model" for `draft`: what its Provider field shows, its hint,
// which field has the focus, and how to choose a provider and save.
async function opened(draft: AgentDraft) {
  const root = doc.createElement("div");
  doc.body.appendChild(root);
  const saved: AgentDraft[] = [];
  render(
    h(AgentDialog, {
      initial: draft,
      channels: [],
      presets: [],
      groups: [],
      providers,
      busy: false,
      error: null,
      focusModel: true,
      onSave: (d: AgentDraft) => saved.push(d),
      onCancel: () => {},
    }),
    root as unknown as Element,
  );
  await painted();
  const form = root.children[0];
  const select = form.querySelector("[name='agent_provider']")!;
  const value = () => (select as unknown as { value?: string }).value ?? select.getAttribute("value") ?? "";
  return {
    saved,
    shown: () => select.children.find((o) => o.getAttribute("value") === value())?.textContent ?? null,
    offered: () => select.children.map((o) => o.textContent),
    hint: () =>
      select.parentNode!.childNodes.find((n) => n instanceof FakeElement && n.localName === "span")?.textContent ??
      null,
    focused: () => doc.activeElement?.getAttribute("name") ?? null,
    async choose(id: string) {
      (select as unknown as { value: string }).value = id;
      select.dispatchEvent(new FakeEvent("change", true));
      await painted();
    },
    async save() {
      form.dispatchEvent(new FakeEvent("submit", true));
      await painted();
      return draftParams(saved[saved.length - 1], ctx);
    },
    close: () => render(null, root as unknown as Element),
  };
}

const agent = (providerId: string, model: string): AgentDraft => ({
  ...emptyDraft(),
  id: "agent-1",
  name: "Ops-Bot ü",
  providerId,
  model,
});

test("the Provider field names what the agent has; a save without another choice keeps it", async () => {
  const cases: Array<[string, AgentDraft, string, string | null, string]> = [
    [
      "a removed provider",
      agent("p-gone", "größe-model"),
      "Removed provider (unavailable)",
      "Choose another provider for this agent.",
      "agent_provider",
    ],
    ["a configured provider", agent("p-kept", "m2"), "Scripted", null, "agent_model"],
    ["no provider", agent("", ""), "Default", null, "agent_provider"],
  ];
  for (const [what, draft, shown, hint, focused] of cases) {
    const dialog = await opened(draft);
    assert.deepEqual([dialog.shown(), dialog.hint(), dialog.focused()], [shown, hint, focused], what);
    const params = await dialog.save();
    assert.deepEqual([params.provider_id, params.model], [draft.providerId || null, draft.model || null], what);
    dialog.close();
  }
});

test("another provider chosen for an agent of a removed one replaces it, and its entry goes", async () => {
  const dialog = await opened(agent("p-gone", "größe-model"));
  await dialog.choose("p-kept");
  assert.deepEqual([dialog.shown(), dialog.hint(), dialog.offered()], ["Scripted", null, ["Default", "Scripted"]]);
  const params = await dialog.save();
  assert.deepEqual([params.provider_id, params.model], ["p-kept", "größe-model"]);
  dialog.close();
});
