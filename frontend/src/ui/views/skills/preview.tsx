// A catalog skill before it is installed: its instructions, files and repository facts.
import type { CatalogDetail } from "../../../skills";

export function SkillPreview({ detail }: { detail: CatalogDetail }) {
  const meta = detail.repoMetadata;
  return (
    <div class="skill-detail skill-preview" data-skill-preview={detail.packageRef}>
      <h4>{detail.name}</h4>
      {detail.description && <p>{detail.description}</p>}
      <p class="muted">
        {detail.source}
        {detail.sourceRef ? ` @ ${detail.sourceRef}` : ""} · <code>{detail.skillPath}</code>
        {meta?.stars != null && <> · {meta.stars} stars</>}
        {meta?.license && <> · {meta.license}</>}
        {meta?.archived && <> · archived</>}
      </p>
      <details>
        <summary>
          Files ({detail.files.length}
          {detail.truncated ? ", list cut" : ""})
        </summary>
        <ul class="skill-files">
          {detail.files.map((f) => (
            <li key={f.path}>
              <code>{f.path}</code>{" "}
              <span class="muted">
                {f.kind}
                {f.size != null ? ` · ${f.size} bytes` : ""}
              </span>
            </li>
          ))}
        </ul>
      </details>
      <pre class="skill-md">{detail.skillContent}</pre>
    </div>
  );
}
