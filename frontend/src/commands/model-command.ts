// "/model": lists the known models, picks one by id, name or the number of an earlier choice, and
// hands install, removal and recommendation to the agents' model command.
import { runModelCommand } from "../agents";
import type { LocalCommandDeps, Show } from "./command-context";
import type { ModelGroup, ModelOption } from "./reply";

export class ModelCommand {
  // The numbered matches an ambiguous "/model use" offered, per chat, until one is picked.
  private pendingChoices = new Map<string, ModelOption[]>();

  constructor(private readonly deps: LocalCommandDeps) {}

  async run(args: string, show: Show) {
    const [first, ...rest] = args.trim().split(/\s+/);
    const action = (first || "list").toLowerCase();
    const value = rest.join(" ").trim();
    const key = `chat:${this.deps.store.current.value ?? "draft"}`;
    const groups = this.deps
      .modelCatalog()
      .filter((g) => g.models.length)
      .sort((a, b) => a.providerName.localeCompare(b.providerName));
    if (action === "list") {
      this.pendingChoices.delete(key);
      return show("Available models", "", { modelGroups: groups });
    }
    if (action !== "use") {
      if (!["install", "remove", "recommend"].includes(action))
        return show("Models", "", {
          error:
            "Use `/model list`, `/model use <model_id>`, `/model install <model_id>`, `/model remove <model_id>`, or `/model recommend`.",
        });
      show(
        action === "recommend" ? "Recommended model" : action === "install" ? "Model install" : "Model removal",
        "",
        { isStreaming: true },
      );
      const r = await runModelCommand(
        { args, providers: this.deps.providers(), pendingKey: key, applySelection: async () => {} },
        { transport: this.deps.transport, env: this.deps.env, db: this.deps.db },
      );
      const failed = r.title === "Model install" || r.title === "Model removal";
      return show(r.title ?? "Models", failed ? "" : r.content, failed ? { error: r.content } : {});
    }
    if (!value)
      return show("Choose a model", "", {
        error:
          "Use `/model use <model_id>` or `/model use <provider_id>:<model_id>`. Run `/model list` if you need to browse first.",
      });
    const all = groups.flatMap((g) => g.models);
    let picked: ModelOption | null = null;
    if (/^\d+$/.test(value)) {
      const pending = this.pendingChoices.get(key);
      if (!pending?.length)
        return show("Choose a model", "", {
          error:
            "That number does not match any pending model choices. Run `/model use <model_id>` or `/model list` first.",
        });
      const n = Number(value);
      if (n < 1 || n > pending.length)
        return show("Choose a model", "", {
          error: `That number is out of range. Choose a number from 1 to ${pending.length}.`,
        });
      picked = pending[n - 1];
    } else {
      const colon = value.indexOf(":");
      let matches: ModelOption[];
      if (colon > 0) {
        const pid = value.slice(0, colon);
        const m = value.slice(colon + 1).toLowerCase();
        const provider =
          this.deps.providers().find((p) => p.id === pid) ??
          this.deps.providers().find((p) => p.name.toLowerCase() === pid.toLowerCase());
        matches = all.filter(
          (o) => o.providerId === provider?.id && (o.model.toLowerCase() === m || o.displayName.toLowerCase() === m),
        );
        if (!matches.length)
          return show("Choose a model", "", {
            error: `I could not find \`${value.slice(colon + 1)}\` under \`${pid}\`. Run \`/model list\` to check what is available.`,
          });
        if (matches.length > 1)
          return show("Choose a model", "", {
            error: `I found multiple matches for \`${value}\`. Run \`/model list\` to inspect the full ids.`,
          });
      } else {
        const v = value.toLowerCase();
        matches = all.filter((o) => o.model.toLowerCase() === v || o.displayName.toLowerCase() === v);
        if (!matches.length)
          return show("Choose a model", "", {
            error: `I could not find \`${value}\`. Run \`/model list\` to browse what is available.`,
          });
      }
      if (matches.length > 1) {
        const numbered = matches.map((m, i) => ({ ...m, optionNumber: i + 1 }));
        this.pendingChoices.set(key, numbered);
        const text = [
          `I found ${matches.length} matches for \`${value}\`.`,
          "Reply with `/model use 1` or the full id below.",
          ...numbered.map((m) => `${m.optionNumber}. ${m.providerId}:${m.model}`),
        ].join("\n");
        const byProvider = new Map<string, ModelGroup>();
        for (const m of numbered) {
          const g = byProvider.get(m.providerId) ?? {
            providerId: m.providerId,
            providerName: m.providerName,
            models: [],
          };
          g.models.push(m);
          byProvider.set(m.providerId, g);
        }
        return show("Choose a model", text, { modelGroups: [...byProvider.values()] });
      }
      picked = matches[0];
    }
    this.pendingChoices.delete(key);
    this.deps.chooseModel(picked.providerId, picked.model);
    void this.deps.reloadConversations().catch(() => {});
    return show("Model updated", `Using ${picked.providerName} - ${picked.model} now.`);
  }
}
