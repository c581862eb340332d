// The full permission card: what the agent wants to do and every way to answer.
import type { PermissionDescriptor, PermissionChoice } from "../../../permissions";

export interface CardButton {
  choice: PermissionChoice;
  label: string;
  primary?: boolean;
}

// The buttons a request offers: "Allow similar" only where a rule key groups requests, "Allow
// prefix" only for shell commands with a remembered prefix.
export function permissionButtons(d: PermissionDescriptor): CardButton[] {
  const exact = d.ruleKey.includes(".exact.");
  const buttons: CardButton[] = [
    { choice: "deny", label: d.denyLabel },
    { choice: "allow_once", label: d.allowLabel, primary: true },
  ];
  if (!exact) buttons.push({ choice: "allow_session", label: "Allow similar" });
  buttons.push({
    choice: "always_allow",
    label: d.rememberLabel === "Allow Similar" ? "Always allow" : d.rememberLabel,
  });
  if (d.prefixRule) buttons.push({ choice: "always_allow_prefix", label: `Allow prefix "${d.prefixRule.prefix}"` });
  buttons.push({ choice: "bypass_all", label: "Bypass all" });
  return buttons;
}

export function FullPermissionCard({
  descriptor,
  requestId,
  onChoice,
}: {
  descriptor: PermissionDescriptor;
  requestId: string;
  onChoice: (choice: PermissionChoice) => void;
}) {
  return (
    <section
      class="permission-card"
      role="alertdialog"
      aria-label="Permission request"
      data-request-id={requestId}
      data-risk={descriptor.risk}
      data-rule-key={descriptor.ruleKey}
    >
      <h4>{descriptor.title}</h4>
      <p class="muted">{descriptor.description}</p>
      {descriptor.detail && <pre>{descriptor.detail}</pre>}
      <div class="row">
        {permissionButtons(descriptor).map((b) => (
          <button
            type="button"
            key={b.choice}
            id={`permission-${b.choice.replace(/_/g, "-")}`}
            class={b.primary ? "primary" : undefined}
            onClick={() => onChoice(b.choice)}
          >
            {b.label}
          </button>
        ))}
      </div>
    </section>
  );
}
