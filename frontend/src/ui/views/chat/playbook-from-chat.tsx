// "Save as playbook": the open chat's request and tool steps saved as a reusable playbook; a name
// its library already has asks first, and replacing updates that playbook.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import {
  type Playbook,
  PlaybookStore,
  playbooksChanged,
  playbookToOpen,
  type SavePlaybookInput,
  synthesizePlaybook,
} from "../../../playbooks";
import { BookmarkPlus } from "lucide-static";
import { useServices } from "../../context";
import { Icon } from "../../icons";
import type { ChatController } from "./controller";

export function SavePlaybookButton({
  chat,
  conversationId,
  hasMessages,
  busy,
}: {
  chat: ChatController;
  conversationId: string | null;
  hasMessages: boolean;
  busy: boolean;
}) {
  const { shell } = useServices();
  const [working, setWorking] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string; id?: string } | null>(null);
  // A save whose name the library has already, waiting for the user's answer.
  const [clash, setClash] = useState<{ input: SavePlaybookInput; existing: Playbook } | null>(null);
  useEffect(() => {
    setOutcome(null);
    setClash(null);
  }, [conversationId]);
  if (!conversationId) return null;
  const run = async (work: () => Promise<void>) => {
    setWorking(true);
    setOutcome(null);
    try {
      await work();
    } catch (err) {
      setOutcome({ ok: false, text: errorText(err) });
    } finally {
      setWorking(false);
    }
  };
  const store = async () => new PlaybookStore(await chat.database());
  const write = async (input: SavePlaybookInput, replace: Playbook | null) => {
    const p = await (await store()).save(replace ? { ...input, id: replace.id } : input);
    setClash(null);
    playbooksChanged.value++;
    setOutcome({ ok: true, text: `Saved the playbook "${p.name}".`, id: p.id });
  };
  const save = () =>
    run(async () => {
      const input = await synthesizePlaybook(await chat.database(), conversationId);
      const existing = await (await store()).findSameName(input);
      if (existing) setClash({ input, existing });
      else await write(input, null);
    });
  return (
    <div class="chat-playbook">
      <button
        type="button"
        id="chat-save-playbook"
        disabled={working || busy || !hasMessages || !!clash}
        title={hasMessages ? "Save this chat's request and steps as a playbook" : "Send a message first."}
        aria-label="Save as playbook"
        onClick={() => void save()}
      >
        <Icon svg={BookmarkPlus} />
        <span class="tool-label">Save as playbook</span>
      </button>
      {clash && (
        <div class="handoff-notice" role="alertdialog" data-playbook-clash>
          A playbook named "{clash.existing.name}" exists. Replace it?{" "}
          <button
            type="button"
            id="chat-playbook-replace"
            disabled={working}
            onClick={() => void run(() => write(clash.input, clash.existing))}
          >
            Replace
          </button>{" "}
          <button type="button" id="chat-playbook-keep" onClick={() => setClash(null)}>
            Cancel
          </button>
        </div>
      )}
      {outcome && (
        <div
          class={outcome.ok ? "handoff-notice" : "handoff-notice error"}
          role={outcome.ok ? "status" : "alert"}
          data-playbook-notice
        >
          {outcome.text}{" "}
          {outcome.ok && (
            <button
              type="button"
              class="link"
              id="chat-open-playbooks"
              onClick={() => {
                playbookToOpen.value = outcome.id ?? null;
                shell.openView("playbooks");
              }}
            >
              Open Playbooks
            </button>
          )}
        </div>
      )}
    </div>
  );
}
