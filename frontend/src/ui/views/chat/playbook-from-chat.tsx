// "Save as playbook": the open chat's request and tool steps saved as a reusable playbook.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../../platform";
import { playbooksChanged, savePlaybookFromConversation } from "../../../playbooks";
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
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  useEffect(() => setOutcome(null), [conversationId]);
  if (!conversationId) return null;
  const save = async () => {
    setWorking(true);
    setOutcome(null);
    try {
      const p = await savePlaybookFromConversation(await chat.database(), conversationId);
      playbooksChanged.value++;
      setOutcome({ ok: true, text: `Saved the playbook "${p.name}".` });
    } catch (err) {
      setOutcome({ ok: false, text: errorText(err) });
    } finally {
      setWorking(false);
    }
  };
  return (
    <div class="chat-playbook">
      <button
        type="button"
        id="chat-save-playbook"
        disabled={working || busy || !hasMessages}
        title={hasMessages ? "Save this chat's request and steps as a playbook" : "Send a message first."}
        aria-label="Save as playbook"
        onClick={() => void save()}
      >
        <Icon svg={BookmarkPlus} />
        <span class="tool-label">Save as playbook</span>
      </button>
      {outcome && (
        <div
          class={outcome.ok ? "handoff-notice" : "handoff-notice error"}
          role={outcome.ok ? "status" : "alert"}
          data-playbook-notice
        >
          {outcome.text}{" "}
          {outcome.ok && (
            <button type="button" class="link" id="chat-open-playbooks" onClick={() => shell.openView("playbooks")}>
              Open Playbooks
            </button>
          )}
        </div>
      )}
    </div>
  );
}
